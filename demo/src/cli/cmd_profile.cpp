// The profile commands: whoami, contacts, history, verify, remove.
#include "app/contacts.h"
#include "app/onboarding.h"
#include "chat/event_text.h"
#include "cli/commands.h"
#include "platform/console.h"
#include "store/profile.h"

namespace quorlan::cli {

using platform::out;

// Only the public key of the identity is shown, first as a short fingerprint and then in full as
// hex.
Status cmd_whoami(const Context& ctx, const CommandArgs&) {
  auto id = store::load_or_create_identity(ctx.profile);
  if (!id) return fail(id.error());
  out("profile:         " + ctx.profile.name());
  out("your identity:   " + fingerprint(id->public_key));
  out("full public key: " + public_hex(id->public_key));
  return {};
}

// Joins two reads of the profile, the pinned contacts and the await states, by identity key rather
// than by name. A profile without contacts is a normal result, and the second read is then
// skipped.
Status cmd_contacts(const Context& ctx, const CommandArgs&) {
  auto contacts = app::list_contacts(ctx.profile);
  if (!contacts) return fail(contacts.error());
  if (contacts->empty()) {
    out("(no pinned contacts for profile '" + ctx.profile.name() + "')");
    return {};
  }
  // Contacts added from an invite say when their acceptance has not arrived (yet).
  auto awaiting = app::await_states(ctx.profile);
  // Checked before the heading is printed, so a failed read gives an error and not half a list.
  if (!awaiting) return fail(awaiting.error());
  out("pinned contacts (profile '" + ctx.profile.name() + "'):");
  for (const auto& [name, c] : *contacts) {
    std::string waits;
    // A contact with no entry here keeps an empty suffix and its line ends at the bracket; an
    // entry in any state other than Waiting reads as not accepted.
    if (auto it = awaiting->find(c.identity_key); it != awaiting->end()) {
      waits = it->second == app::AwaitState::Waiting ? "  (waiting for acceptance)" : "  (invite not accepted)";
    }
    out("  " + name + "  ->  " + fingerprint(c.identity_key) + "  [" +
        (c.verified ? "✓ verified" : "pinned (unverified)") + "]" + waits);
  }
  return {};
}

// Prints the entries in the order the store returns them. Texts of both directions are escaped for
// the terminal, since a stored message may hold control characters.
Status cmd_history(const Context& ctx, const CommandArgs& args) {
  const std::string& contact = args.at(0);
  auto entries = app::contact_history(ctx.profile, contact);
  if (!entries) return fail(entries.error());
  if (entries->empty()) {
    out("(no message history with '" + contact + "' for profile '" + ctx.profile.name() + "')");
    return {};
  }
  out("conversation with '" + contact + "' (" + std::to_string(entries->size()) + " message(s)):");
  for (const auto& e : *entries) {
    out("  [" + format_utc(e.timestamp_ms) + "] " + (e.direction == Direction::Sent ? "you" : "peer") + "> " +
        chat::terminal_safe_line_end(e.text));
  }
  return {};
}

// An unknown name is reported on standard output but still returns success, so a script cannot
// tell it from a change by the status alone. Every result other than NotFound counts as verified.
Status cmd_verify(const Context& ctx, const CommandArgs& args) {
  const std::string& name = args.at(0);
  auto changed = app::verify_contact(ctx.profile, name);
  if (!changed) return fail(changed.error());
  if (*changed == app::ContactChange::NotFound) {
    out("no pinned contact named '" + name + "' (run 'contacts' to list them).");
  } else {
    out("✓ contact '" + name + "' marked as verified.");
  }
  return {};
}

// Nothing is deleted here: the closing message relies on app::remove_contact dropping the history
// along with the contact. As in cmd_verify, an unknown name is not an error.
Status cmd_remove(const Context& ctx, const CommandArgs& args) {
  const std::string& name = args.at(0);
  auto changed = app::remove_contact(ctx.profile, name);
  if (!changed) return fail(changed.error());
  if (*changed == app::ContactChange::NotFound) {
    out("no pinned contact named '" + name + "'.");
  } else {
    out("removed contact '" + name + "' and its message history.");
  }
  return {};
}

}  // namespace quorlan::cli
