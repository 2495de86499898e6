/*
 * Turns "host:port" text into connected, listening or accepted TCP sockets on the awaiting
 * coroutine's executor, and reports network failures as Result errors instead of exceptions.
 * Dialling and listening share one resolving step and then try the resolved endpoints in order
 * until one works. Accepting takes a listener the caller already holds.
 */
#include "net/direct.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/address.h"
#include "net/listen.h"

namespace quorlan::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

Error system_error(const boost::system::error_code& ec) { return Error(ec.message()); }

// The passive flag asks the resolver for addresses to bind to instead of addresses to dial.
asio::awaitable<Result<tcp::resolver::results_type>> resolve(const std::string& addr, bool passive) {
  auto hp = split_host_port(addr);
  if (!hp) co_return fail("invalid socket address");
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto flags = passive ? tcp::resolver::passive : tcp::resolver::flags{};
  auto [ec, results] = co_await resolver.async_resolve(hp->host, hp->port, flags, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(system_error(ec));
  if (results.empty()) co_return fail("could not resolve " + addr);
  co_return results;
}

}  // namespace

asio::awaitable<Result<tcp::socket>> connect_to(const std::string& peer_addr) {
  auto endpoints = co_await resolve(peer_addr, false);
  if (!endpoints) co_return fail(endpoints.error());
  tcp::socket socket(co_await asio::this_coro::executor);
  // Tries the endpoints in sequence on this one socket; ec is the last attempt's error if none
  // connects.
  auto [ec, ep] = co_await asio::async_connect(socket, *endpoints, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(system_error(ec));
  co_return std::move(socket);
}

asio::awaitable<Result<tcp::acceptor>> listen_on(const std::string& bind_addr) {
  auto endpoints = co_await resolve(bind_addr, true);
  if (!endpoints) co_return fail(endpoints.error());
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  if (auto ec = listen_at_first(acceptor, *endpoints)) co_return fail(system_error(ec));
  co_return std::move(acceptor);
}

// The acceptor is held by reference, so it must outlive the wait.
asio::awaitable<Result<tcp::socket>> accept_one(tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(system_error(ec));
  co_return std::move(socket);
}

std::optional<std::string> remote_address_text(const tcp::socket& socket) {
  boost::system::error_code ec;
  // The error_code overload keeps a peer that has already gone from raising an exception.
  tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  auto a = ep.address();
  // Brackets keep the port's colon apart from those in the address, as in "[::1]:4000".
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace quorlan::net
