// The bridge front end of the chat engine, for a graphical page behind a WebSocket: lines to
// send come from one queue, display events go to another as "peer\n{}" / "sys\n[...]" strings.
#pragma once

#include <limits>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "chat/engine.h"
#include "quorlan/result.h"

namespace quorlan::chat {

// Lines to send (page -> chat) and display events (chat -> page), thread-safe. Create them with
// kUnboundedQueue as capacity so that neither side ever waits for the other.
using ChatQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
inline constexpr std::size_t kUnboundedQueue = std::numeric_limits<std::size_t>::max();

// Every line taken from `lines` is answered on `events`, in order, with kLineSent once it has
// been handed to the connection or kLineNotSent when it was not (an empty line, one before the
// chat can send, one after the peer has gone or whose send failed), so that a page knows which
// of its lines still need another way. The peer sees nothing of these. When the chat ends, a
// page may see its socket close before the last answer: a line not answered was not sent.
inline constexpr std::string_view kLineSent = "sent\n";
inline constexpr std::string_view kLineNotSent = "unsent\n";

// Files, both ways. A line or event that begins with kFileMark (a byte that valid UTF-8, and so
// no text frame of a page, ever holds) carries a whole file: after the mark, a file header record
// (0x01, name length, name, size, as the peer's wire has it) and then the file's bytes.
//  - A file line is sent to the peer as a file (header, 8192-byte chunks, end) and answered like
//    a text line; one whose size does not match its bytes, or above the received-file limit, is
//    not sent. Nothing of it is recorded in the history.
//  - Received files go to the session's received folder; the page is told with the events
//    "file\n{size}\n{name}" (a file is coming), then either one file event with the kept file or
//    "nofile\n{why}\n{name}", why being "too large", "incomplete" or "not saved".
inline constexpr char kFileMark = '\xff';

// Each string taken from `lines` is sent as a text (empty ones, and any before the chat can
// send, are dropped); received texts go to `events` unescaped as "peer\n{}", and the two system
// lines as "sys\n[undecryptable message dropped]" / "sys\n[peer disconnected]". Received-file
// lines are also printed on standard output. Ends normally when `lines` is closed or a line is taken
// after the peer has gone, with an error when a send fails. On return `lines` is closed; `events` is left to the
// caller.
boost::asio::awaitable<Status> run_bridge_chat(ChatSession session, ChatQueue& lines, ChatQueue& events);

}  // namespace quorlan::chat
