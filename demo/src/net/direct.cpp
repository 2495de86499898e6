/*
 * Turns address text into connected or listening TCP sockets and runs a command's coroutine to
 * completion. Dialling and listening share resolve(), which checks the text before asking the
 * resolver, and both then try the resolved addresses in order. Network failures come back as error
 * results carrying the system's message, while exceptions from a command's work are carried out of
 * the event loop by run_command.
 */
#include "net/direct.h"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/address.h"

namespace quorlan::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

Error system_error(const boost::system::error_code& ec) { return Error(ec.message()); }

asio::awaitable<Result<tcp::resolver::results_type>> resolve(const std::string& addr, bool passive) {
  auto hp = split_host_port(addr);
  if (!hp) co_return fail("invalid socket address");
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // The passive flag matters when the host is empty: ":9000" then means every local interface for
  // a listener, but the local machine itself when dialling.
  auto flags = passive ? tcp::resolver::passive : tcp::resolver::flags{};
  auto [ec, results] =
      co_await resolver.async_resolve(hp->host, hp->port, flags, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(system_error(ec));
  if (results.empty()) co_return fail("could not resolve " + addr);
  co_return results;
}

// Binds to the first resolved address that accepts; the last failure otherwise.
Status bind_first(tcp::acceptor& acceptor, const tcp::resolver::results_type& endpoints) {
  boost::system::error_code ec;
  for (const auto& entry : endpoints) {
    tcp::endpoint local = entry.endpoint();
    boost::system::error_code ignored;
    // Each attempt needs a closed acceptor, since open() fails on one left open by the previous
    // address.
    acceptor.close(ignored);
    if (acceptor.open(local.protocol(), ec); ec) continue;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
    if (acceptor.bind(local, ec); ec) continue;
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) continue;
    return Status{};
  }
  // resolve() rejects an empty list, so at least one attempt has failed and set ec by now.
  return fail(system_error(ec));
}

}  // namespace

asio::awaitable<Result<tcp::socket>> connect_to(const std::string& peer_addr) {
  auto endpoints = co_await resolve(peer_addr, false);
  if (!endpoints) co_return fail(endpoints.error());
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec, ep] = co_await asio::async_connect(socket, *endpoints, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(system_error(ec));
  co_return std::move(socket);
}

asio::awaitable<Result<tcp::acceptor>> listen_on(const std::string& bind_addr) {
  auto endpoints = co_await resolve(bind_addr, true);
  if (!endpoints) co_return fail(endpoints.error());
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  auto bound = bind_first(acceptor, *endpoints);
  if (!bound) co_return fail(bound.error());
  co_return std::move(acceptor);
}

asio::awaitable<Result<tcp::socket>> accept_one(tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(system_error(ec));
  co_return std::move(socket);
}

std::optional<std::string> remote_address_text(const tcp::socket& socket) {
  boost::system::error_code ec;
  tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  auto a = ep.address();
  // Brackets keep the port apart from the address's own colons, as in "[::1]:9000", the form
  // split_host_port accepts.
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

Status run_command(asio::awaitable<Status> work) {
  asio::io_context io(1);
  Status result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, Status st) {
    failure = e;
    result = std::move(st);
  });
  // Returns once no work is left, including tasks the command spawned on this runtime, so the
  // locals captured by reference outlive the completion handler.
  io.run();
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace quorlan::net
