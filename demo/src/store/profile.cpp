/*
 * Everything a profile keeps on disk passes through here: paths are built from the profile name,
 * files are read, checked and opened under the device key, and changes are sealed and written back
 * whole. The device key comes first, since each sealed read or write asks for it and creates it
 * when absent. Contacts and message logs are built on open_profile_file and seal_profile_file,
 * which must be given the same context for the same file. Damaged files are moved aside before an
 * empty value is returned, so that a later save cannot destroy them.
 */
#include "store/profile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "quorlan/crypto.h"
#include "quorlan/labels.h"

namespace quorlan::store {

std::string identity_text(const PublicIdentity& key) { return to_hex(ByteView(key).first(8)); }

Profile::Profile(std::string name, std::string directory, store::FileSystem& fs, const platform::Clock& clock)
    : name_(std::move(name)), directory_(std::move(directory)), fs_(fs), clock_(clock) {}

std::string Profile::file_path(std::string_view kind) const {
  std::string file = "quorlan-" + name_ + "-" + std::string(kind) + ".bin";
  // An empty directory and "." both give the bare name. Otherwise exactly one slash joins the
  // parts: "/data" and "/data/" both give "/data/quorlan-ann-settings.bin" for profile "ann".
  // back() needs the non-empty string that this test ensures.
  if (directory_.empty() || directory_ == ".") return file;
  return directory_.back() == '/' ? directory_ + file : directory_ + "/" + file;
}

std::string Profile::history_path(std::string_view contact) const {
  return file_path("history-" + sanitize_name(contact));
}

std::string Profile::offline_channel_path(const PublicIdentity& own_key, const PublicIdentity& contact_key) const {
  // The own key is part of the name, so a contact's channel file changes when this profile's
  // identity does.
  return file_path("offline-" + identity_text(own_key) + "-" + identity_text(contact_key));
}

namespace {

constexpr store::ReadOptions kPrivate{.private_file = true};

Error read_error(const std::string& path, int err, std::string_view what = {}) {
  // With O_NOFOLLOW, ELOOP means that the name itself is a symbolic link.
  if (err == ELOOP) return Error("it is a symbolic link").wrap("refusing " + path);
  // `what` is joined directly to the path, so a caller that passes one includes the trailing
  // space.
  return Error::io(path, err, "cannot read " + std::string(what) + path);
}

Error save_error(const std::string& path, const Error& e) { return store::rewrap(e, "cannot save " + path); }

// A file that would be used must be the user's own and closed to everybody else: a key or an
// identity planted in a shared directory, or one that others can read, is not the user's secret.
Status check_owner(const std::string& path, const store::ReadResult& r) {
  if (r.owner != store::own_user_id()) {
    return fail(Error("it belongs to another user (uid " + std::to_string(r.owner) + ")").wrap("refusing " + path));
  }
  return {};
}

Status check_private(const std::string& path, const store::ReadResult& r) {
  if (auto owned = check_owner(path, r); !owned) return owned;
  // Masks the group and other bits: 0600 leaves 0 and passes, while 0640 leaves 040 and is
  // refused, even though that grants only reading.
  if ((r.mode & 077) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", r.mode);
    return fail(Error("group or others have access to it (mode " + std::string(mode) + "; only its owner may)")
                    .wrap("refusing " + path));
  }
  return {};
}

// Keeps an unusable file aside; an error when it cannot be moved (the next save would destroy it).
Result<std::string> keep_aside(const Profile& p, const std::string& path) {
  auto moved = p.fs().keep_aside(path, "unreadable", p.clock().now_seconds());
  if (!moved) return fail(store::rewrap(moved.error(), "cannot keep " + path + " aside"));
  return moved;
}

}  // namespace

// The lock is held through the file work, so concurrent first calls on one handle load or create
// the key once. The returned reference stays valid for the life of the Profile, since key_ is
// never reset or replaced once set.
Result<std::reference_wrapper<const Key32>> Profile::device_key() const {
  std::lock_guard lock(key_lock_);
  if (key_) return std::cref(*key_);
  const std::string path = device_key_path();
  // Each round reads, then tries to create. Losing the creation to another process leads to
  // another round that reads the winner's file; three lost rounds end in an error.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto r = fs_.read(path, kPrivate);
    if (r.status == store::ReadStatus::Failed) return fail(read_error(path, r.error));
    if (r.status == store::ReadStatus::Ok) {
      const bool usable = r.data.size() == 32;
      if (usable) {
        Status trusted = check_private(path, r);
        if (trusted) key_.emplace(ByteView(r.data));
        // The raw copy is wiped before the check result is acted on, so a refused key does not
        // linger in the buffer either.
        secure_wipe(r.data.data(), r.data.size());
        if (!trusted) return fail(trusted.error());
        return std::cref(*key_);
      }
      secure_wipe(r.data.data(), r.data.size());
      // The files sealed under an unusable key are kept aside on their next load; keep the key
      // file too, so that they stay recoverable by hand instead of being lost with it.
      if (auto moved = keep_aside(*this, path); !moved) return fail(moved.error());
    }
    Key32 k;
    random_fill(k.span());
    // Two processes starting a new profile at once must end up with the same key: the first
    // one to publish wins and the other reads it back.
    auto created = fs_.create_exclusive(path, k.view());
    if (!created) return fail(save_error(path, created.error()));
    if (*created) {
      // Cached only after the file is published, so a key that never reached the disk is not used
      // to seal anything.
      key_.emplace(std::move(k));
      return std::cref(*key_);
    }
  }
  return fail(Error("another process keeps replacing it").wrap("cannot save " + path));
}

