// The passphrase mailbox commands: send and recv, the texts around the mailbox operations.
#include "app/mailbox.h"
#include "chat/event_text.h"
#include "cli/commands.h"
#include "platform/console.h"

namespace quorlan::cli {

using platform::out;

Status cmd_send(const Context& ctx, const CommandArgs& args) {
  const std::string& relay_addr = args.at(0);
  auto client = relay_client(ctx.config, relay_addr);
  // The difficulty is read from the client, so the notice matches the settings that the send below
  // works with.
  if (client.settings().difficulty > 15)
    out("computing proof of work (" + std::to_string(client.settings().difficulty) + " bits)…");
  auto token = app::mailbox_send(client, args.at(1), args.at(2));
  if (!token) return fail(token.error());
  out("✓ deposited a sealed message under token " + *token + "… — the relay cannot read it.");
  out("  your peer pulls it with:  recv " + relay_addr + " <same passphrase>");
  return {};
}

Status cmd_recv(const Context& ctx, const CommandArgs& args) {
  auto client = relay_client(ctx.config, args.at(0));
  app::MailboxReceived received = app::mailbox_receive(client, args.at(1));
  std::size_t opened = 0;
  for (const auto& m : received.messages) {
    if (!m) {
      out("[a blob failed to decrypt — wrong passphrase?]");
      continue;
    }
    out("📬 " + chat::terminal_safe_line_end(*m));
    ++opened;
  }
  if (!received.status) return received.status;
  if (opened > 0) out("--- " + std::to_string(opened) + " message(s) pulled and burned from the relay ---");
  else out("(no messages waiting for this queue)");
  return {};
}

}  // namespace quorlan::cli
