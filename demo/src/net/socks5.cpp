/*
 * Opens a TCP connection to a SOCKS5 proxy, offers it no authentication and asks for a tunnel to a
 * named host, then hands back the same socket once the proxy agrees. connect_via runs the exchange
 * in strict order: it builds the request with connect_request and judges the first four reply
 * bytes with read_reply_header before it reads the rest. Failures come back as a ConnectFailure,
 * which carries a code only when the proxy answered with one; worth_retrying judges that code.
 */
#include "net/socks5.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quorlan::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuth = 0;
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kDomain = 3;

// Leaves the code empty. TorService::connect tries again only when there is a code, so a failure
// made here ends its attempts at once.
std::unexpected<ConnectFailure> proxy_failure(std::string text) {
  return std::unexpected(ConnectFailure{std::nullopt, Error(std::move(text))});
}

}  // namespace

std::optional<Bytes> connect_request(std::string_view host, std::uint16_t port) {
  // The length travels in a single byte, so this bound keeps the cast below from cutting it short.
  if (host.empty() || host.size() > 255) return std::nullopt;
  Bytes r{kVersion, kConnect, 0, kDomain, static_cast<std::uint8_t>(host.size())};
  r.insert(r.end(), host.begin(), host.end());
  // The port goes high byte first: 7431 is 0x1D07, sent as 0x1D and then 0x07.
  r.push_back(static_cast<std::uint8_t>(port >> 8));
  r.push_back(static_cast<std::uint8_t>(port & 0xff));
  return r;
}

std::optional<ReplyHeader> read_reply_header(ByteView h) {
  if (h.size() != 4 || h[0] != kVersion || h[2] != 0) return std::nullopt;
  ReplyHeader r{h[1], h[3], 0};
  switch (h[3]) {
    // Addresses of fixed size need no length byte: 4 bytes for IPv4 or 16 for IPv6, plus 2 for the
    // port, so 6 or 18 to read.
    case 1: r.follow = 4 + 2; break;
    case 3: r.follow = 1; break;  // the length byte; then that many bytes and the port
    case 4: r.follow = 16 + 2; break;
    default: return std::nullopt;
  }
  return r;
}

std::string reply_text(std::uint8_t code) {
  switch (code) {
    case 0x01: return "general SOCKS server failure";
    case 0x02: return "connection not allowed by ruleset";
    case 0x03: return "network unreachable";
    case 0x04: return "host unreachable";
    case 0x05: return "connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "command not supported";
    case 0x08: return "address type not supported";
    case 0xF0: return "onion service descriptor not found";
    case 0xF1: return "onion service descriptor is invalid";
    case 0xF2: return "onion service introduction failed";
    case 0xF3: return "onion service rendezvous failed";
    case 0xF4: return "onion service needs client authorization";
    case 0xF5: return "onion service client authorization is wrong";
    case 0xF6: return "invalid onion address";
    case 0xF7: return "onion service introduction timed out";
    default: return "SOCKS reply " + std::to_string(code);
  }
}

bool worth_retrying(std::uint8_t code) {
  return code == 0x01 || code == 0xF0 || code == 0xF2 || code == 0xF3 || code == 0xF7;
}

asio::awaitable<std::expected<tcp::socket, ConnectFailure>> connect_via(const tcp::endpoint& proxy,
                                                                        const std::string& host, std::uint16_t port) {
  // Built before the socket is opened, so a host out of bounds costs no connection.
  auto request = connect_request(host, port);
  if (!request) co_return proxy_failure("host name too long for SOCKS");
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(proxy, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return proxy_failure("cannot reach Tor's SOCKS port: " + ec.message());

  const std::array<std::uint8_t, 3> greeting{kVersion, 1, kNoAuth};
  auto [e1, n1] = co_await asio::async_write(socket, asio::buffer(greeting), asio::as_tuple(asio::use_awaitable));
  std::array<std::uint8_t, 2> choice{};
  // The read is skipped when the write failed, so e1 holds the error of whichever step went wrong
  // and one check covers both.
  if (!e1)
    std::tie(e1, n1) = co_await asio::async_read(socket, asio::buffer(choice), asio::as_tuple(asio::use_awaitable));
  if (e1) co_return proxy_failure("Tor's SOCKS port failed: " + e1.message());
  if (choice[0] != kVersion || choice[1] != kNoAuth) co_return proxy_failure("Tor's SOCKS port refused the greeting");

  auto [e2, n2] = co_await asio::async_write(socket, asio::buffer(*request), asio::as_tuple(asio::use_awaitable));
  std::array<std::uint8_t, 4> head{};
  if (!e2)
    std::tie(e2, n2) = co_await asio::async_read(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  if (e2) co_return proxy_failure("Tor's SOCKS port failed: " + e2.message());
  auto reply = read_reply_header(ByteView(head.data(), head.size()));
  if (!reply) co_return proxy_failure("malformed SOCKS reply");
  if (reply->code != 0) {
    co_return std::unexpected(ConnectFailure{reply->code, Error(reply_text(reply->code))});
  }
  // The bound address means nothing for an onion service; it is read and dropped.
  std::array<std::uint8_t, 255 + 2> rest{};
  std::size_t follow = reply->follow;
  if (reply->address_type == kDomain) {
    auto [e3, n3] =
        co_await asio::async_read(socket, asio::buffer(rest.data(), 1), asio::as_tuple(asio::use_awaitable));
    if (e3) co_return proxy_failure("Tor's SOCKS port failed: " + e3.message());
    // A length byte of 9 leaves 9 + 2 = 11 bytes to read. The largest, 255 + 2 = 257, exactly
    // fills `rest`.
    follow = std::size_t{rest[0]} + 2;
  }
  // The reply has to be read to its last byte, or the caller would take what is left of it for the
  // first data from the peer.
  auto [e4, n4] =
      co_await asio::async_read(socket, asio::buffer(rest.data(), follow), asio::as_tuple(asio::use_awaitable));
  if (e4) co_return proxy_failure("Tor's SOCKS port failed: " + e4.message());
  co_return std::move(socket);
}

}  // namespace quorlan::net
