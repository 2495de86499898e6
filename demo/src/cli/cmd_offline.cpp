// The offline commands: offline-send deposits one store-and-forward message for a pinned contact;
// offline-poll delivers what every contact left, flushes outboxes and replenishes prekeys.
#include "chat/event_text.h"
#include "cli/commands.h"
#include "cli/run_to_completion.h"
#include "platform/console.h"
#include "net/relay_client.h"
#include "app/offline.h"
#include "app/onboarding.h"

namespace quorlan::cli {
namespace {

// Compared with the start of the error message from offline_send, so the two texts must stay in
// step. If that wording changed, the user would get the plain error without the hint about
// --force-no-pcs.
constexpr std::string_view kNoPrekeyPrefix = "no_prekey";

}  // namespace

// Three outcomes are told apart: an error, a message held back for a contact who hasn't accepted
// yet, and a deposit. The force_no_pcs flag is handed on unchanged.
Status cmd_offline_send(const Context& ctx, const CommandArgs& args) {
  const std::string& name = args.at(1);
  auto relay = relay_client(ctx.config, args.at(0));
  auto sent = run_to_completion(offline::offline_send(ctx.profile, relay, name, args.at(2), args.force_no_pcs));
  if (!sent) {
    if (sent.error().message().starts_with(kNoPrekeyPrefix)) {
      return fail("no one-time prekey available for '" + name +
                  "' — post-compromise security cannot be guaranteed. Ask them to come online, or re-run with "
                  "--force-no-pcs.");
    }
    return fail(sent.error());
  }
  // Tested before the deposit count is printed, since a held message hasn't been delivered to the
  // relay's queue for the contact and must not be announced as deposited.
  if (sent->held) {
    console::out("⏳ kept for '" + name +
                 "' until they accept your friend request (sent by the first offline-poll after that).");
    return {};
  }
  console::out("✓ " + std::to_string(sent->deposited) + " message(s) deposited for '" + name +
               "' (delivered when they next poll).");
  return {};
}

Status cmd_offline_poll(const Context& ctx, const CommandArgs& args) {
  // There is no else branch: a failure to settle acceptances is passed over without a word, and
  // the poll below still runs. Its own error decides the outcome.
  auto relay = relay_client(ctx.config, args.at(0));
  // Acceptances of this profile's friend requests first: messages held for them go out now.
  if (auto settled = run_to_completion(app::settle_acceptances(ctx.profile, relay))) {
    for (const auto& name : settled->accepted) {
      console::out("✓ '" + chat::terminal_safe(name) + "' accepted your friend request.");
    }
  }
  auto polled = run_to_completion(offline::offline_poll(ctx.profile, relay));
  if (!polled) return fail(polled.error());
  const auto& messages = polled->messages;
  // Printed before the saved status is looked at, so that messages already fetched reach the user
  // even when storing the result failed.
  for (const auto& m : messages) {
    console::out("[" + chat::terminal_safe(m.contact) + "] " + chat::terminal_safe_line_end(m.text));
  }
  // Returned ahead of the closing summary, so a run whose save failed ends with the error and not
  // with a "✓" count.
  if (!polled->saved) return polled->saved;
  if (messages.empty()) {
    console::out("no new messages.");
  } else {
    console::out("✓ " + std::to_string(messages.size()) + " new message(s).");
  }
  return {};
}

}  // namespace quorlan::cli
