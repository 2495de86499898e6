// The invite commands: invite-create shows a new single-use invite, invite-request uses one (pins
// its creator and sends a friend request through the relay), invite-accept accepts the friend
// requests that arrived for this profile's invites.
#include "app/invites.h"
#include "cli/commands.h"
#include "cli/pin_text.h"
#include "net/run_to_completion.h"
#include "platform/console.h"

namespace quorlan::cli {
namespace {

void show_pin(const std::string& name, const store::PinOutcome& pin) {
  for (const std::string& line : pin_outcome_lines(name, pin)) platform::out(line);
}

}  // namespace

Status cmd_invite_create(const Context& ctx, const CommandArgs&) {
  auto text = app::invite_create(ctx.profile);
  if (!text) return fail(text.error());
  platform::out("Share this single-use invite with ONE person (out-of-band — QR/link):\n");
  platform::out(*text);
  platform::out("\nThen run:  quorlan-demo invite-accept <relay>   (after they send a request)");
  return {};
}

Status cmd_invite_request(const Context& ctx, const CommandArgs& args) {
  const std::string& name = args.at(2);
  auto relay = relay_client(ctx.config, args.at(0));
  auto requested = net::run_to_completion(app::invite_request(ctx.profile, relay, args.at(1), name));
  if (!requested) return fail(requested.error());
  show_pin(name, requested->pin);
  if (!requested->sent) return requested->sent;
  platform::out("📌 added contact '" + name + "' (" + requested->creator_fingerprint + ")");
  platform::out("safety number (compare out-of-band to be sure it's really them): " + requested->safety_number);
  platform::out("✓ friend request sent — they'll add you when they next run 'invite-accept'.");
  return {};
}

Status cmd_invite_accept(const Context& ctx, const CommandArgs& args) {
  auto relay = relay_client(ctx.config, args.at(0));
  auto run = net::run_to_completion(app::invite_accept(ctx.profile, relay));
  if (!run) return fail(run.error());
  if (run->no_pending) {
    platform::out("no pending invites for this profile (run 'invite-create' first).");
    return {};
  }
  for (const auto& a : run->accepted) show_pin(a.name, a.pin);
  if (run->undelivered) show_pin(run->undelivered->name, run->undelivered->pin);
  // Accepted invites are retired, so their safety numbers are shown even when the run stopped early.
  for (const auto& a : run->accepted) platform::out("✓ accepted '" + a.name + "' — safety number: " + a.safety_number);
  if (!run->status) return run->status;
  if (run->accepted.empty()) {
    platform::out("no pending friend requests found.");
  } else {
    platform::out("--- " + std::to_string(run->accepted.size()) + " new contact(s) added ---");
  }
  return {};
}

}  // namespace quorlan::cli
