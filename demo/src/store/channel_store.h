// Offline channels at rest: the channel file of one contact (sealed with the device key, named
// from the two 16-digit identity texts), its advisory lock file, and the poll-epoch file.
// Thread-safe as far as the file system is; callers hold the contact lock and the ChannelFileLock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quorlan/channel_record.h"
#include "quorlan/identity.h"
#include "quorlan/result.h"
#include "store/file_lock.h"
#include "store/profile.h"

namespace quorlan::offline {

// The file names are the Profile's (offline_channel_path, poll_epoch_path, lock_path).
using profile::identity_text;

// An exclusive advisory lock (flock) on "<channel file>.lock", held for one load–modify–save so
// that two processes of one profile never interleave their work on one channel (two of them
// sealing with the same chain counter would reuse a key and nonce). Blocks until the lock is free.
class ChannelFileLock {
 public:
  // Fails when the lock file cannot be opened or locked: the work must not go on unlocked.
  static Result<ChannelFileLock> acquire(const profile::Profile& profile, const PublicIdentity& own_key,
                                         const PublicIdentity& contact_key);

 private:
  explicit ChannelFileLock(files::FileLock lock) : lock_(std::move(lock)) {}
  files::FileLock lock_;
};

// No file: a fresh channel. A file that cannot be read (any error but "no such file"): an error,
// never a fresh start. A file that reads but does not open or parse (damage): a copy is kept
// aside as "<name>.unreadable-<seconds>" and the file is replaced, before this returns, by a
// fresh channel whose sending chain is closed. Receiving may start over (that reuses no key),
// but sending must not: the lost counter would restart at 0 under the same root. An error when
// the replacement cannot be saved (the damaged file then stays in place).
Result<OfflineChannel> load_channel(const profile::Profile& profile, const PublicIdentity& own_key,
                                    const PublicIdentity& contact_key, ByteView root, std::uint64_t now);
// Errors: "cannot save <path>: <reason>" (the previous file is left as it was).
Status save_channel(const profile::Profile& profile, const OfflineChannel& channel, const PublicIdentity& own_key,
                    const PublicIdentity& contact_key);

// Deletes the channel file of a contact that is forgotten (a new meeting gives a new root, and
// with it a new channel). Errors: "cannot remove <path>: <reason>".
Status remove_channel(const profile::Profile& profile, const PublicIdentity& own_key,
                      const PublicIdentity& contact_key);

// The hour slot of the last completed poll; nullopt unless the file holds exactly 8 bytes.
Result<std::optional<std::uint64_t>> read_poll_epoch(const profile::Profile& profile);
Status write_poll_epoch(const profile::Profile& profile, std::uint64_t hour);

}  // namespace quorlan::offline
