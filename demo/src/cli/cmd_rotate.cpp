// The rotation commands: rotate (take on a new identity key and announce it to every contact)
// and rotate-check (re-pin contacts whose announcements verify, warn about keys that announced
// several successors).
#include <boost/asio/awaitable.hpp>

#include "app/rotation.h"
#include "chat/event_text.h"
#include "cli/commands.h"
#include "net/direct.h"
#include "net/run_to_completion.h"
#include "platform/console.h"

namespace quorlan::cli {
namespace {

namespace asio = boost::asio;
using platform::out;

// The address is taken by value so that the coroutine frame owns it across the co_await. The
// context stays a reference, which holds because cmd_rotate waits for the result before it
// returns. The address is copied into the client, not moved, because the hint at the end prints it
// again.
asio::awaitable<Status> rotate(const Context& ctx, std::string relay_addr) {
  auto relay = relay_client(ctx.config, relay_addr);
  auto rotated = co_await app::rotate_identity(ctx.profile, relay);
  if (!rotated) co_return fail(rotated.error());
  out("✓ identity rotated to " + rotated->new_fingerprint + "; " + std::to_string(rotated->notified) +
      " contact(s) notified.");
  out("  next: run 'dir-publish " + relay_addr + " <onion> [ip]' so contacts resolve your new key.");
  co_return Status{};
}

// Here the address is not needed again, so it is moved into the client.
asio::awaitable<Status> rotate_check(const Context& ctx, std::string relay_addr) {
  auto relay = relay_client(ctx.config, std::move(relay_addr));
  auto applied = co_await app::apply_rotations(ctx.profile, relay);
  if (!applied) co_return fail(applied.error());
  const auto& check = *applied;
  // Both lists must be empty: a run that finds only forked keys still has to reach the warnings
  // below.
  if (check.applied.empty() && check.forked.empty()) {
    out("no contact identity rotations pending.");
    co_return Status{};
  }
  for (const auto& a : check.applied) {
    out("🔄 '" + chat::terminal_safe(a.name) + "' rotated their identity → re-pinned to " + a.new_fingerprint);
  }
  if (!check.applied.empty()) {
    out("--- applied " + std::to_string(check.applied.size()) +
        " identity rotation(s); re-verify out-of-band if unsure ---");
  }
  // Forked contacts are not part of the applied count. The name is escaped before the warning is
  // built, as the finished lines are printed unchanged.
  for (const auto& f : check.forked) {
    for (const std::string& line : app::fork_warning_lines(chat::terminal_safe(f.name), f)) out(line);
  }
  co_return Status{};
}

}  // namespace

// Bridges the synchronous handler to the coroutine; a missing operand arrives as an empty address.
Status cmd_rotate(const Context& ctx, const CommandArgs& args) {
  return net::run_to_completion(rotate(ctx, args.at(0)));
}

Status cmd_rotate_check(const Context& ctx, const CommandArgs& args) {
  return net::run_to_completion(rotate_check(ctx, args.at(0)));
}

}  // namespace quorlan::cli