Result<std::optional<Bytes>> read_plain_file(const Profile& profile, const std::string& path) {
  auto r = profile.fs().read(path, kPrivate);
  if (r.status == store::ReadStatus::NotFound) return std::optional<Bytes>();
  if (r.status == store::ReadStatus::Failed) return fail(read_error(path, r.error));
  if (auto owned = check_owner(path, r); !owned) return fail(owned.error());
  // An existing empty file gives an engaged optional with no bytes, distinct from the nullopt of
  // an absent one.
  return std::optional<Bytes>(std::move(r.data));
}

Result<SealedFile> read_sealed_file(const Profile& profile, const std::string& path, std::string_view context,
                                    std::string_view what) {
  return read_secret_file(
      profile, path,
      [context](const Key32& key, ByteView content) { return open_at_rest(key.view(), context, content); }, what);
}

Result<SealedFile> read_secret_file(const Profile& profile, const std::string& path, const FileOpener& open,
                                    std::string_view what) {
  auto r = profile.fs().read(path, kPrivate);
  // Returned before the device key is asked for, so looking for an absent file does not create a
  // key.
  if (r.status == store::ReadStatus::NotFound) return SealedFile{};
  if (r.status == store::ReadStatus::Failed) return fail(read_error(path, r.error, what));
  auto key = profile.device_key();
  if (!key) return fail(key.error());
  auto pt = open(key->get(), r.data);
  // Damage is reported before ownership and mode are checked, so those errors concern only content
  // that would actually be used. A device key that was newly created makes older sealed files end
  // up here.
  if (!pt) return SealedFile{SealedFile::State::Damaged, {}};
  if (auto trusted = check_private(path, r); !trusted) return fail(trusted.error());
  return SealedFile{SealedFile::State::Opened, std::move(*pt)};
}

Result<std::optional<SecretBytes>> open_profile_file(const Profile& profile, const std::string& path,
                                                     std::string_view context) {
  auto file = read_sealed_file(profile, path, context);
  if (!file) return fail(file.error());
  switch (file->state) {
    case SealedFile::State::Missing: return std::optional<SecretBytes>();
    case SealedFile::State::Opened: return std::optional<SecretBytes>(std::move(file->plaintext));
    case SealedFile::State::Damaged: break;
  }
  // Moved before nullopt is returned, because callers take nullopt as empty and may save to the
  // same path.
  if (auto moved = keep_aside(profile, path); !moved) return fail(moved.error());
  return std::optional<SecretBytes>();
}

Status seal_profile_file(const Profile& profile, const std::string& path, std::string_view context,
                         ByteView plaintext) {
  auto key = profile.device_key();
  if (!key) return fail(key.error());
  Bytes blob = seal_at_rest(key->get().view(), context, plaintext);
  if (auto st = profile.fs().replace(path, blob); !st) return fail(save_error(path, st.error()));
  return {};
}

Result<Identity> load_or_create_identity(const Profile& profile) {
  const std::string path = profile.identity_path();
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto r = profile.fs().read(path, kPrivate);
    if (r.status == store::ReadStatus::Failed) return fail(read_error(path, r.error));
    // Needed even when no identity file exists, because the new identity is sealed below.
    auto key = profile.device_key();
    if (!key) return fail(key.error());
    if (r.status == store::ReadStatus::Ok) {
      auto pt = open_at_rest(key->get().view(), labels::kIdentityAtRest, r.data);
      // A plaintext of another length is treated like one that does not open: moved aside, warned
      // about and replaced.
      if (pt && pt->size() == 32) {
        if (auto trusted = check_private(path, r); !trusted) return fail(trusted.error());
        return identity_from_seed(pt->view());
      }
      auto moved = keep_aside(profile, path);
      if (!moved) return fail(moved.error());
      profile.warn("warning: the identity file " + path + " does not open with this device key; kept it as " + *moved +
                   " and created a new identity");
    }
    Identity id = generate_identity();
    Bytes blob = seal_at_rest(key->get().view(), labels::kIdentityAtRest, id.seed.view());
    // Published only if no other process created an identity meanwhile; otherwise that one is read.
    auto created = profile.fs().create_exclusive(path, blob);
    if (!created) return fail(save_error(path, created.error()));
    // The generated identity is returned only once it is on disk. If another process got there
    // first, it is dropped and the next round reads the published one.
    if (*created) return id;
  }
  return fail(Error("another process keeps replacing it").wrap("cannot save " + path));
}

