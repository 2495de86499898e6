/*
 * Looks up a command word in a constant table, checks the operand count, then hands the handler a
 * Context and its arguments. Usage mistakes are caught before the environment is read or a profile
 * is constructed. A handler reports failure through its Status, which becomes one error line and
 * exit status 1, while strict_mode_check and cmd_no_tor end the process themselves.
 */
#include "cli/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cli/commands.h"
#include "cli/usage.h"
#include "platform/console.h"

namespace quorlan::cli {
namespace {

struct Command {
  std::string_view word;
  std::size_t required;  // operands that must be present
  Handler run;
};

#if !QUORLAN_WITH_TOR
Status cmd_no_tor(const Context&, const CommandArgs&);
// Keeps both Tor words in the table of a build without Tor, so they lead to an explanation instead
// of the usage text.
#define cmd_tor_listen cmd_no_tor
#define cmd_tor_connect cmd_no_tor
#endif

constexpr Command kCommands[] = {
    {"tor-listen", 0, cmd_tor_listen},
    {"tor-connect", 1, cmd_tor_connect},
    {"listen", 1, cmd_listen},
    {"connect", 1, cmd_connect},
    {"whoami", 0, cmd_whoami},
    {"contacts", 0, cmd_contacts},
    {"history", 1, cmd_history},
    {"verify", 1, cmd_verify},
    {"remove", 1, cmd_remove},
    {"relay", 1, cmd_relay},
    {"send", 3, cmd_send},
    {"recv", 2, cmd_recv},
    {"offline-send", 3, cmd_offline_send},
    {"offline-poll", 1, cmd_offline_poll},
    {"invite-create", 0, cmd_invite_create},
    {"invite-request", 3, cmd_invite_request},
    {"invite-accept", 1, cmd_invite_accept},
    {"dir-publish", 2, cmd_dir_publish},
    {"dir-lookup", 2, cmd_dir_lookup},
    {"dial", 2, cmd_dial},
    {"rotate", 1, cmd_rotate},
    {"rotate-check", 1, cmd_rotate_check},
    {"gui", 0, cmd_gui},
};

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitStrict = 3;

int usage_error() {
  platform::err(kUsage);
  return kExitUsage;
}

#if !QUORLAN_WITH_TOR
// Exits here instead of returning an error, since run() would turn a failed Status into 1 and not
// the usage status 2.
Status cmd_no_tor(const Context&, const CommandArgs&) {
  platform::err("This build has no Tor support.");
  platform::err("Rebuild with the Tor transport enabled: cmake -B build -DQUORLAN_WITH_TOR=ON && cmake --build build");
  std::exit(kExitUsage);
}
#endif

}  // namespace

// Returns only when strict mode is off, so a caller must ask before it opens the transport.
// std::exit does not unwind the stack: destructors of the callers' local objects do not run.
void strict_mode_check(const Config& config, std::string_view transport) {
  if (!config.strict) return;
  platform::err("QUORLAN_STRICT is set: refusing the non-anonymous '" + std::string(transport) +
                "' transport (fail-closed).");
  platform::err("Use the anonymous Tor path instead: tor-listen / tor-connect.");
  std::exit(kExitStrict);
}

net::RelaySettings relay_settings(const Config& config) {
  if (config.relay_key.warn_length) platform::err(kRelayKeyWarning);
  net::RelaySettings s;
  // The configuration is const and keeps its key; each settings object gets a copy of its own.
  s.key = copy_secret(config.relay_key.key);
  s.difficulty = config.relay_pow;
  return s;
}

net::RelayClient relay_client(const Config& config, std::string address) {
  return net::RelayClient(std::move(address), relay_settings(config));
}

int run(const std::vector<std::string>& words, const DesktopShell& desktop) {
  // Without a command word the program is the desktop application on its default address.
  const std::string word = words.size() < 2 ? std::string("gui") : words[1];
  const Command* cmd = nullptr;
  for (const auto& c : kCommands) {
    if (c.word == word) cmd = &c;
  }
  if (cmd == nullptr) return usage_error();

  CommandArgs args;
  if (words.size() > 2) args.operands.assign(words.begin() + 2, words.end());
  for (const auto& w : words) {
    if (w == "--force-no-pcs") args.force_no_pcs = true;
  }
  // A lower bound only: "send" with two operands gets the usage text, with four it runs and
  // receives all four.
  if (args.operands.size() < cmd->required) return usage_error();

  const Config config = Config::from_environment();
  store::Profile profile(config.profile);
  // Set before the handler runs, so that profile warnings raised during the command are shown.
  profile.set_warning_sink([](std::string_view line) { platform::err(line); });
  Status st = cmd->run(Context{config, profile, desktop}, args);
  if (!st) {
    platform::err("error: " + st.error().full());
    return kExitError;
  }
  return 0;
}

}  // namespace quorlan::cli
