// The passphrase mailbox as operations: send seals a text under the passphrase and deposits it at
// this hour's location; receive pulls this hour's and the previous hour's locations and opens
// what it finds. Blocking (each runs the relay calls on its own runtime); nothing is printed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "net/relay_client.h"
#include "platform/clock.h"
#include "quorlan/result.h"

namespace quorlan::app {

// The first 4 bytes of the token the message was deposited under, in hex (for display). The hour
// is read from `clock`.
Result<std::string> mailbox_send(const net::RelayClient& relay, const std::string& passphrase, const std::string& text,
                                 const platform::Clock& clock = platform::system_clock());

struct MailboxReceived {
  // In pull order; nullopt for a blob that did not open (a wrong passphrase, most likely).
  std::vector<std::optional<std::string>> messages;
  // The error of a pull that failed. What arrived before it was burned on the relay already, so
  // it is in `messages` all the same.
  Status status;
};
MailboxReceived mailbox_receive(const net::RelayClient& relay, const std::string& passphrase,
                                const platform::Clock& clock = platform::system_clock());

}  // namespace quorlan::app
