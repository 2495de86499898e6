// The offline commands: offline-send deposits one store-and-forward message for a pinned contact;
// offline-poll delivers what every contact left, flushes outboxes and replenishes prekeys.
#include "app/offline.h"
#include "app/onboarding.h"
#include "chat/event_text.h"
#include "cli/commands.h"
#include "net/relay_client.h"
#include "net/run_to_completion.h"
#include "platform/console.h"

#include <charconv>
#include <chrono>
#include <thread>

namespace quorlan::cli {
namespace {

// "--watch <seconds>" after the relay: how long to wait for a message; nullopt without the flag.
Result<std::optional<std::uint64_t>> watch_seconds(const CommandArgs& args) {
  if (args.at(1) != "--watch") return std::optional<std::uint64_t>{};
  const std::string& text = args.at(2);
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds > 86400)
    return fail(Error("--watch needs a number of seconds (0 to 86400)"));
  return std::optional<std::uint64_t>(seconds);
}

// With --watch: no message yet, so wait until the relay names one of the inboxes (or, with a
// relay that has no watch, poll every 8 s) for at most `seconds`; then pull what arrived.
Result<app::PollOutcome> wait_for_messages(const Context& ctx, const net::RelayClient& relay, std::uint64_t seconds) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + std::chrono::seconds(seconds);
  bool watching = true;
  for (;;) {
    const auto now = clock::now();
    if (now >= until) return app::PollOutcome{};
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(until - now).count() + 1;
    if (watching) {
      auto tokens = app::inbox_tokens(ctx.profile);
      if (!tokens) return fail(tokens.error());
      if (tokens->empty()) return app::PollOutcome{};
      if (tokens->size() > relay::kMaxWatchTokens) tokens->resize(relay::kMaxWatchTokens);
      // Renewed at least at each hour boundary, when the inboxes move on.
      const std::uint64_t to_hour = 3600 - ctx.profile.clock().now_seconds() % 3600;
      const auto wait = static_cast<std::uint32_t>(
          std::min<std::uint64_t>({static_cast<std::uint64_t>(left), relay::kMaxWatchSeconds, to_hour}));
      auto watched = relay.watch_blocking(*tokens, wait);
      if (!watched) return fail(watched.error());
      if (watched->unknown) {
        watching = false;
        continue;
      }
      if (watched->tokens.empty()) continue;
      auto polled = net::run_to_completion(app::offline_poll_tokens(ctx.profile, relay, std::move(watched->tokens)));
      if (!polled || !polled->messages.empty()) return polled;
      continue;
    }
    std::this_thread::sleep_for(std::min<clock::duration>(std::chrono::seconds(8), until - now));
    auto polled = net::run_to_completion(app::offline_poll(ctx.profile, relay));
    if (!polled || !polled->messages.empty()) return polled;
  }
}

}  // namespace

Status cmd_offline_send(const Context& ctx, const CommandArgs& args) {
  const std::string& name = args.at(1);
  auto relay = relay_client(ctx.config, args.at(0));
  auto sent = net::run_to_completion(app::offline_send(ctx.profile, relay, name, args.at(2), args.force_no_pcs));
  if (!sent) {
    if (sent.error().is(ErrorKind::NoPrekey)) {
      return fail("no one-time prekey available for '" + name +
                  "' — post-compromise security cannot be guaranteed. Ask them to come online, or re-run with "
                  "--force-no-pcs.");
    }
    return fail(sent.error());
  }
  if (sent->held) {
    platform::out("⏳ kept for '" + name +
                  "' until they accept your friend request (sent by the first offline-poll after that).");
    return {};
  }
  platform::out("✓ " + std::to_string(sent->deposited) + " message(s) deposited for '" + name +
                "' (delivered when they next poll).");
  return {};
}

Status cmd_offline_poll(const Context& ctx, const CommandArgs& args) {
  auto watch = watch_seconds(args);
  if (!watch) return fail(watch.error());
  auto relay = relay_client(ctx.config, args.at(0));
  // Acceptances of this profile's friend requests first: messages held for them go out now.
  if (auto settled = net::run_to_completion(app::settle_acceptances(ctx.profile, relay))) {
    for (const auto& name : settled->accepted) {
      platform::out("✓ '" + chat::terminal_safe(name) + "' accepted your friend request.");
    }
  }
  auto polled = net::run_to_completion(app::offline_poll(ctx.profile, relay));
  if (!polled) return fail(polled.error());
  if (*watch && polled->messages.empty() && polled->saved) {
    polled = wait_for_messages(ctx, relay, **watch);
    if (!polled) return fail(polled.error());
  }
  const auto& messages = polled->messages;
  for (const auto& m : messages) {
    platform::out("[" + chat::terminal_safe(m.contact) + "] " + chat::terminal_safe_line_end(m.text));
  }
  if (!polled->saved) return polled->saved;
  if (messages.empty()) {
    platform::out("no new messages.");
  } else {
    platform::out("✓ " + std::to_string(messages.size()) + " new message(s).");
  }
  return {};
}

}  // namespace quorlan::cli
