// The profile commands: whoami, contacts, history, verify, remove.
#include "cli/commands.h"
#include "console.h"
#include "offline/channel_store.h"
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

Status cmd_whoami(const Context& ctx, const CommandArgs&) {
  auto id = profile::load_or_create_identity(ctx.profile);
  if (!id) return fail(id.error());
  out("profile:         " + ctx.profile.name());
  out("your identity:   " + fingerprint(id->public_key));
  out("full public key: " + public_hex(id->public_key));
  return {};
}

Status cmd_contacts(const Context& ctx, const CommandArgs&) {
  auto contacts = profile::load_contacts(ctx.profile);
  if (!contacts) return fail(contacts.error());
  if (contacts->empty()) {
    out("(no pinned contacts for profile '" + ctx.profile.name() + "')");
    return {};
  }
  out("pinned contacts (profile '" + ctx.profile.name() + "'):");
  for (const auto& [name, c] : *contacts) {
    out("  " + name + "  ->  " + fingerprint(c.identity_key) + "  [" +
        (c.verified ? "✓ verified" : "pinned (unverified)") + "]");
  }
  return {};
}

Status cmd_history(const Context& ctx, const CommandArgs& args) {
  const std::string& contact = args.at(0);
  auto log = profile::load_log(ctx.profile, contact);
  if (!log) return fail(log.error());
  if (log->entries.empty()) {
    out("(no message history with '" + contact + "' for profile '" + ctx.profile.name() + "')");
    return {};
  }
  out("conversation with '" + contact + "' (" + std::to_string(log->entries.size()) + " message(s)):");
  for (const auto& e : log->entries) {
    out("  [" + format_utc(e.timestamp_ms) + "] " + (e.direction == Direction::Sent ? "you" : "peer") + "> " + e.text);
  }
  return {};
}

Status cmd_verify(const Context& ctx, const CommandArgs& args) {
  const std::string& name = args.at(0);
  auto contacts = profile::load_contacts(ctx.profile);
  if (!contacts) return fail(contacts.error());
  auto it = contacts->find(name);
  if (it == contacts->end()) {
    out("no pinned contact named '" + name + "' (run 'contacts' to list them).");
    return {};
  }
  it->second.verified = true;
  if (auto st = profile::save_contacts(ctx.profile, *contacts); !st) return st;
  out("✓ contact '" + name + "' marked as verified.");
  return {};
}

Status cmd_remove(const Context& ctx, const CommandArgs& args) {
  const std::string& name = args.at(0);
  auto contacts = profile::load_contacts(ctx.profile);
  if (!contacts) return fail(contacts.error());
  auto found = contacts->find(name);
  if (found == contacts->end()) {
    out("no pinned contact named '" + name + "'.");
    return {};
  }
  const PublicIdentity contact_key = found->second.identity_key;
  contacts->erase(found);
  if (auto st = profile::save_contacts(ctx.profile, *contacts); !st) return st;
  if (auto st = ctx.profile.fs().remove(ctx.profile.history_path(name)); !st) return st;
  // The offline channel goes with the contact: meeting again gives a new root and a new channel
  // (the way out of a channel whose file was damaged).
  if (!found_other_with_key(*contacts, contact_key)) {
    auto id = profile::load_or_create_identity(ctx.profile);
    if (!id) return fail(id.error());
    if (auto st = offline::remove_channel(ctx.profile, id->public_key, contact_key); !st) return st;
  }
  out("removed contact '" + name + "' and its message history.");
  return {};
}

}  // namespace quorlan::cli
