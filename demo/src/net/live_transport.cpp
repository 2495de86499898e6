/*
 * Finds the local address that faces the relay, listens on it, and returns the listener with the
 * address text to publish. DirectTransport::open runs these steps in order: the routing probe
 * yields the IP, listen_on_kept_port tries the kept port and then any port, and the port really
 * bound goes into the result. A failure in either step ends the opening with an error that names
 * the relay or the address.
 */
#include "net/live_transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/address.h"
#include "net/listen.h"

namespace quorlan::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

std::string endpoint_text(const asio::ip::address& a, std::uint16_t port) {
  return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(port) : a.to_string() + ":" + std::to_string(port);
}

// The local address the system would send from to reach `relay`: a UDP "connect" picks the route
// without sending anything.
asio::awaitable<Result<asio::ip::address>> address_toward(const std::string& relay) {
  // Gives every failure here the same wording, with the relay and the reason filled in.
  auto cannot = [&](const std::string& why) {
    return fail(Error("cannot find the network that reaches the relay " + relay + ": " + why));
  };
  auto hp = split_host_port(relay);
  if (!hp) co_return cannot("not host:port");
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, found] = co_await resolver.async_resolve(hp->host, hp->port, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return cannot(ec.message());
  // An address whose probe cannot be opened, connected or read back is skipped, so a host with no
  // IPv6 route can still be reached over its IPv4 address.
  for (const auto& entry : found) {
    udp::socket probe(resolver.get_executor());
    boost::system::error_code e;
    probe.open(entry.endpoint().protocol(), e);
    if (e) continue;
    probe.connect(entry.endpoint(), e);
    if (e) continue;
    auto local = probe.local_endpoint(e);
    if (!e) co_return local.address();
  }
  co_return cannot("no route");
}

class DirectTransport final : public LiveTransport {
 public:
  asio::awaitable<Result<LiveEndpoint>> open(asio::any_io_executor executor, std::uint16_t port,
                                             std::string relay) override {
    auto ip = co_await address_toward(relay);
    if (!ip) co_return fail(ip.error());
    auto listening = listen_on_kept_port(executor, *ip, port);
    if (!listening) co_return fail(listening.error());
    tcp::acceptor acceptor = std::move(*listening);
    // The port is read back because it may differ from the one asked for: with 0, or when the kept
    // port is taken, the system picks it. Publishing the requested number would then send contacts
    // to the wrong port.
    const std::uint16_t bound = acceptor.local_endpoint().port();
    std::string shown = endpoint_text(*ip, bound);
    LiveEndpoint out{std::move(acceptor), bound, {{AddressKind::Direct, shown}}, shown};
    co_return out;
  }
};

}  // namespace

Result<tcp::acceptor> listen_on_kept_port(asio::any_io_executor executor, const asio::ip::address& ip,
                                          std::uint16_t port) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec = listen_at(acceptor, tcp::endpoint(ip, port));
  // The kept port is taken (by another program since): any port, published afresh.
  if (ec && port != 0) ec = listen_at(acceptor, tcp::endpoint(ip, 0));
  if (ec) return fail(Error("cannot listen on " + endpoint_text(ip, port) + ": " + ec.message()));
  return acceptor;
}

std::unique_ptr<LiveTransport> direct_live_transport() { return std::make_unique<DirectTransport>(); }

}  // namespace quorlan::net
