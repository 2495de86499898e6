// Tor's control protocol on one control-port connection: line-based replies ("250-…", "250+…"
// with a data block, "250 OK"), asynchronous events ("650 …") kept apart from command replies,
// authentication (none, or the cookie file Tor names in PROTOCOLINFO), and the readers of the few
// values the program asks for. The readers are pure.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quorlan/result.h"

namespace quorlan::net {

// One reply: its status code and the text of each line after the code and its separator (the
// lines of a data block follow the line that opened it).
struct ControlReply {
  unsigned status = 0;
  std::vector<std::string> lines;
  bool ok() const { return status == 250; }
};

// The value of "key=value" in the reply's lines, unquoted when it is a quoted string.
std::optional<std::string> reply_value(const ControlReply& reply, std::string_view key);
// The value of KEY=value or KEY="quoted value" among space-separated words of `line`.
std::optional<std::string> line_field(std::string_view line, std::string_view key);
// A control-protocol quoted string's content (backslash escapes undone); nullopt when malformed.
std::optional<std::string> unquote(std::string_view quoted);

// The first TCP listener ("host:port") in a GETINFO net/listeners/socks value.
std::optional<std::string> first_tcp_listener(std::string_view listeners);

// "NOTICE BOOTSTRAP PROGRESS=45 TAG=… SUMMARY="…"": the percentage and the summary.
struct Bootstrap {
  unsigned percent = 0;
  std::string summary;
};
std::optional<Bootstrap> read_bootstrap_phase(std::string_view phase);

class ControlConnection {
 public:
  explicit ControlConnection(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  // Connects to a control port at `address` ("host:port", resolved here: it is local).
  static boost::asio::awaitable<Result<ControlConnection>> open(const std::string& address);

  // PROTOCOLINFO, then AUTHENTICATE with no secret or with the cookie file's contents.
  boost::asio::awaitable<Status> authenticate();

  // Sends one command line and returns its reply; events that arrive meanwhile are queued.
  boost::asio::awaitable<Result<ControlReply>> command(std::string_view line);

  // The next asynchronous event line (the text after "650 " or "650-").
  boost::asio::awaitable<Result<std::string>> next_event();

  void close();

 private:
  boost::asio::awaitable<Result<std::string>> read_line();
  boost::asio::awaitable<Result<ControlReply>> read_reply();

  boost::asio::ip::tcp::socket socket_;
  std::string buffer_;
  std::deque<std::string> events_;
};

}  // namespace quorlan::net