Result<ContactMap> load_contacts(const Profile& profile) {
  const std::string path = profile.contacts_path();
  auto pt = open_profile_file(profile, path, labels::kContactsAtRest);
  if (!pt) return fail(pt.error());
  if (!*pt) return ContactMap{};
  auto map = parse_contacts((*pt)->view());
  if (!map) {
    if (auto moved = keep_aside(profile, path); !moved) return fail(moved.error());
    return ContactMap{};
  }
  return std::move(*map);
}

Status save_contacts(const Profile& profile, const ContactMap& contacts) {
  Bytes pt = serialize_contacts(contacts);
  // Declared after the buffer, so it is destroyed first, while the plaintext it covers still
  // exists.
  const WipeOnExit wipe(pt);
  return seal_profile_file(profile, profile.contacts_path(), labels::kContactsAtRest, pt);
}

Result<PinOutcome> pin_contact(const Profile& profile, const std::string& name, const PublicIdentity& presented,
                               const PairwiseRoot& root) {
  auto contacts = load_contacts(profile);
  if (!contacts) return fail(contacts.error());
  auto it = contacts->find(name);
  if (it == contacts->end()) {
    contacts->emplace(name, Contact{name, presented, false, root.copy()});
    if (auto st = save_contacts(profile, *contacts); !st) return fail(st.error());
    return PinOutcome{PinOutcome::Kind::New, {}, {}};
  }
  Contact& c = it->second;
  // Tested before the root is touched, so a different key never gets its root stored under the
  // pinned contact.
  if (c.identity_key != presented) {
    return PinOutcome{PinOutcome::Kind::KeyChanged, fingerprint(c.identity_key), fingerprint(presented)};
  }
  // A root already stored is left as it is; the one passed in is then ignored and nothing is
  // written.
  if (!c.pairwise_root) {
    c.pairwise_root = root.copy();
    if (auto st = save_contacts(profile, *contacts); !st) return fail(st.error());
  }
  return PinOutcome{c.verified ? PinOutcome::Kind::KnownVerified : PinOutcome::Kind::Known, {}, {}};
}

namespace {

Result<std::vector<LogEntry>> read_log_file(const Profile& profile, const std::string& path) {
  auto pt = open_profile_file(profile, path, labels::kMessageLogAtRest);
  if (!pt) return fail(pt.error());
  if (!*pt) return std::vector<LogEntry>{};
  auto entries = parse_log((*pt)->view());
  if (!entries) {
    if (auto moved = keep_aside(profile, path); !moved) return fail(moved.error());
    return std::vector<LogEntry>{};
  }
  return std::move(*entries);
}

// One lock per history file, for this process's appends.
std::mutex& log_file_lock(const std::string& path) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  auto& m = locks[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

Result<MessageLog> load_log(const Profile& profile, std::string_view contact) {
  MessageLog log;
  log.path = profile.history_path(contact);
  auto entries = read_log_file(profile, log.path);
  if (!entries) return fail(entries.error());
  log.entries = std::move(*entries);
  return log;
}

Status append_to_log(const Profile& profile, MessageLog& log, Direction direction, std::string_view text) {
  std::lock_guard lock(log_file_lock(log.path));
  log.entries.push_back({direction, profile.clock().now_ms(), std::string(text)});
  // Keeps the count within the list, since the iterator arithmetic below steps back that far from
  // the end.
  log.unsaved = std::min(log.unsaved + 1, log.entries.size());
  // What the file holds now, then this log's unsaved entries. A file that cannot be read keeps
  // the entries as they are.
  if (auto now = read_log_file(profile, log.path)) {
    // With 5 entries in the file and 2 earlier failed saves, this append makes unsaved 3, and the
    // merged log has 8 entries. Entries this log had already saved are taken from the file, not
    // added twice.
    const auto first_unsaved = log.entries.end() - static_cast<std::ptrdiff_t>(log.unsaved);
    now->insert(now->end(), std::make_move_iterator(first_unsaved), std::make_move_iterator(log.entries.end()));
    log.entries = std::move(*now);
  }
  Bytes pt = serialize_log(log.entries);
  const WipeOnExit wipe(pt);
  Status saved = seal_profile_file(profile, log.path, labels::kMessageLogAtRest, pt);
  // After a failed save the count stands, and the unsaved entries are still the tail of the list,
  // ready for the next merge.
  if (saved) log.unsaved = 0;
  return saved;
}

}  // namespace quorlan::store
