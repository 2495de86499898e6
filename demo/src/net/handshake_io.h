// The authenticated handshake over a connected TCP socket: runs the core state machine of one
// role and gives up after a deadline; the caller shows the outcome. Coroutines on
// the socket's executor; the socket is used exclusively for the duration.
#pragma once

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quorlan/handshake.h"
#include "quorlan/identity.h"
#include "quorlan/result.h"

namespace quorlan::net {

// A peer that stays silent must not hold a listener for ever.
inline constexpr std::chrono::seconds kHandshakeDeadline{30};
inline constexpr std::string_view kErrHandshakeTimedOut = "handshake timed out";

// Accepting side: sends Hello, checks AuthReply, sends Confirm.
boost::asio::awaitable<Result<HandshakeOutcome>> respond_handshake(
    boost::asio::ip::tcp::socket& socket, const Identity& own,
    std::chrono::steady_clock::duration deadline = kHandshakeDeadline);

// Connecting side: checks Hello, sends AuthReply, checks Confirm.
boost::asio::awaitable<Result<HandshakeOutcome>> initiate_handshake(
    boost::asio::ip::tcp::socket& socket, const Identity& own,
    std::chrono::steady_clock::duration deadline = kHandshakeDeadline);

}  // namespace quorlan::net
