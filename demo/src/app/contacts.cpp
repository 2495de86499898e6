#include "app/contacts.h"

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

Result<ContactMap> list_contacts(const profile::Profile& profile) { return profile::load_contacts(profile); }

Result<std::vector<LogEntry>> contact_history(const profile::Profile& profile, const std::string& contact) {
  auto log = profile::load_log(profile, contact);
  if (!log) return fail(log.error());
  return std::move(log->entries);
}

Result<ContactChange> verify_contact(const profile::Profile& profile, const std::string& name) {
  auto contacts = profile::load_contacts(profile);
  if (!contacts) return fail(contacts.error());
  auto it = contacts->find(name);
  if (it == contacts->end()) return ContactChange::NotFound;
  it->second.verified = true;
  if (auto st = profile::save_contacts(profile, *contacts); !st) return fail(st.error());
  return ContactChange::Done;
}

Result<ContactChange> remove_contact(const profile::Profile& profile, const std::string& name) {
  auto contacts = profile::load_contacts(profile);
  if (!contacts) return fail(contacts.error());
  auto found = contacts->find(name);
  if (found == contacts->end()) return ContactChange::NotFound;
  const PublicIdentity contact_key = found->second.identity_key;
  contacts->erase(found);
  if (auto st = profile::save_contacts(profile, *contacts); !st) return fail(st.error());
  if (auto st = profile.fs().remove(profile.history_path(name)); !st) return fail(st.error());
  if (!key_still_pinned(*contacts, contact_key)) {
    auto id = profile::load_or_create_identity(profile);
    if (!id) return fail(id.error());
    if (auto st = offline::remove_channel(profile, id->public_key, contact_key); !st) return fail(st.error());
  }
  return ContactChange::Done;
}

}  // namespace quorlan::app
