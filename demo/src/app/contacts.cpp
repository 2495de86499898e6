/*
 * Changes contacts by loading the whole map, editing it in memory and saving it back, so of two
 * overlapping writers the later save would drop the other's change. Removal and renaming also
 * touch the history file, whose path comes from the name, while the offline channel depends on
 * keys. The order of the file steps decides what remains when one of them fails.
 */
#include "app/contacts.h"

#include "app/onboarding.h"
#include "store/channel_store.h"

namespace quorlan::app {
namespace {

bool key_still_pinned(const ContactMap& contacts, const PublicIdentity& key) {
  for (const auto& [n, c] : contacts) {
    if (c.identity_key == key) return true;
  }
  return false;
}

}  // namespace

Result<ContactMap> list_contacts(const store::Profile& profile) { return store::load_contacts(profile); }

Result<std::vector<LogEntry>> contact_history(const store::Profile& profile, const std::string& contact) {
  auto log = store::load_log(profile, contact);
  if (!log) return fail(log.error());
  return std::move(log->entries);
}

Result<ContactChange> verify_contact(const store::Profile& profile, const std::string& name) {
  auto contacts = store::load_contacts(profile);
  if (!contacts) return fail(contacts.error());
  auto it = contacts->find(name);
  if (it == contacts->end()) return ContactChange::NotFound;
  it->second.verified = true;
  if (auto st = store::save_contacts(profile, *contacts); !st) return fail(st.error());
  return ContactChange::Done;
}

Result<ContactChange> remove_contact(const store::Profile& profile, const std::string& name) {
  auto contacts = store::load_contacts(profile);
  if (!contacts) return fail(contacts.error());
  auto found = contacts->find(name);
  if (found == contacts->end()) return ContactChange::NotFound;
  // Copied before the erase, which invalidates `found`; the channel clean-up below needs the key.
  const PublicIdentity contact_key = found->second.identity_key;
  contacts->erase(found);
  if (auto st = store::save_contacts(profile, *contacts); !st) return fail(st.error());
  if (auto st = profile.fs().remove(profile.history_path(name)); !st) return fail(st.error());
  // The map no longer holds the removed name, so a match means another name has the same key. With
  // two names on one key, removing the first keeps the channel and removing the second deletes it.
  if (!key_still_pinned(*contacts, contact_key)) {
    auto id = store::load_or_create_identity(profile);
    if (!id) return fail(id.error());
    if (auto st = store::remove_channel(profile, id->public_key, contact_key); !st) return fail(st.error());
    if (auto st = forget_awaited(profile, contact_key); !st) return fail(st.error());
  }
  return ContactChange::Done;
}

Result<RenameResult> rename_contact(const store::Profile& profile, const std::string& from, const std::string& to) {
  auto contacts = store::load_contacts(profile);
  if (!contacts) return fail(contacts.error());
  auto found = contacts->find(from);
  if (found == contacts->end()) return RenameResult::NotFound;
  // Must precede the check for a taken name, which would find the contact itself.
  if (from == to) return RenameResult::Done;
  if (contacts->contains(to)) return RenameResult::NameTaken;
  // Names map to history files through a sanitising step: never take over another's history.
  for (const auto& [n, c] : *contacts) {
    if (n != from && profile.history_path(n) == profile.history_path(to)) return RenameResult::NameTaken;
  }
  // The history first: a failure then leaves the contact under its old name with its history.
  const std::string old_path = profile.history_path(from);
  const std::string new_path = profile.history_path(to);
  // Two names can share one path; copying is then needless, and the removal at the end would
  // delete the live history.
  if (old_path != new_path) {
    auto history = profile.fs().read(old_path, store::ReadOptions{true});
    if (history.status == store::ReadStatus::Failed) {
      return fail(Error::io(old_path, history.error, "cannot read " + old_path));
    }
    // Any other status that is not a failure means there is nothing to copy, and the rename goes
    // on.
    if (history.status == store::ReadStatus::Ok) {
      if (auto st = profile.fs().replace(new_path, history.data); !st) return fail(st.error());
    }
  }
  // A map key cannot be changed in place, so the node is taken out, renamed and put back with its
  // contact intact. The insert cannot collide, as `to` was found to be free above.
  auto node = contacts->extract(found);
  node.key() = to;
  contacts->insert(std::move(node));
  if (auto st = store::save_contacts(profile, *contacts); !st) {
    // Takes back the copy; the old file is untouched and still matches the stored name.
    if (old_path != new_path) (void)profile.fs().remove(new_path);
    return fail(st.error());
  }
  if (old_path != new_path) {
    // Comes last, because until the list is saved the old file is the history that belongs to the
    // stored name.
    if (auto st = profile.fs().remove(old_path); !st) return fail(st.error());
  }
  return RenameResult::Done;
}

}  // namespace quorlan::app
