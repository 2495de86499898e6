// The profile store: the Profile handle (directory, name, device key, file system, clock) that
// names every file of a profile, the identity, the contact list with trust-on-first-use pinning,
// and conversation histories. Every operation reads the whole file, works in memory and writes it
// back atomically; only the device key is cached, in its Profile (thread-safe). Nothing here
// prints: outcomes are returned, and the one warning (an identity replaced) goes to the
// Profile's warning sink, which the front end provides.
//
// Reads tell the truth: a file that is not there reads as empty; one that cannot be read is an
// error ("cannot read <path>: <reason>"); one that reads but does not open under the device key,
// or does not parse, is kept aside as "<path>.unreadable-<seconds>" and reads as empty. Profile
// files are opened without following a symbolic link, and one that opens but belongs to another
// user or is open to group or others is refused. Every save reports its failure
// ("cannot save <path>: <reason>") and leaves the previous file as it was.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "quorlan/identity.h"
#include "quorlan/profile_records.h"
#include "quorlan/result.h"
#include "quorlan/secret.h"
#include "store/files.h"

namespace quorlan::store {

// The first 8 bytes of a key as 16 lowercase hex digits (the fingerprint without its spaces).
std::string identity_text(const PublicIdentity& key);

class Profile {
 public:
  using WarningSink = std::function<void(std::string_view)>;

  // Touches no file: the device key is loaded or created on first use.
  explicit Profile(std::string name, std::string directory = ".", store::FileSystem& fs = store::posix(),
                   const platform::Clock& clock = platform::system_clock());
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  const std::string& name() const { return name_; }
  const std::string& directory() const { return directory_; }
  store::FileSystem& fs() const { return fs_; }
  const platform::Clock& clock() const { return clock_; }

  // File names: in the directory (no prefix for "."), the profile part never sanitised.
  // "quorlan-{profile}-{kind}.bin"
  std::string file_path(std::string_view kind) const;
  std::string device_key_path() const { return file_path("devkey"); }
  std::string identity_path() const { return file_path("identity"); }
  std::string contacts_path() const { return file_path("contacts"); }
  // The identity an unfinished rotation has announced to contacts: "quorlan-{profile}-identity-next.bin".
  std::string next_identity_path() const { return file_path("identity-next"); }
  // "quorlan-{profile}-history-{sanitised contact}.bin"
  std::string history_path(std::string_view contact) const;
  // "quorlan-{profile}-offline-{own identity text}-{contact identity text}.bin"
  std::string offline_channel_path(const PublicIdentity& own_key, const PublicIdentity& contact_key) const;
  // "quorlan-{profile}-offline-pollepoch.bin"
  std::string poll_epoch_path() const { return file_path("offline-pollepoch"); }
  // "quorlan-{profile}-invites.bin"
  std::string invites_path() const { return file_path("invites"); }
  // The advisory lock file that guards `file`: "<file>.lock".
  static std::string lock_path(const std::string& file) { return file + ".lock"; }

  // Loaded or created on first use, then kept for the life of this handle. Two processes
  // creating one profile at once end up with the same key. A key file of the wrong length is
  // kept aside and replaced.
  Result<std::reference_wrapper<const Key32>> device_key() const;

  void set_warning_sink(WarningSink sink) { warn_ = std::move(sink); }
  void warn(std::string_view line) const {
    if (warn_) warn_(line);
  }

 private:
  std::string name_;
  std::string directory_;
  store::FileSystem& fs_;
  const platform::Clock& clock_;
  WarningSink warn_;
  mutable std::mutex key_lock_;
  mutable std::optional<Key32> key_;
};

// Reads an unsealed profile file that holds no secret (the poll epoch): nullopt when it is not
// there; errors for a read failure, a symbolic link and another owner. Its mode is not checked.
Result<std::optional<Bytes>> read_plain_file(const Profile& profile, const std::string& path);

// A sealed profile file as read, for stores that handle damage their own way.
struct SealedFile {
  enum class State { Missing, Opened, Damaged } state = State::Missing;
  SecretBytes plaintext;  // Opened
};
// Reads and opens a sealed profile file; keeps nothing aside. Errors: "cannot read <what><path>:
// <reason>", a symbolic link, and an opened file of another owner or open to group or others.
Result<SealedFile> read_sealed_file(const Profile& profile, const std::string& path, std::string_view context,
                                    std::string_view what = {});
// The same for a file whose content opens another way: `open` gets the device key and the content
// and gives the plaintext, or nullopt when the content does not open (Damaged).
using FileOpener = std::function<std::optional<SecretBytes>(const Key32& device_key, ByteView content)>;
Result<SealedFile> read_secret_file(const Profile& profile, const std::string& path, const FileOpener& open,
                                    std::string_view what = {});

// Opens a sealed profile file: nullopt when it is not there or was kept aside.
Result<std::optional<SecretBytes>> open_profile_file(const Profile& profile, const std::string& path,
                                                     std::string_view context);
// Seals and atomically replaces a profile file.
Status seal_profile_file(const Profile& profile, const std::string& path, std::string_view context, ByteView plaintext);

// An unusable identity file is kept aside, reported through the warning sink and replaced.
Result<Identity> load_or_create_identity(const Profile& profile);

Result<ContactMap> load_contacts(const Profile& profile);
Status save_contacts(const Profile& profile, const ContactMap& contacts);

// What trust on first use found for a contact presenting `presented` under a name.
struct PinOutcome {
  enum class Kind {
    New,            // not pinned before: pinned now (unverified)
    Known,          // the pinned key, not yet verified
    KnownVerified,  // the pinned key, verified
    KeyChanged,     // another key than the pinned one: nothing was changed
  } kind = Kind::New;
  std::string previous_fingerprint;   // KeyChanged: the pinned key's fingerprint
  std::string presented_fingerprint;  // KeyChanged: the presented key's fingerprint
};
// Pins a new contact; for a known one stores the pairwise root if it had none.
Result<PinOutcome> pin_contact(const Profile& profile, const std::string& name, const PublicIdentity& presented,
                               const PairwiseRoot& root);

struct MessageLog {
  std::string path;
  std::vector<LogEntry> entries;
  std::size_t unsaved = 0;  // the last entries whose save failed; the next append saves them too
};
Result<MessageLog> load_log(const Profile& profile, std::string_view contact);
// Adds the entry (stamped with the profile's clock) and saves the log. The entry stays in `log`
// also when the save fails, so that the next successful append stores it too. The entry goes
// after what the file holds now, not what it held when `log` was read: two chats of this process
// with one contact (or a chat and an offline poll) each keep a log, and neither writes over the
// other's lines. Appends to one file are serialised within the process.
Status append_to_log(const Profile& profile, MessageLog& log, Direction direction, std::string_view text);

}  // namespace quorlan::store
