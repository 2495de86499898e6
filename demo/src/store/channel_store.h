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

namespace quorlan::store {

// The file names are the Profile's (offline_channel_path, poll_epoch_path, lock_path).
using store::identity_text;

// An exclusive advisory lock (flock) on "<channel file>.lock", held for one load–modify–save so
// that two processes of one profile never interleave their work on one channel (two of them
// sealing with the same chain counter would reuse a key and nonce). Blocks until the lock is free.
class ChannelFileLock {
 public:
  // Fails when the lock file cannot be opened or locked: the work must not go on unlocked.
  static Result<ChannelFileLock> acquire(const store::Profile& profile, const PublicIdentity& own_key,
                                         const PublicIdentity& contact_key);

 private:
  explicit ChannelFileLock(store::FileLock lock) : lock_(std::move(lock)) {}
  store::FileLock lock_;
};

// No file: a fresh channel. A file that cannot be read (any error but "no such file"): an error,
// never a fresh start. A file that reads but does not open or parse (damage): a copy is kept
// aside as "<name>.unreadable-<seconds>" and the file is replaced, before this returns, by a
// fresh channel whose sending chain is closed. Receiving may start over (that reuses no key),
// but sending must not: the lost counter would restart at 0 under the same root. An error when
// the replacement cannot be saved (the damaged file then stays in place).
// With `stored`, it receives the record as it was read from the file (empty for a fresh or
// replaced channel), for save_channel_if_changed.
Result<OfflineChannel> load_channel(const store::Profile& profile, const PublicIdentity& own_key,
                                    const PublicIdentity& contact_key, ByteView root, std::uint64_t now,
                                    SecretBytes* stored = nullptr);
// Errors: "cannot save <path>: <reason>" (the previous file is left as it was).
Status save_channel(const store::Profile& profile, const OfflineChannel& channel, const PublicIdentity& own_key,
                    const PublicIdentity& contact_key);
// Saves the channel only when its record differs from `stored` (what load_channel read), so a
// poll that changed nothing rewrites no file. Errors as save_channel.
Status save_channel_if_changed(const store::Profile& profile, const OfflineChannel& channel, const SecretBytes& stored,
                               const PublicIdentity& own_key, const PublicIdentity& contact_key);

// Deletes the channel file of a contact that is forgotten (a new meeting gives a new root, and
// with it a new channel). Errors: "cannot remove <path>: <reason>".
Status remove_channel(const store::Profile& profile, const PublicIdentity& own_key, const PublicIdentity& contact_key);

// How long prekey secrets published under an identity key that has been rotated away stay
// usable: long enough to open what a contact sealed to them before it learnt of the rotation
// (a sender only takes bundles of the last two hours), short enough not to hold off the batches
// published under the new key (a store above the replenish threshold publishes none).
inline constexpr std::uint64_t kRotatedPrekeyGraceSeconds = 3 * 24 * 3600;

// The channel of a contact pair after one side's identity key changed (own, or the contact's),
// built from the channel under the previous keys. Each direction is derived from its sender's
// key alone, so the direction whose sender kept its key goes on where it was, and the one whose
// sender rotated starts afresh from the root:
// - own key kept: the sending side (its chain must never restart under the same key: that would
//   repeat message keys) and the outbox carry over; the receiving chain starts afresh;
// - contact key kept: the receiving chain carries over (the contact's chain goes on), the own
//   sending side starts afresh under the new own key and the outbox (sealed under the old key,
//   for the old key's mailbox) is dropped.
// The own prekey secrets carry over in both cases, so that envelopes sealed to them still open;
// after an own key change they expire within kRotatedPrekeyGraceSeconds of `now` (each batch
// keeping its own expiry, shifted by one common amount).
OfflineChannel carry_channel_over(OfflineChannel&& previous, ByteView root, const PublicIdentity& old_own,
                                  const PublicIdentity& new_own, const PublicIdentity& new_contact, std::uint64_t now);

// Moves the stored channel of (old_own, old_contact) to the file of (new_own, new_contact) with
// carry_channel_over; the previous file stays until the caller removes it (once the new keys are
// in use). Nothing is written when there is no previous file. Callers hold the contact locks and
// the ChannelFileLocks of both files. Errors: read errors of the previous file, the save error.
Status move_channel(const store::Profile& profile, const PublicIdentity& old_own, const PublicIdentity& old_contact,
                    const PublicIdentity& new_own, const PublicIdentity& new_contact, ByteView root);

// The hour slot of the last completed poll; nullopt unless the file holds exactly 8 bytes.
Result<std::optional<std::uint64_t>> read_poll_epoch(const store::Profile& profile);
Status write_poll_epoch(const store::Profile& profile, std::uint64_t hour);

}  // namespace quorlan::store
