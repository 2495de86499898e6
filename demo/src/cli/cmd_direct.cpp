// listen / connect: direct TCP chats with a peer; tor-listen / tor-connect: the same over a Tor
// onion service; and dial_and_chat, the last step of dialling a contact. Each runs on its own
// single-threaded runtime.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/direct_chat.h"
#include "app/onion_service.h"
#include "chat/engine.h"
#include "chat/event_text.h"
#include "cli/commands.h"
#include "cli/console_chat.h"
#include "cli/pin_text.h"
#include "net/direct.h"
#include "net/run_to_completion.h"
#include "net/tor.h"
#include "platform/console.h"
#include "store/profile.h"

namespace quorlan::cli {
namespace {

namespace asio = boost::asio;

// Carries its own line breaks, hence printed with out_raw.
constexpr std::string_view kWaitingLine = "\n--- waiting for the next peer (Ctrl-C to stop) ---\n";

void show_established(const HandshakeOutcome& hs, const Identity& own, std::string_view note) {
  show_chat_event(chat::SessionEstablished{std::string(note), hs.peer_fingerprint, hs.safety_number,
                                           identity_code(own.public_key, hs.peer_identity)});
}

// The banner and the pin outcome of an established chat.
void show_settled(const app::DirectChat& live, const Identity& own, std::string_view note) {
  show_established(live.handshake, own, note);
  for (const std::string& line : pin_outcome_lines(live.contact, live.pin)) platform::out(line);
}

// The error that ends a chat that could not be set up.
Error setup_error(const app::DirectChatFailure& failure) {
  // Only a wrong peer gets a text of its own, naming the contact, escaped for the terminal, and
  // the fingerprint that answered. Other failures keep the error they came with.
  if (failure.kind != app::DirectChatFailure::Kind::WrongPeer) return failure.error;
  return Error(wrong_peer_text(chat::terminal_safe(failure.contact), failure.answered_fingerprint));
}

asio::awaitable<Status> chat_on(const store::Profile& profile, app::DirectChat live, bool initiator,
                                std::optional<std::string> message) {
  // Named locals, not temporaries, around co_await: g++ 12 mishandles temporaries there.
  chat::ChatSession session{std::move(live.connection),
                            std::move(live.handshake.ratchet),
                            live.contact,
                            initiator,
                            std::move(message),
                            &profile};
  Status st = co_await run_console_chat(std::move(session));
  co_return st;
}

// Prints Tor's bootstrap progress as it changes.
asio::awaitable<void> show_progress(net::Progress p) {
  platform::out(net::progress_text(p));
  co_return;
}

// `tor`: the chat goes through Tor (the peer address is an onion address), else direct.
asio::awaitable<Status> initiate_chat(const store::Profile& profile, std::string peer_addr,
                                      std::optional<std::string> dialled, std::optional<std::string> message,
                                      net::TorService* tor = nullptr) {
  auto loaded = store::load_or_create_identity(profile);
  if (!loaded) co_return fail(loaded.error());
  const Identity& id = *loaded;
  platform::out("your identity: " + fingerprint(id.public_key));
  app::DirectChatOptions options;
  const std::string via = tor != nullptr ? " over Tor" : "";
  options.on_connected = [&peer_addr, &via](const asio::ip::tcp::socket&) {
    platform::out("connected to " + peer_addr + via);
  };
  if (tor != nullptr) {
    options.open = [tor](std::string address) { return tor->connect(std::move(address), show_progress); };
  }
  const std::string_view note = tor != nullptr ? net::kTorTransportNote : net::kDirectTransportNote;
  std::optional<app::DirectChatResult> result;
  if (dialled) {
    auto dialling = app::dial_direct(profile, id, *dialled, peer_addr, std::move(options));
    result = co_await std::move(dialling);
  } else {
    auto connecting = app::connect_direct(profile, id, peer_addr, std::move(options));
    result = co_await std::move(connecting);
  }
  if (!*result) co_return fail(setup_error(result->error()));
  show_settled(**result, id, note);
  auto chatting = chat_on(profile, std::move(**result), true, std::move(message));
  Status st = co_await std::move(chatting);
  co_return st;
}

// Serves peers one after another on `acceptor`; over Tor every peer comes from the local tor, so
// no address is shown.
asio::awaitable<Status> serve_peers(const store::Profile& profile, const Identity& id,
                                    asio::ip::tcp::acceptor& acceptor, bool tor) {
  const std::string_view note = tor ? net::kTorTransportNote : net::kDirectTransportNote;
  for (;;) {
    auto socket = co_await net::accept_one(acceptor);
    if (!socket) co_return fail(socket.error());
    if (tor) {
      platform::out("peer connected over Tor");
    } else {
      platform::out("peer connected from " + net::remote_address_text(*socket).value_or("unknown"));
    }
    auto answering = app::answer_direct(profile, id, std::move(*socket));
    auto answered = co_await std::move(answering);
    if (!answered) {
      if (answered.error().kind == app::DirectChatFailure::Kind::Handshake) {
        platform::err("handshake error: " + answered.error().error.message());
      } else {
        platform::err("error: " + setup_error(answered.error()).full());
      }
    } else {
      show_settled(*answered, id, note);
      auto chatting = chat_on(profile, std::move(*answered), false, std::nullopt);
      Status st = co_await std::move(chatting);
      if (!st) platform::err("chat ended: " + st.error().message());
    }
    platform::out_raw(kWaitingLine);
  }
}

asio::awaitable<Status> listen_loop(const store::Profile& profile, std::string bind_addr) {
  auto loaded = store::load_or_create_identity(profile);
  if (!loaded) co_return fail(loaded.error());
  const Identity& id = *loaded;
  platform::out("your identity: " + fingerprint(id.public_key));
  auto acceptor = co_await net::listen_on(bind_addr);
  if (!acceptor) co_return fail(acceptor.error());
  platform::out("listening on " + bind_addr + " (direct TCP — fast, NOT anonymous); always-on, waiting for peers...");
  auto serving = serve_peers(profile, id, *acceptor, false);
  Status st = co_await std::move(serving);
  co_return st;
}

// The profile's onion service in front of a listener on a free loopback port; the service goes
// when the command ends (and tor with it, when it is the program's own).
asio::awaitable<Status> tor_listen_loop(const store::Profile& profile, net::TorSettings settings) {
  auto loaded = store::load_or_create_identity(profile);
  if (!loaded) co_return fail(loaded.error());
  const Identity& id = *loaded;
  platform::out("your identity: " + fingerprint(id.public_key));
  const std::string loopback = "127.0.0.1:0";
  auto acceptor = co_await net::listen_on(loopback);
  if (!acceptor) co_return fail(acceptor.error());
  net::TorService tor(std::move(settings));
  auto publishing = app::publish_profile_onion(tor, profile, acceptor->local_endpoint().port(), show_progress);
  auto service = co_await std::move(publishing);
  if (!service) co_return fail(service.error());
  if (!service->uploaded)
    platform::err(
        "warning: Tor has not confirmed publishing the onion service yet; peers may need a while to reach it");
  platform::out("listening on " + service->address +
                " (Tor onion service — anonymous); always-on, waiting for peers...");
  auto serving = serve_peers(profile, id, *acceptor, true);
  Status st = co_await std::move(serving);
  co_return st;
}

asio::awaitable<Status> tor_chat(const store::Profile& profile, net::TorSettings settings, std::string onion,
                                 std::optional<std::string> dialled, std::optional<std::string> message) {
  net::TorService tor(std::move(settings));
  auto chatting = initiate_chat(profile, std::move(onion), std::move(dialled), std::move(message), &tor);
  Status st = co_await std::move(chatting);
  co_await tor.linger();
  co_return st;
}

}  // namespace

Status connect_and_chat(const Context& ctx, const std::string& peer_addr, const std::optional<std::string>& message) {
  strict_mode_check(ctx.config, "connect");
  return net::run_to_completion(initiate_chat(ctx.profile, peer_addr, std::nullopt, message));
}

Status dial_and_chat(const Context& ctx, const std::string& contact, const std::string& peer_addr) {
  strict_mode_check(ctx.config, "connect");
  return net::run_to_completion(initiate_chat(ctx.profile, peer_addr, contact, std::nullopt));
}

Result<net::TorSettings> tor_settings(const Context& ctx) {
  net::TorSettings s;
  s.control = ctx.config.tor_control;
  s.turned_off = ctx.config.tor_off;
  if (ctx.config.tor_torrc) {
    auto text = ctx.profile.fs().read(*ctx.config.tor_torrc);
    if (text.status != store::ReadStatus::Ok) {
      return fail(Error("cannot read the QUORLAN_TOR_TORRC file " + *ctx.config.tor_torrc));
    }
    s.extra_config = std::string(text.data.begin(), text.data.end());
  }
  s.data_dir = app::tor_data_folder(ctx.profile);
  return s;
}

bool tor_usable(const Context& ctx) {
  net::TorSettings s;
  s.control = ctx.config.tor_control;
  s.turned_off = ctx.config.tor_off;
  return net::tor_available(s);
}

Status dial_over_tor(const Context& ctx, const std::string& contact, const std::string& onion) {
  auto settings = tor_settings(ctx);
  if (!settings) return fail(settings.error());
  return net::run_to_completion(tor_chat(ctx.profile, std::move(*settings), onion, contact, std::nullopt));
}

Status cmd_tor_listen(const Context& ctx, const CommandArgs&) {
  auto settings = tor_settings(ctx);
  if (!settings) return fail(settings.error());
  return net::run_to_completion(tor_listen_loop(ctx.profile, std::move(*settings)));
}

Status cmd_tor_connect(const Context& ctx, const CommandArgs& args) {
  if (!net::parse_onion_address(args.at(0))) {
    return fail(Error("not an onion address: " + args.at(0),
                      {"tor-connect takes a v3 onion address (56 characters, then .onion)"}));
  }
  auto settings = tor_settings(ctx);
  if (!settings) return fail(settings.error());
  std::optional<std::string> message;
  if (args.has(1) && !args.at(1).empty()) message = args.at(1);
  return net::run_to_completion(tor_chat(ctx.profile, std::move(*settings), args.at(0), std::nullopt, message));
}

Status cmd_listen(const Context& ctx, const CommandArgs& args) {
  strict_mode_check(ctx.config, "listen");
  return net::run_to_completion(listen_loop(ctx.profile, args.at(0)));
}

Status cmd_connect(const Context& ctx, const CommandArgs& args) {
  std::optional<std::string> message;
  // An empty message argument counts as none, so `message` is either absent or has text.
  if (args.has(1) && !args.at(1).empty()) message = args.at(1);
  return connect_and_chat(ctx, args.at(0), message);
}

}  // namespace quorlan::cli
