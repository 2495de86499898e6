// The command handlers of quorlan-demo, one per command word. Each takes its operands by
// position and returns success or an error for the entry point to print.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quorlan/result.h"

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

// Strict mode: QUORLAN_STRICT set to anything but "" or "0" refuses the direct transports.
// Prints the two refusal lines and exits with status 3.
void strict_mode_check(std::string_view transport);

// Direct connection commands
Status cmd_listen(const CommandArgs& args);
Status cmd_connect(const CommandArgs& args);
// Strict-mode check, identity, connect, handshake, pin under `peer_addr` as given, console chat.
// An empty or absent message sends nothing first. Also the last step of dialling a contact.
Status connect_and_chat(const std::string& peer_addr, const std::optional<std::string>& message);

// Profile commands
Status cmd_whoami(const CommandArgs& args);
Status cmd_contacts(const CommandArgs& args);
Status cmd_history(const CommandArgs& args);
Status cmd_verify(const CommandArgs& args);
Status cmd_remove(const CommandArgs& args);

// Relay and passphrase mailbox commands
Status cmd_relay(const CommandArgs& args);
Status cmd_send(const CommandArgs& args);
Status cmd_recv(const CommandArgs& args);

// Offline messages
Status cmd_offline_send(const CommandArgs& args);
Status cmd_offline_poll(const CommandArgs& args);

}  // namespace quorlan::cli
