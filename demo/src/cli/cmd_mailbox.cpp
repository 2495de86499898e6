// The passphrase mailbox commands: send seals a text under the passphrase and deposits it at the
// hour's location; recv pulls the current and previous hour's locations and opens what it finds.
#include <chrono>

#include "cli/commands.h"
#include "console.h"
#include "net/relay_client.h"
#include "quorlan/crypto.h"
#include "quorlan/mailbox.h"

namespace quorlan::cli {

using console::out;

namespace {

std::uint64_t current_slot() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return relay::hour_slot(s);
}

}  // namespace

Status cmd_send(const Context& ctx, const CommandArgs& args) {
  const std::string& relay_addr = args.at(0);
  Key32 secret = mailbox::queue_secret(args.at(1));
  Key32 box = mailbox::box_key(secret);
  relay::Token token = mailbox::location_token(secret, current_slot());
  Bytes blob = mailbox::seal_message(box, random_array<kNonceSize>(), as_bytes(args.at(2)));

  auto client = relay_client(ctx.config, relay_addr);
  if (client.settings().difficulty > 15)
    out("computing proof of work (" + std::to_string(client.settings().difficulty) + " bits)…");
  auto st = client.deposit_blocking(token, blob);
  if (!st) return st;
  out("✓ deposited a sealed message under token " + relay::token_prefix(token) + "… — the relay cannot read it.");
  out("  your peer pulls it with:  recv " + relay_addr + " <same passphrase>");
  return {};
}

Status cmd_recv(const Context& ctx, const CommandArgs& args) {
  Key32 secret = mailbox::queue_secret(args.at(1));
  Key32 box = mailbox::box_key(secret);
  auto client = relay_client(ctx.config, args.at(0));
  const std::uint64_t slot = current_slot();
  std::size_t opened = 0;
  for (std::uint64_t s : {slot, slot - 1}) {
    // A large queue comes in several replies; what arrived before a failed pull is burned on the
    // relay already, so it is shown before the error ends the command.
    auto pulled = client.pull_all_blocking(mailbox::location_token(secret, s));
    for (const Bytes& b : pulled.blobs) {
      if (b.size() < mailbox::kMinBlobSize) continue;
      auto text = mailbox::open_message(box, b);
      if (!text) {
        out("[a blob failed to decrypt — wrong passphrase?]");
        continue;
      }
      out("📬 " + utf8_lossy(text->view()));
      ++opened;
    }
    if (!pulled.status) return pulled.status;
  }
  if (opened > 0)
    out("--- " + std::to_string(opened) + " message(s) pulled and burned from the relay ---");
  else
    out("(no messages waiting for this queue)");
  return {};
}

}  // namespace quorlan::cli
