// listen / connect: direct TCP chats with a peer, and connect_and_chat, the last step of dialling
// a contact. Each runs on its own single-threaded runtime.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "chat/engine.h"
#include "cli/commands.h"
#include "cli/console_chat.h"
#include "cli/pin_text.h"
#include "platform/console.h"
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

// Pins the peer and shows the outcome; a failed save is an error (nothing is shown).
Status pin_and_show(const profile::Profile& profile, const std::string& name, const HandshakeOutcome& hs) {
  auto pinned = profile::pin_contact(profile, name, hs.peer_identity, hs.pairwise_root);
  if (!pinned) return fail(pinned.error());
  for (const std::string& line : pin_outcome_lines(name, *pinned)) console::out(line);
  return {};
}

asio::awaitable<Status> connect_chat(const profile::Profile& profile, std::string peer_addr,
                                     std::optional<std::string> message) {
  auto loaded = profile::load_or_create_identity(profile);
  if (!loaded) co_return fail(loaded.error());
  const Identity& id = *loaded;
  console::out("your identity: " + fingerprint(id.public_key));
  auto socket = co_await net::connect_to(peer_addr);
  if (!socket) co_return fail(socket.error());
  console::out("connected to " + peer_addr);
  auto hs = co_await net::initiate_handshake(*socket, id);
  if (!hs) co_return fail(hs.error());
  show_established(*hs, id);
  if (auto pinned = pin_and_show(profile, peer_addr, *hs); !pinned) co_return pinned;
  // Named locals, not temporaries, around co_await: g++ 12 mishandles temporaries there.
  chat::ChatSession session{std::move(*socket), std::move(hs->ratchet), peer_addr, true, std::move(message),
                            &profile};
  Status st = co_await run_console_chat(std::move(session));
  co_return st;
}

asio::awaitable<Status> listen_loop(const profile::Profile& profile, std::string bind_addr) {
  auto loaded = profile::load_or_create_identity(profile);
  if (!loaded) co_return fail(loaded.error());
  const Identity& id = *loaded;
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
      if (auto pinned = pin_and_show(profile, name, *hs); !pinned) {
        console::err("error: " + pinned.error().full());
      } else {
        chat::ChatSession session{std::move(*socket), std::move(hs->ratchet), name, false, std::nullopt, &profile};
        Status st = co_await run_console_chat(std::move(session));
        if (!st) console::err("chat ended: " + st.error().message());
      }
    }
    boost::system::error_code ignored;
    socket->close(ignored);
    console::out_raw(kWaitingLine);
  }
}

}  // namespace

Status connect_and_chat(const Context& ctx, const std::string& peer_addr, const std::optional<std::string>& message) {
  strict_mode_check(ctx.config, "connect");
  return net::run_command(connect_chat(ctx.profile, peer_addr, message));
}

Status cmd_listen(const Context& ctx, const CommandArgs& args) {
  strict_mode_check(ctx.config, "listen");
  return net::run_command(listen_loop(ctx.profile, args.at(0)));
}

Status cmd_connect(const Context& ctx, const CommandArgs& args) {
  std::optional<std::string> message;
  if (args.has(1) && !args.at(1).empty()) message = args.at(1);
  return connect_and_chat(ctx, args.at(0), message);
}

}  // namespace quorlan::cli
