// Direct TCP chats: the listener's accept loop and the connecting side, each on its own
// single-threaded runtime. connect_and_chat is also the last step of dialling a contact.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quorlan/result.h"

namespace quorlan::net {

// " — direct (fast, NOT anonymous)": shown in the handshake banner of direct chats.
inline constexpr std::string_view kDirectTransportNote = " — direct (fast, NOT anonymous)";

// Strict-mode check, identity, connect, handshake, pin under `peer_addr` as given, console chat.
// An empty or absent message sends nothing first.
Status connect_and_chat(const std::string& peer_addr, const std::optional<std::string>& message);

// Strict-mode check, identity, bind, then one peer after another until accepting fails.
Status listen_forever(const std::string& bind_addr);

}  // namespace quorlan::net
