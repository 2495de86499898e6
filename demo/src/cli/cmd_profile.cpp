// The profile commands: whoami, contacts, history, verify, remove.
#include "cli/commands.h"
#include "console.h"
#include "offline/channel_store.h"
#include "store/files.h"
#include "store/profile.h"

namespace quorlan::cli {

using console::out;

namespace {
bool found_other_with_key(const ContactMap& contacts, const PublicIdentity& key) {
  for (const auto& [n, c] : contacts) {
    if (c.identity_key == key) return true;
  }
  return false;
}
}  // namespace

Status cmd_whoami(const CommandArgs&) {
  Identity id = profile::load_or_create_identity();
  out("profile:         " + profile::profile_name());
  out("your identity:   " + fingerprint(id.public_key));
  out("full public key: " + public_hex(id.public_key));
  return {};
}

Status cmd_contacts(const CommandArgs&) {
  ContactMap contacts = profile::load_contacts();
  if (contacts.empty()) {
    out("(no pinned contacts for profile '" + profile::profile_name() + "')");
    return {};
  }
  out("pinned contacts (profile '" + profile::profile_name() + "'):");
  for (const auto& [name, c] : contacts) {
    out("  " + name + "  ->  " + fingerprint(c.identity_key) + "  [" +
        (c.verified ? "✓ verified" : "pinned (unverified)") + "]");
  }
  return {};
}

Status cmd_history(const CommandArgs& args) {
  const std::string& contact = args.at(0);
  profile::MessageLog log = profile::load_log(contact);
  if (log.entries.empty()) {
    out("(no message history with '" + contact + "' for profile '" + profile::profile_name() + "')");
    return {};
  }
  out("conversation with '" + contact + "' (" + std::to_string(log.entries.size()) + " message(s)):");
  for (const auto& e : log.entries) {
    out("  [" + format_utc(e.timestamp_ms) + "] " + (e.direction == Direction::Sent ? "you" : "peer") + "> " + e.text);
  }
  return {};
}

Status cmd_verify(const CommandArgs& args) {
  const std::string& name = args.at(0);
  ContactMap contacts = profile::load_contacts();
  auto it = contacts.find(name);
  if (it == contacts.end()) {
    out("no pinned contact named '" + name + "' (run 'contacts' to list them).");
    return {};
  }
  it->second.verified = true;
  profile::save_contacts(contacts);
  out("✓ contact '" + name + "' marked as verified.");
  return {};
}

Status cmd_remove(const CommandArgs& args) {
  const std::string& name = args.at(0);
  ContactMap contacts = profile::load_contacts();
  auto found = contacts.find(name);
  if (found == contacts.end()) {
    out("no pinned contact named '" + name + "'.");
    return {};
  }
  const PublicIdentity contact_key = found->second.identity_key;
  contacts.erase(found);
  profile::save_contacts(contacts);
  (void)files::remove_file(profile::history_file_path(name));
  // The offline channel goes with the contact: meeting again gives a new root and a new channel
  // (the way out of a channel whose file was damaged).
  if (!found_other_with_key(contacts, contact_key)) {
    (void)offline::remove_channel(profile::load_or_create_identity().public_key, contact_key);
  }
  out("removed contact '" + name + "' and its message history.");
  return {};
}

}  // namespace quorlan::cli
