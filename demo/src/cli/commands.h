// The command handlers of quorlan-demo, one per command word. Each takes the run's context (the
// configuration and the profile handle built once by the entry point) and its operands by
// position, and returns success or an error for the entry point to print.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/config.h"
#include "cli/desktop_instance.h"
#include "net/relay_client.h"
#include "net/tor.h"
#include "quorlan/result.h"
#include "store/profile.h"

namespace quorlan::api {
class GuiServer;
}

namespace quorlan::cli {

struct CommandArgs {
  std::vector<std::string> operands;  // the words after the command word
  bool force_no_pcs = false;          // "--force-no-pcs" appeared anywhere on the command line

  // The operand at `i`, or "" when absent.
  const std::string& at(std::size_t i) const {
    static const std::string kEmpty;
    return i < operands.size() ? operands[i] : kEmpty;
  }
  bool has(std::size_t i) const { return i < operands.size(); }
};

// The desktop window around the `gui` command's server, handed in by the entry point (the
// commands themselves link no window system): `run` serves the page in the window until it ends,
// `show_running` brings another launch's window to the front.
struct DesktopShell {
  Status (*run)(api::GuiServer& server, const std::string& profile_name, const InstanceFile& instance) = nullptr;
  Status (*show_running)(const InstanceRecord& running, const InstanceFile& instance) = nullptr;
};

struct Context {
  const Config& config;
  store::Profile& profile;
  DesktopShell desktop{};
};

using Handler = Status (*)(const Context&, const CommandArgs&);

// Strict mode (Config::strict) refuses the direct transports: prints the two refusal lines and
// exits with status 3.
void strict_mode_check(const Config& config, std::string_view transport);

// The relay settings of the configuration; prints the relay key warning on standard error when
// the configured key has the wrong length.
net::RelaySettings relay_settings(const Config& config);
net::RelayClient relay_client(const Config& config, std::string address);

// Direct connection commands
Status cmd_listen(const Context& ctx, const CommandArgs& args);
Status cmd_connect(const Context& ctx, const CommandArgs& args);
// Strict-mode check, identity, connect, handshake, pin, console chat; the chat belongs to the
// contact already holding the peer's key, else to `peer_addr` as given. The history is kept in the
// context's profile. An empty or absent message sends nothing first.
Status connect_and_chat(const Context& ctx, const std::string& peer_addr, const std::optional<std::string>& message);
// The end of dial: connects to the contact's address and chats only when its pinned key answers.
Status dial_and_chat(const Context& ctx, const std::string& contact, const std::string& peer_addr);

// The Tor transport (in a build with it): tor-listen publishes the profile's onion service and
// serves peers as listen does; tor-connect chats with an onion address as connect does.
Status cmd_tor_listen(const Context& ctx, const CommandArgs& args);
Status cmd_tor_connect(const Context& ctx, const CommandArgs& args);
// The end of dial over Tor: reaches the contact's onion address and chats only when its pinned
// key answers.
Status dial_over_tor(const Context& ctx, const std::string& contact, const std::string& onion);
// The Tor transport's settings from the configuration (QUORLAN_TOR_CONTROL, the lines of the
// QUORLAN_TOR_TORRC file) and the profile's tor data folder.
Result<net::TorSettings> tor_settings(const Context& ctx);
// Whether the Tor transport can be tried here: a control port is configured or tor is installed.
bool tor_usable(const Context& ctx);

// Profile commands
Status cmd_whoami(const Context& ctx, const CommandArgs& args);
Status cmd_contacts(const Context& ctx, const CommandArgs& args);
Status cmd_history(const Context& ctx, const CommandArgs& args);
Status cmd_verify(const Context& ctx, const CommandArgs& args);
Status cmd_remove(const Context& ctx, const CommandArgs& args);

// Relay and passphrase mailbox commands
Status cmd_relay(const Context& ctx, const CommandArgs& args);
Status cmd_send(const Context& ctx, const CommandArgs& args);
Status cmd_recv(const Context& ctx, const CommandArgs& args);

// Offline messages
Status cmd_offline_send(const Context& ctx, const CommandArgs& args);
Status cmd_offline_poll(const Context& ctx, const CommandArgs& args);

// Invites
Status cmd_invite_create(const Context& ctx, const CommandArgs& args);
Status cmd_invite_request(const Context& ctx, const CommandArgs& args);
Status cmd_invite_accept(const Context& ctx, const CommandArgs& args);

// Directory of addresses
Status cmd_dir_publish(const Context& ctx, const CommandArgs& args);
Status cmd_dir_lookup(const Context& ctx, const CommandArgs& args);
// Looks the contact up, then connects to its direct address as connect does.
Status cmd_dial(const Context& ctx, const CommandArgs& args);

// Identity rotation
Status cmd_rotate(const Context& ctx, const CommandArgs& args);
Status cmd_rotate_check(const Context& ctx, const CommandArgs& args);

// Graphical interface
Status cmd_gui(const Context& ctx, const CommandArgs& args);

}  // namespace quorlan::cli
