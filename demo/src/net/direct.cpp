#include "net/direct.h"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/commands.h"
#include "console.h"
#include "net/address.h"
#include "net/chat.h"
#include "net/handshake_io.h"
#include "store/profile.h"

namespace quorlan::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kWaitingLine = "\n--- waiting for the next peer (Ctrl-C to stop) ---\n";

Error system_error(const boost::system::error_code& ec) { return Error(ec.message()); }

asio::awaitable<Result<tcp::resolver::results_type>> resolve(const std::string& addr, bool passive) {
  auto hp = split_host_port(addr);
  if (!hp) co_return fail("invalid socket address");
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto flags = passive ? tcp::resolver::passive : tcp::resolver::flags{};
  auto [ec, results] =
      co_await resolver.async_resolve(hp->host, hp->port, flags, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(system_error(ec));
  if (results.empty()) co_return fail("could not resolve " + addr);
  co_return results;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// Binds to the first resolved address that accepts; the last failure otherwise.
Status bind_first(tcp::acceptor& acceptor, const tcp::resolver::results_type& endpoints) {
  boost::system::error_code ec;
  for (const auto& entry : endpoints) {
    tcp::endpoint local = entry.endpoint();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    if (acceptor.open(local.protocol(), ec); ec) continue;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
    if (acceptor.bind(local, ec); ec) continue;
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) continue;
    return Status{};
  }
  return fail(system_error(ec));
}

// Runs one command's work on a fresh single-threaded runtime.
Status run_command(asio::awaitable<Status> work) {
  asio::io_context io(1);
  Status result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, Status st) {
    failure = e;
    result = std::move(st);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return result;
}

asio::awaitable<Status> connect_chat(std::string peer_addr, std::optional<std::string> message) {
  Identity id = profile::load_or_create_identity();
  console::out("your identity: " + fingerprint(id.public_key));
  auto endpoints = co_await resolve(peer_addr, false);
  if (!endpoints) co_return fail(endpoints.error());
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec, ep] = co_await asio::async_connect(socket, *endpoints, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(system_error(ec));
  console::out("connected to " + peer_addr);
  auto hs = co_await initiate_handshake(socket, id, kDirectTransportNote);
  if (!hs) co_return fail(hs.error());
  profile::pin_contact(peer_addr, hs->peer_identity, hs->pairwise_root);
  // Named locals, not temporaries, around co_await: g++ 12 mishandles temporaries there.
  ChatSession session{std::move(socket), std::move(hs->ratchet), peer_addr, true, std::move(message)};
  Status st = co_await run_console_chat(std::move(session));
  co_return st;
}

asio::awaitable<Status> listen_loop(std::string bind_addr) {
  Identity id = profile::load_or_create_identity();
  console::out("your identity: " + fingerprint(id.public_key));
  auto endpoints = co_await resolve(bind_addr, true);
  if (!endpoints) co_return fail(endpoints.error());
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  auto bound = bind_first(acceptor, *endpoints);
  if (!bound) co_return fail(bound.error());
  console::out("listening on " + bind_addr + " (direct TCP — fast, NOT anonymous); always-on, waiting for peers...");
  for (;;) {
    auto [aec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return fail(system_error(aec));
    boost::system::error_code pec;
    tcp::endpoint peer = socket.remote_endpoint(pec);
    console::out("peer connected from " + (pec ? std::string("unknown") : endpoint_text(peer)));
    auto hs = co_await respond_handshake(socket, id, kDirectTransportNote);
    if (!hs) {
      console::err("handshake error: " + hs.error().message());
    } else {
      std::string name = hs->peer_fingerprint;
      profile::pin_contact(name, hs->peer_identity, hs->pairwise_root);
      ChatSession session{std::move(socket), std::move(hs->ratchet), name, false, std::nullopt};
      Status st = co_await run_console_chat(std::move(session));
      if (!st) console::err("chat ended: " + st.error().message());
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    console::out_raw(kWaitingLine);
  }
}

}  // namespace

Status connect_and_chat(const std::string& peer_addr, const std::optional<std::string>& message) {
  cli::strict_mode_check("connect");
  return run_command(connect_chat(peer_addr, message));
}

Status listen_forever(const std::string& bind_addr) {
  cli::strict_mode_check("listen");
  return run_command(listen_loop(bind_addr));
}

}  // namespace quorlan::net
