// Operations on a profile's contacts: list them, read a conversation, mark one verified, forget
// one with its history and offline channel. They take the Profile and return values; nothing is
// printed. Thread-safe as far as the profile store is; callers serialise writers of one profile.
#pragma once

#include <string>
#include <vector>

#include "quorlan/profile_records.h"
#include "quorlan/result.h"
#include "store/profile.h"

namespace quorlan::app {

Result<ContactMap> list_contacts(const store::Profile& profile);

// The stored conversation with `contact` (empty when there is none).
Result<std::vector<LogEntry>> contact_history(const store::Profile& profile, const std::string& contact);

enum class ContactChange { Done, NotFound };

// Marks the contact verified and saves the list; a failed save is an error.
Result<ContactChange> verify_contact(const store::Profile& profile, const std::string& name);

// Forgets the contact, deletes its history and (unless another name holds the same key) its
// offline channel, with what was kept while waiting for its acceptance: meeting again gives a
// new root and a new channel.
Result<ContactChange> remove_contact(const store::Profile& profile, const std::string& name);

enum class RenameResult { Done, NotFound, NameTaken };

// Gives the contact another name, moving its history with it (the offline channel is named by
// keys and stays). The new name must not be in use.
Result<RenameResult> rename_contact(const store::Profile& profile, const std::string& from, const std::string& to);

}  // namespace quorlan::app
