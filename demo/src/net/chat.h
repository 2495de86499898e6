// The interactive chat engine shared by the console and the graphical bridge: a sending side
// (console input or a queue of lines) and a receiving task over one TCP connection, sharing the
// SessionRatchet and the contact's MessageLog behind one lock each. Both run on a strand of the
// caller's executor, so the caller may use a multi-threaded runtime.
#pragma once

#include <limits>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quorlan/ratchet.h"
#include "quorlan/result.h"

namespace quorlan::net {

struct ChatSession {
  boost::asio::ip::tcp::socket connection;
  SessionRatchet ratchet;
  std::optional<std::string> contact;  // names the history; none: nothing is recorded
  bool initiator = false;
  std::optional<std::string> first_message;  // console only
};

// Lines to send (GUI -> chat) and display events (chat -> GUI), thread-safe. Create them with
// kUnboundedQueue as capacity so that neither side ever waits for the other.
using ChatQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
inline constexpr std::size_t kUnboundedQueue = std::numeric_limits<std::size_t>::max();

// Console front end: standard input in, standard output out. Ends normally at the end of input
// or when the peer goes away; with an error when input fails or a text cannot be sent.
boost::asio::awaitable<Status> run_console_chat(ChatSession session);

// Bridge front end: each string taken from `lines` is sent as a text; received texts and the
// system lines go to `events` as "peer\n{}" / "sys\n[...]". Ends normally when `lines` is closed,
// with an error when a send fails. On return `lines` is closed; `events` is left to the caller.
boost::asio::awaitable<Status> run_bridge_chat(ChatSession session, ChatQueue& lines, ChatQueue& events);

}  // namespace quorlan::net
