#include "store/profile.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "console.h"
#include "quorlan/crypto.h"
#include "quorlan/labels.h"
#include "store/files.h"

namespace quorlan::profile {

std::string profile_name() {
  const char* v = std::getenv("QUORLAN_PROFILE");
  if (v == nullptr || !is_valid_utf8(as_bytes(v))) return "default";
  return v;
}

std::string profile_file_path(std::string_view kind) {
  return "quorlan-" + profile_name() + "-" + std::string(kind) + ".bin";
}

std::string history_file_path(std::string_view contact) {
  return "quorlan-" + profile_name() + "-history-" + sanitize_name(contact) + ".bin";
}

const Key32& device_key() {
  static const Key32 key = [] {
    std::string path = profile_file_path("devkey");
    for (int attempt = 0;; ++attempt) {
      auto r = files::read_file(path);
      if (r.status == files::ReadStatus::Ok && r.data.size() == 32) {
        Key32 k(ByteView(r.data));
        secure_wipe(r.data.data(), r.data.size());
        return k;
      }
      secure_wipe(r.data.data(), r.data.size());
      // The files sealed under an unusable key are kept aside on their next load; keep the key
      // file too, so that they stay recoverable by hand instead of being lost with it.
      if (r.status != files::ReadStatus::NotFound) (void)files::keep_aside(path);
      Key32 k;
      random_fill(k.span());
      // Two processes starting a new profile at once must end up with the same key: the first
      // one to publish wins and the other reads it back.
      auto created = files::create_file_exclusive(path, k.view());
      if (!created || *created || attempt == 2) return k;
    }
  }();
  return key;
}

std::optional<SecretBytes> open_profile_file(const std::string& path, std::string_view context) {
  auto r = files::read_file(path);
  if (r.status == files::ReadStatus::NotFound) return std::nullopt;
  if (r.status == files::ReadStatus::Ok) {
    auto pt = open_at_rest(device_key().view(), context, r.data);
    if (pt) return pt;
  }
  (void)files::keep_aside(path);
  return std::nullopt;
}

bool seal_profile_file(const std::string& path, std::string_view context, ByteView plaintext) {
  Bytes blob = seal_at_rest(device_key().view(), context, plaintext);
  return files::write_file_atomic(path, blob).has_value();
}

Identity load_or_create_identity() {
  std::string path = profile_file_path("identity");
  auto r = files::read_file(path);
  if (r.status == files::ReadStatus::Ok) {
    auto pt = open_at_rest(device_key().view(), labels::kIdentityAtRest, r.data);
    if (pt && pt->size() == 32) return identity_from_seed(pt->view());
  }
  if (r.status != files::ReadStatus::NotFound) {
    auto moved = files::keep_aside(path);
    console::err("warning: the identity file " + path + " does not open with this device key; " +
                 (moved ? "kept it as " + *moved : std::string("could not keep it aside")) +
                 " and created a new identity");
  }
  Identity id = generate_identity();
  (void)seal_profile_file(path, labels::kIdentityAtRest, id.seed.view());
  return id;
}

ContactMap load_contacts() {
  std::string path = profile_file_path("contacts");
  auto pt = open_profile_file(path, labels::kContactsAtRest);
  if (!pt) return {};
  auto map = parse_contacts(pt->view());
  if (!map) {
    (void)files::keep_aside(path);
    return {};
  }
  return std::move(*map);
}

void save_contacts(const ContactMap& contacts) {
  Bytes pt = serialize_contacts(contacts);
  (void)seal_profile_file(profile_file_path("contacts"), labels::kContactsAtRest, pt);
  secure_wipe(pt.data(), pt.size());
}

void pin_contact(const std::string& name, const PublicIdentity& key, const PairwiseRoot& root) {
  ContactMap contacts = load_contacts();
  auto it = contacts.find(name);
  if (it == contacts.end()) {
    contacts.emplace(name, Contact{name, key, false, root});
    console::out("📌 new contact '" + name + "' pinned (trust-on-first-use, NOT yet verified)");
    console::out("    compare the safety emoji out-of-band, then run: quorlan-demo verify \"" + name + "\"");
    save_contacts(contacts);
    return;
  }
  Contact& c = it->second;
  if (c.identity_key == key) {
    bool root_set = false;
    if (!c.pairwise_root) {
      c.pairwise_root = root;
      root_set = true;
    }
    if (c.verified) {
      console::out("✅ known contact '" + name + "' — identity matches your VERIFIED pin");
    } else {
      console::out("✓ known contact '" + name + "' — identity matches the pin (not yet verified)");
      console::out("    to verify: compare the safety emoji, then run: quorlan-demo verify \"" + name + "\"");
    }
    if (root_set) save_contacts(contacts);
    return;
  }
  console::out("⚠️  WARNING: identity for '" + name + "' has CHANGED since you pinned it!");
  console::out("     previously pinned: " + fingerprint(c.identity_key));
  console::out("     now presenting:    " + fingerprint(key));
  console::out("     This is a key reset — or a man-in-the-middle. Verify out-of-band before trusting.");
}

MessageLog load_log(std::string_view contact) {
  MessageLog log;
  log.path = history_file_path(contact);
  auto pt = open_profile_file(log.path, labels::kMessageLogAtRest);
  if (!pt) return log;
  auto entries = parse_log(pt->view());
  if (!entries) {
    (void)files::keep_aside(log.path);
    return log;
  }
  log.entries = std::move(*entries);
  return log;
}

void append_to_log(MessageLog& log, Direction direction, std::string_view text) {
  log.entries.push_back({direction, now_ms(), std::string(text)});
  Bytes pt = serialize_log(log.entries);
  (void)seal_profile_file(log.path, labels::kMessageLogAtRest, pt);
  secure_wipe(pt.data(), pt.size());
}

std::uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace quorlan::profile
