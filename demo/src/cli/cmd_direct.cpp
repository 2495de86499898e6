// listen / connect: direct TCP chats with a peer, and connect_and_chat, the last step of dialling
// a contact. Each runs on its own single-threaded runtime.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "chat/engine.h"
#include "cli/commands.h"
#include "cli/console_chat.h"
#include "console.h"
#include "net/direct.h"
#include "net/handshake_io.h"
#include "store/profile.h"

namespace quorlan::cli {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kWaitingLine = "\n--- waiting for the next peer (Ctrl-C to stop) ---\n";

void show_established(const HandshakeOutcome& hs, const Identity& own) {
  show_chat_event(chat::SessionEstablished{std::string(net::kDirectTransportNote), hs.peer_fingerprint,
                                           hs.safety_number, identity_code(own.public_key, hs.peer_identity)});
}

asio::awaitable<Status> connect_chat(std::string peer_addr, std::optional<std::string> message) {
  Identity id = profile::load_or_create_identity();
  console::out("your identity: " + fingerprint(id.public_key));
  auto socket = co_await net::connect_to(peer_addr);
  if (!socket) co_return fail(socket.error());
  console::out("connected to " + peer_addr);
  auto hs = co_await net::initiate_handshake(*socket, id);
  if (!hs) co_return fail(hs.error());
  show_established(*hs, id);
  profile::pin_contact(peer_addr, hs->peer_identity, hs->pairwise_root);
  // Named locals, not temporaries, around co_await: g++ 12 mishandles temporaries there.
  chat::ChatSession session{std::move(*socket), std::move(hs->ratchet), peer_addr, true, std::move(message)};
  Status st = co_await run_console_chat(std::move(session));
  co_return st;
}

asio::awaitable<Status> listen_loop(std::string bind_addr) {
  Identity id = profile::load_or_create_identity();
  console::out("your identity: " + fingerprint(id.public_key));
  auto acceptor = co_await net::listen_on(bind_addr);
  if (!acceptor) co_return fail(acceptor.error());
  console::out("listening on " + bind_addr + " (direct TCP — fast, NOT anonymous); always-on, waiting for peers...");
  for (;;) {
    auto socket = co_await net::accept_one(*acceptor);
    if (!socket) co_return fail(socket.error());
    console::out("peer connected from " + net::remote_address_text(*socket).value_or("unknown"));
    auto hs = co_await net::respond_handshake(*socket, id);
    if (!hs) {
      console::err("handshake error: " + hs.error().message());
    } else {
      show_established(*hs, id);
      std::string name = hs->peer_fingerprint;
      profile::pin_contact(name, hs->peer_identity, hs->pairwise_root);
      chat::ChatSession session{std::move(*socket), std::move(hs->ratchet), name, false, std::nullopt};
      Status st = co_await run_console_chat(std::move(session));
      if (!st) console::err("chat ended: " + st.error().message());
    }
    boost::system::error_code ignored;
    socket->close(ignored);
    console::out_raw(kWaitingLine);
  }
}

}  // namespace

Status connect_and_chat(const std::string& peer_addr, const std::optional<std::string>& message) {
  strict_mode_check("connect");
  return net::run_command(connect_chat(peer_addr, message));
}

Status cmd_listen(const CommandArgs& args) {
  strict_mode_check("listen");
  return net::run_command(listen_loop(args.at(0)));
}

Status cmd_connect(const CommandArgs& args) {
  std::optional<std::string> message;
  if (args.has(1) && !args.at(1).empty()) message = args.at(1);
  return connect_and_chat(args.at(0), message);
}

}  // namespace quorlan::cli
