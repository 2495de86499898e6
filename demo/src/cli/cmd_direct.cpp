// listen / connect: direct TCP chats with a peer, and dial_and_chat, the last step of dialling a
// contact. Each runs on its own single-threaded runtime.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/direct_chat.h"
#include "chat/engine.h"
#include "chat/event_text.h"
#include "cli/commands.h"
#include "cli/console_chat.h"
#include "cli/pin_text.h"
#include "platform/console.h"
#include "net/direct.h"
#include "store/profile.h"

namespace quorlan::cli {
namespace {

namespace asio = boost::asio;

// Carries its own line breaks, hence printed with out_raw.
constexpr std::string_view kWaitingLine = "\n--- waiting for the next peer (Ctrl-C to stop) ---\n";

// The identity code is worked out here from both public keys; the other values come ready from the
// handshake.
void show_established(const HandshakeOutcome& hs, const Identity& own) {
  show_chat_event(chat::SessionEstablished{std::string(net::kDirectTransportNote), hs.peer_fingerprint,
                                           hs.safety_number, identity_code(own.public_key, hs.peer_identity)});
}

// The banner and the pin outcome of an established chat.
void show_settled(const app::DirectChat& live, const Identity& own) {
  show_established(live.handshake, own);
  for (const std::string& line : pin_outcome_lines(live.contact, live.pin)) console::out(line);
}

// The error that ends a chat that could not be set up.
Error setup_error(const app::DirectChatFailure& failure) {
  // Only a wrong peer gets a text of its own, naming the contact, escaped for the terminal, and
  // the fingerprint that answered. Other failures keep the error they came with.
  if (failure.kind != app::DirectChatFailure::Kind::WrongPeer) return failure.error;
  return Error(wrong_peer_text(chat::terminal_safe(failure.contact), failure.answered_fingerprint));
}

// Takes the chat by value and moves its connection and ratchet into the session, while the contact
// name is copied. The session keeps a bare pointer to the profile, which therefore has to outlive
// the chat.
asio::awaitable<Status> chat_on(const profile::Profile& profile, app::DirectChat live, bool initiator,
                                std::optional<std::string> message) {
  // Named locals, not temporaries, around co_await: g++ 12 mishandles temporaries there.
  chat::ChatSession session{std::move(live.connection), std::move(live.handshake.ratchet), live.contact, initiator,
                            std::move(message), &profile};
  Status st = co_await run_console_chat(std::move(session));
  co_return st;
}

// Sets up an outgoing chat and runs it to its end. The address and options are taken by value, so
// the coroutine owns them across its suspensions; the profile is only referred to.
asio::awaitable<Status> initiate_chat(const profile::Profile& profile, std::string peer_addr,
                                      std::optional<std::string> dialled, std::optional<std::string> message) {
  auto loaded = profile::load_or_create_identity(profile);
  if (!loaded) co_return fail(loaded.error());
  const Identity& id = *loaded;
  console::out("your identity: " + fingerprint(id.public_key));
  app::DirectChatOptions options;
  // The callback refers to peer_addr in this coroutine's frame, which stays alive while the
  // connection attempt is awaited.
  options.on_connected = [&peer_addr](const asio::ip::tcp::socket&) { console::out("connected to " + peer_addr); };
  // Empty until one of the two branches fills it. Below, *result is the outcome, an error or a
  // chat, and **result is the chat itself.
  std::optional<app::DirectChatResult> result;
  // A dialled contact is named to dial_direct; a bare address goes through connect_direct, which
  // is given no contact to expect.
  if (dialled) {
    auto dialling = app::dial_direct(profile, id, *dialled, peer_addr, std::move(options));
    result = co_await std::move(dialling);
  } else {
    auto connecting = app::connect_direct(profile, id, peer_addr, std::move(options));
    result = co_await std::move(connecting);
  }
  if (!*result) co_return fail(setup_error(result->error()));
  // Has to come before chat_on, which moves the chat out of the result.
  show_settled(**result, id);
  auto chatting = chat_on(profile, std::move(**result), true, std::move(message));
  Status st = co_await std::move(chatting);
  co_return st;
}

// Serves one peer at a time: the next accept starts only when the current chat has ended. The loop
// itself has no normal end; it returns only when the identity, the listening socket or an accept
// fails.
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
    // A failed accept ends the command, unlike the errors of a single peer below, which are
    // printed before the loop goes on.
    if (!socket) co_return fail(socket.error());
    console::out("peer connected from " + net::remote_address_text(*socket).value_or("unknown"));
    auto answering = app::answer_direct(profile, id, std::move(*socket));
    auto answered = co_await std::move(answering);
    if (!answered) {
      // Handshake failures are printed with their bare message; the others go through setup_error,
      // so that a wrong peer gets its own text.
      if (answered.error().kind == app::DirectChatFailure::Kind::Handshake) {
        console::err("handshake error: " + answered.error().error.message());
      } else {
        console::err("error: " + setup_error(answered.error()).full());
      }
    } else {
      show_settled(*answered, id);
      // The listening side is the responder and has no first message, so it cannot send until the
      // initiator's opening has been decrypted.
      auto chatting = chat_on(profile, std::move(*answered), false, std::nullopt);
      Status st = co_await std::move(chatting);
      if (!st) console::err("chat ended: " + st.error().message());
    }
    console::out_raw(kWaitingLine);
  }
}

}  // namespace

Status connect_and_chat(const Context& ctx, const std::string& peer_addr, const std::optional<std::string>& message) {
  strict_mode_check(ctx.config, "connect");
  return net::run_command(initiate_chat(ctx.profile, peer_addr, std::nullopt, message));
}

// Passes the contact along as `dialled`, which selects dial_direct, and sends no first message.
Status dial_and_chat(const Context& ctx, const std::string& contact, const std::string& peer_addr) {
  strict_mode_check(ctx.config, "connect");
  return net::run_command(initiate_chat(ctx.profile, peer_addr, contact, std::nullopt));
}

Status cmd_listen(const Context& ctx, const CommandArgs& args) {
  strict_mode_check(ctx.config, "listen");
  return net::run_command(listen_loop(ctx.profile, args.at(0)));
}

Status cmd_connect(const Context& ctx, const CommandArgs& args) {
  std::optional<std::string> message;
  // An empty message argument counts as none, so `message` is either absent or has text.
  if (args.has(1) && !args.at(1).empty()) message = args.at(1);
  return connect_and_chat(ctx, args.at(0), message);
}

}  // namespace quorlan::cli
