// The directory commands: dir-publish (publish the own addresses to every contact with a root),
// dir-lookup (show a contact's current record) and dial (look a contact up, then connect to its
// direct address and chat, provided the contact's pinned key answers there).
#include <optional>
#include <boost/asio/awaitable.hpp>

#include "app/direct_chat.h"
#include "app/directory.h"
#include "chat/event_text.h"
#include "cli/commands.h"
#include "net/direct.h"
#include "net/run_to_completion.h"
#include "net/tor.h"
#include "platform/console.h"

namespace quorlan::cli {
namespace {

namespace asio = boost::asio;
using platform::out;
using Outcome = app::DirectoryLookup::Outcome;

// Prints the line of a negative outcome; false for a found record.
bool show_miss(Outcome outcome, const std::string& name) {
  const std::string shown = chat::terminal_safe(name);
  switch (outcome) {
    case Outcome::NoSuchContact:
      out("no pinned contact named '" + shown + "' (run 'contacts' to list them).");
      return true;
    case Outcome::NoPairwiseRoot:
      out("no pairwise root for '" + shown + "' yet — connect to them once (handshake) before resolving.");
      return true;
    case Outcome::NoCurrentRecord:
      out("(no current directory record for '" + shown + "' — have they published one?)");
      return true;
    case Outcome::Found: break;
  }
  return false;
}

// The indent is passed in so that a current record (three spaces) and a stale one (five spaces)
// share this listing. Any kind other than Onion is printed as a direct address with the IP notice.
void show_addresses(const DirectoryRecord& record, const std::string& indent) {
  for (const DirectoryAddress& a : record.addresses) {
    if (a.kind == AddressKind::Onion) {
      out(indent + "onion:  " + chat::terminal_safe(a.text));
    } else {
      out(indent + "direct: " + chat::terminal_safe(a.text) + "  (calls — reveals IP to you)");
    }
  }
}

// Both times are in seconds. With now = 10000 and issued = 2500 the difference is 7500 s, which is
// 125 minutes and prints as "issued 2 h 5 min ago".
std::string age_text(std::uint64_t now, std::uint64_t issued) {
  // Must come before the subtraction: the values are unsigned, so a record issued ahead of the
  // local clock would wrap around to an enormous age.
  if (issued > now) return "issued in the future";
  const std::uint64_t minutes = (now - issued) / 60;
  return "issued " + std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min ago";
}

// Records found under an hour they were not issued in: shown, never used.
void show_stale(const app::DirectoryLookup& found, std::uint64_t now) {
  for (const DirectoryRecord& record : found.stale) {
    out("   stale record (" + age_text(now, record.issued) +
        ", not issued in the hour it was found under — not used to reach them):");
    show_addresses(record, "     ");
  }
}

asio::awaitable<Status> publish(const Context& ctx, std::string relay_addr, std::string onion,
                                std::optional<std::string> direct) {
  auto relay = relay_client(ctx.config, std::move(relay_addr));
  const unsigned difficulty = relay.settings().difficulty;
  if (difficulty > 15) out("computing proof of work (" + std::to_string(difficulty) + " bits per contact)…");
  auto published = co_await app::dir_publish(
      ctx.profile, relay, std::move(onion), std::move(direct),
      [](const std::string& name) { out("  ✓ published to '" + chat::terminal_safe(name) + "'"); });
  if (!published) co_return fail(published.error());
  if (published->published.empty()) {
    out("no contacts with an established pairwise root yet — connect to someone once, then re-run.");
    co_return Status{};
  }
  std::string skipped;
  if (published->skipped != 0) skipped = " (" + std::to_string(published->skipped) + " skipped: no root yet)";
  out("✓ published your address to " + std::to_string(published->published.size()) + " contact(s)" + skipped +
      " — they can now find you by identity.");
  co_return Status{};
}

// The coroutine itself returns just a Status, the type the commands here hand to net::run_command,
// so the lookup travels through the result reference. It is assigned on success alone; on failure
// it stays as the caller passed it.
asio::awaitable<Status> lookup_into(const Context& ctx, std::string relay_addr, std::string name,
                                    std::optional<app::DirectoryLookup>& result) {
  auto relay = relay_client(ctx.config, std::move(relay_addr));
  auto found = co_await app::lookup_directory(ctx.profile, relay, std::move(name));
  if (!found) co_return fail(found.error());
  result = std::move(*found);
  co_return Status{};
}

Result<app::DirectoryLookup> lookup(const Context& ctx, const std::string& relay_addr, const std::string& name) {
  std::optional<app::DirectoryLookup> result;
  if (auto st = net::run_to_completion(lookup_into(ctx, relay_addr, name, result)); !st) return fail(st.error());
  return std::move(*result);
}

// Same contract as lookup_into: result is filled exactly when the returned status is success, and
// cmd_dial dereferences it on that basis.
asio::awaitable<Status> plan_into(const Context& ctx, std::string relay_addr, std::string name,
                                  std::optional<app::DialPlan>& result) {
  auto relay = relay_client(ctx.config, std::move(relay_addr));
  auto found = co_await app::plan_dial(ctx.profile, relay, std::move(name));
  if (!found) co_return fail(found.error());
  result = std::move(*found);
  co_return Status{};
}

}  // namespace

Status cmd_dir_publish(const Context& ctx, const CommandArgs& args) {
  std::optional<std::string> direct;
  if (args.has(2)) direct = args.at(2);
  return net::run_to_completion(publish(ctx, args.at(0), args.at(1), direct));
}

Status cmd_dir_lookup(const Context& ctx, const CommandArgs& args) {
  const std::string& name = args.at(1);
  auto found = lookup(ctx, args.at(0), name);
  if (!found) return fail(found.error());
  // A miss still lists stale records, so the user can see that the contact published something
  // even though none of it counts as current. The command succeeds either way.
  if (show_miss(found->outcome, name)) {
    show_stale(*found, ctx.profile.clock().now_seconds());
    return {};
  }
  const DirectoryRecord& record = found->record;
  out("📇 '" + chat::terminal_safe(name) + "' (" + fingerprint(record.identity) + ") — current address(es):");
  show_addresses(record, "   ");
  show_stale(*found, ctx.profile.clock().now_seconds());
  return {};
}

Status cmd_dial(const Context& ctx, const CommandArgs& args) {
  const std::string& name = args.at(1);
  std::optional<app::DialPlan> plan;
  if (auto st = net::run_to_completion(plan_into(ctx, args.at(0), name, plan)); !st) return st;
  if (show_miss(plan->outcome, name)) return {};
  const std::string shown = chat::terminal_safe(name);
#if QUORLAN_WITH_TOR
  // An onion address is preferred whenever the Tor transport can be used: it hides both sides'
  // addresses, and strict mode allows it.
  if (plan->onion && !net::parse_onion_address(*plan->onion)) {
    out("'" + shown + "' publishes an onion address (" + chat::terminal_safe(*plan->onion) +
        ") that is not a valid onion address — not dialled there.");
  } else if (plan->onion && tor_usable(ctx)) {
    out("dialing '" + shown + "' by identity over Tor → " + chat::terminal_safe(*plan->onion));
    return dial_over_tor(ctx, name, *plan->onion);
  } else if (plan->onion) {
    out("'" + shown + "' publishes an onion address (" + chat::terminal_safe(*plan->onion) +
        "), but Tor is not available here (not installed, or turned off with QUORLAN_TOR=0) — install "
        "Debian's tor package to dial it there.");
  }
#else
  if (plan->onion) {
    out("'" + shown + "' publishes an onion address (" + chat::terminal_safe(*plan->onion) +
        "), but this build has no Tor support — rebuild with -DQUORLAN_WITH_TOR=ON to dial it there.");
  }
#endif
  if (plan->direct) {
    out("dialing '" + shown + "' by identity over a direct connection → " + chat::terminal_safe(*plan->direct));
    return dial_and_chat(ctx, name, *plan->direct);
  }
  if (!plan->onion) out("'" + shown + "' has no usable address in their record.");
  return {};
}

}  // namespace quorlan::cli
