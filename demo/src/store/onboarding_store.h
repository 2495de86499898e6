// Two small sealed profile files: "settings" (the relay this profile uses when the environment
// names none) and "awaiting" (friend requests sent whose acceptance has not been seen yet, with
// the messages held for those contacts). Both are sealed with the device key, replaced
// atomically and owner-only, like every profile file; one that does not open or parse is kept
// aside ("<path>.unreadable-<seconds>", reported through the warning sink) and reads as empty.
#pragma once

#include <vector>

#include "quorlan/onboarding_records.h"
#include "quorlan/result.h"
#include "store/file_lock.h"
#include "store/profile.h"

namespace quorlan::store {

// "quorlan-{profile}-settings.bin" and "quorlan-{profile}-awaiting.bin".
std::string settings_path(const store::Profile& profile);
std::string awaiting_path(const store::Profile& profile);

// No file: default settings. Errors: read errors of the file.
Result<ProfileSettings> load_settings(const store::Profile& profile);
Status save_settings(const store::Profile& profile, const ProfileSettings& settings);

// The exclusive lock on "<awaiting file>.lock", held across a load–modify–save.
Result<store::FileLock> lock_awaiting(const store::Profile& profile);
Result<std::vector<AwaitedAcceptance>> load_awaiting(const store::Profile& profile);
// An empty list removes the file.
Status save_awaiting(const store::Profile& profile, const std::vector<AwaitedAcceptance>& records);

}  // namespace quorlan::store
