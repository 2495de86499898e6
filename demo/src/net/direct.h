// Direct TCP connections for live chats: resolving "host:port", dialling, binding a listener
// and accepting. Prints nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quorlan/result.h"

namespace quorlan::net {

// " — direct (fast, NOT anonymous)": shown in the handshake banner of direct chats.
inline constexpr std::string_view kDirectTransportNote = " — direct (fast, NOT anonymous)";

// A TCP connection to the first resolved address of `peer_addr` that accepts.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_to(const std::string& peer_addr);

// A listener bound to the first resolved address of `bind_addr` that accepts the bind.
boost::asio::awaitable<Result<boost::asio::ip::tcp::acceptor>> listen_on(const std::string& bind_addr);

// The next connection on `acceptor`.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> accept_one(boost::asio::ip::tcp::acceptor& acceptor);

// "a.b.c.d:port" or "[v6]:port" of the connection's peer; none when the system cannot tell.
std::optional<std::string> remote_address_text(const boost::asio::ip::tcp::socket& socket);

}  // namespace quorlan::net
