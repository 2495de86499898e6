// The creator's pending invites at rest: one file per profile ("invites"), the records of
// serialize_pending_invites sealed with seal_at_rest under the device key with a fresh salt on
// every write. The earlier salt-less layout is still read (and never written again). Writers hold
// the file's lock across load–modify–save, so that two processes never lose each other's invites.
#pragma once

#include <optional>
#include <string>

#include "quorlan/invite.h"
#include "quorlan/result.h"
#include "store/file_lock.h"
#include "store/profile.h"

namespace quorlan::store {

// The exclusive lock on "<invites file>.lock"; blocks until it is free.
Result<store::FileLock> lock_pending_invites(const store::Profile& profile);

struct PendingInvites {
  PendingInviteRecords records;  // in stored order, records of any length
  bool earlier_layout = false;   // read from the salt-less layout: rewrite it
  // A file that did not open (a lost device key, damage) is moved here and reads as empty.
  std::optional<std::string> kept_aside;
};

// No file: empty. A file that cannot be read is an error ("cannot read <path>: <reason>"), as is
// one of another owner or open to others. One that reads but opens in neither layout is kept
// aside as "<path>.unreadable-<seconds>" (reported through the profile's warning sink), so that
// the next save never destroys invites that a restored device key would still open.
Result<PendingInvites> load_pending_invites(const store::Profile& profile);

// Seals and atomically replaces the file (owner-only). Errors: "cannot save <path>: <reason>";
// the previous file is then left as it was.
Status save_pending_invites(const store::Profile& profile, const PendingInviteRecords& records);

}  // namespace quorlan::store
