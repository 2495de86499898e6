// The identity a rotation announces before it takes it on. It is sealed exactly as the identity
// file (same device key and context) into a file of its own beside it, before the first contact
// hears of it, so that a rotation cut short announces that same key again when it is resumed and
// every key a contact may have re-pinned to stays usable. Once every contact holds the
// announcement, the identity file is replaced by it and the file is removed.
// Thread-safe as far as the profile store is; one rotation runs at a time per profile.
#pragma once

#include <optional>

#include "quorlan/identity.h"
#include "quorlan/result.h"
#include "store/profile.h"

namespace quorlan::store {

// nullopt when there is none. A file that does not open, or does not hold a 32-byte seed, is kept
// aside as "<path>.unreadable-<seconds>" (reported through the warning sink) and reads as none.
Result<std::optional<Identity>> load_next_identity(const Profile& profile);
// Atomic, owner-only. Errors: "cannot save <path>: <reason>".
Status save_next_identity(const Profile& profile, const Identity& next);
// A missing file is not an error.
Status remove_next_identity(const Profile& profile);
// Replaces the identity file atomically with `identity`. Errors: "cannot save <path>: <reason>".
Status replace_identity(const Profile& profile, const Identity& identity);

}  // namespace quorlan::store
