// A SOCKS5 client for reaching onion services through Tor's SOCKS port: no authentication, the
// CONNECT command with the host as a domain name, so that Tor resolves it (never the local
// resolver). The pure message builders and reply readers are separate from the socket steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quorlan/bytes.h"
#include "quorlan/result.h"

namespace quorlan::net {

// The CONNECT request for `host` (1 to 255 bytes) and `port`; nullopt for a host out of bounds.
std::optional<Bytes> connect_request(std::string_view host, std::uint16_t port);

// The reply code of a SOCKS5 reply header (version 5, code, reserved, address type), and how many
// address and port bytes follow it; nullopt when the header is malformed. For a domain-name
// address the count depends on its length byte, which the caller reads first (`follow` is then 1).
struct ReplyHeader {
  std::uint8_t code = 0;
  std::uint8_t address_type = 0;
  std::size_t follow = 0;  // bytes still to read: the address (or its length byte) and the port
};
std::optional<ReplyHeader> read_reply_header(ByteView header4);

// The text of a reply code, with Tor's extended onion-service codes.
std::string reply_text(std::uint8_t code);

// True for the codes after which a new attempt may succeed: a general failure, and the onion
// service's descriptor, introduction and rendezvous failures, which happen right after a service
// is published or while its descriptor is still spreading.
bool worth_retrying(std::uint8_t code);

struct ConnectFailure {
  std::optional<std::uint8_t> code;  // the proxy's reply code; none when the proxy itself failed
  Error error;
};

// One attempt: opens a connection to the proxy and asks it for host:port. The socket is ready for
// the chat when the result is a value.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, ConnectFailure>> connect_via(
    const boost::asio::ip::tcp::endpoint& proxy, const std::string& host, std::uint16_t port);

}  // namespace quorlan::net
