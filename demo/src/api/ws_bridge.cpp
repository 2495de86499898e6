#include "api/ws_bridge.h"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/live_service.h"
#include "app/direct_chat.h"
#include "app/onion_service.h"
#include "chat/bridge.h"
#include "net/direct.h"
#include "net/tor.h"
#include "quorlan/bytes.h"

namespace quorlan::api {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kDefaultListen = "0.0.0.0:9000";
constexpr std::string_view kNoRelayLine = "set QUORLAN_RELAY to a relay address to dial by identity";
constexpr std::string_view kNoTorLine =
    "this build has no Tor support — rebuild with the Tor transport enabled (-DQUORLAN_WITH_TOR=ON) to use "
    "tor-connect and tor-listen";
constexpr std::string_view kTorMissingLine =
    "Tor is not available here (not installed, or turned off with QUORLAN_TOR=0) — install Debian's tor "
    "package to use tor-connect and tor-listen";

std::string after(std::string_view text, std::string_view prefix) {
  return std::string(trim_white_space(text.substr(prefix.size())));
}

// The trimmed frame text when it is a command this bridge accepts.
// "attend <name>" (wait for the contact's live chat to come in) only where the server takes them.
std::optional<std::string> as_command(std::string_view frame, bool can_dial, bool can_attend) {
  std::string_view t = trim_white_space(frame);
  bool command = (can_dial && t.starts_with("dial ")) || t.starts_with("connect ") || t == "listen" ||
                 t.starts_with("listen ") || t.starts_with("tor-connect ") || t == "tor-listen" ||
                 (can_attend && t.starts_with("attend "));
  if (!command) return std::nullopt;
  return std::string(t);
}

asio::awaitable<void> send_frame(PageSocket& page, std::string frame) { (void)co_await page.write(std::move(frame)); }

// Sends the status line made of `parts`; a failed send is ignored (the chat phase then ends at
// once). Not a coroutine: the line is built here, so that no temporary string lives inside the
// caller's co_await expression (g++ 12 mishandles those).
template <typename... Parts>
asio::awaitable<void> say(PageSocket& page, const Parts&... parts) {
  std::string frame = "sys\n";
  ((frame += std::string_view(parts)), ...);
  return send_frame(page, std::move(frame));
}

// The status line of a chat that could not be set up.
asio::awaitable<void> report_failure(PageSocket& page, const app::DirectChatFailure& failure) {
  using Kind = app::DirectChatFailure::Kind;
  switch (failure.kind) {
    case Kind::Connect: co_await say(page, "connect failed: ", failure.error.message()); break;
    case Kind::Handshake: co_await say(page, "handshake failed: ", failure.error.message()); break;
    case Kind::WrongPeer:
      co_await say(page, "⚠️ '", failure.contact, "' not reachable — the peer presented identity ",
                   failure.answered_fingerprint, ", not the key pinned for '", failure.contact,
                   "'. Hung up before any message; nothing was pinned or recorded. Their published address may "
                   "now belong to someone else: confirm it with them out-of-band.");
      break;
    case Kind::Pin: co_await say(page, "could not save the contact: ", failure.error.full()); break;
    case Kind::Stranger:  // only the live-chat listener answers contacts only
      co_await say(page, "handshake failed: ", failure.answered_fingerprint, " is not a contact");
      break;
  }
}

// A changed key is shown; the other pin outcomes are not.
asio::awaitable<void> show_pin(PageSocket& page, const app::DirectChat& live) {
  const store::PinOutcome& pinned = live.pin;
  if (pinned.kind == store::PinOutcome::Kind::KeyChanged) {
    co_await say(page, "⚠️ identity for '", live.contact, "' has CHANGED since you pinned it — previously ",
                 pinned.previous_fingerprint, ", now ", pinned.presented_fingerprint, ". Verify before trusting.");
  }
}

// The lines after the success line that let the user verify the peer from the window.
asio::awaitable<void> verification_lines(PageSocket& page, const Identity& own, const HandshakeOutcome& hs) {
  co_await say(page, "safety emoji: ", hs.safety_number);
  std::string code = identity_code(own.public_key, hs.peer_identity);
  co_await say(page, "identity code: ", code);
}

// Sends each event string as one frame until the queue closes or a send fails: a received file
// as a binary frame, everything else as text. Each text received from the peer is reported to the
// arrivals board as well.
asio::awaitable<void> forward_events(PageSocket& page, chat::ChatQueue& events, app::Arrivals& arrivals,
                                     const std::string& contact) {
  constexpr std::string_view kPeerText = "peer\n";
  for (;;) {
    auto [ec, event] = co_await events.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    bool sent = false;
    if (!event.empty() && event.front() == chat::kFileMark) {
      event.erase(0, 1);
      sent = co_await page.write_binary(std::move(event));
    } else {
      if (!contact.empty() && event.starts_with(kPeerText))
        arrivals.message(contact, std::string_view(event).substr(kPeerText.size()));
      sent = co_await page.write(std::move(event));
    }
    if (!sent) co_return;
  }
}

// Page frames go to the chat as lines, chat events go to the page, until the page goes away or
// the chat has ended and the page sends another line. Both tasks are over when this returns.
asio::awaitable<void> chat_phase(Api& api, PageSocket& page, chat::ChatSession session) {
  const std::string contact = session.contact.value_or("");
  auto ex = co_await asio::this_coro::executor;
  chat::ChatQueue lines(ex, chat::kUnboundedQueue);
  chat::ChatQueue events(ex, chat::kUnboundedQueue);
  // Texts the contact sends on a chat they opened with this app (both sides dialled at once)
  // show here too.
  std::shared_ptr<app::LiveChats::View> view;
  if (api.live != nullptr && session.contact) view = api.live->chats().open_view(*session.contact, events);
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Done done(ex, 2);
  auto finished = [&done](auto&&...) { (void)done.try_send(boost::system::error_code{}); };
  // A chat that has ended (the page sent a line after the peer left, or a send failed) ends the
  // bridge: the page sees its socket close.
  auto chat_over = [&done, &page](auto&&...) {
    (void)done.try_send(boost::system::error_code{});
    page.drop();
  };
  asio::co_spawn(ex, chat::run_bridge_chat(std::move(session), lines, events), chat_over);
  asio::co_spawn(ex, forward_events(page, events, api.arrivals, contact), finished);
  for (;;) {
    auto frame = co_await page.read();
    if (!frame) break;
    // A binary frame is a file to send (which text, being valid UTF-8, can never be taken for).
    if (!frame->text) frame->data.insert(frame->data.begin(), chat::kFileMark);
    if (!lines.try_send(boost::system::error_code{}, std::move(frame->data))) break;
  }
  if (view) api.live->chats().close(*view);
  lines.close();
  events.close();
  for (int i = 0; i < 2; ++i) (void)co_await done.async_receive(asio::as_tuple(asio::use_awaitable));
}

// The page's lines go to the chat the view drives; with none they are answered "unsent".
asio::awaitable<void> read_into(PageSocket& page, app::LiveChats& chats, app::LiveChats::View& view,
                                chat::ChatQueue& events) {
  for (;;) {
    auto frame = co_await page.read();
    if (!frame) break;
    // A binary frame is a file to send, as in a chat this socket set up itself.
    if (!frame->text) frame->data.insert(frame->data.begin(), chat::kFileMark);
    if (!chats.send(view, std::move(frame->data))) {
      (void)events.try_send(boost::system::error_code{}, std::string(chat::kLineNotSent));
    }
  }
  chats.close(view);
}

// A chat the contact opened with this app: taken over at once when it runs, otherwise waited
// for until the page goes away. From then on as a chat this socket had set up itself.
asio::awaitable<void> attach_flow(Api& api, PageSocket& page, std::string contact) {
  auto ex = co_await asio::this_coro::executor;
  app::LiveChats& chats = api.live->chats();
  chat::ChatQueue events(ex, chat::kUnboundedQueue);
  auto view = chats.open_view(contact, events);
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Done done(ex, 2);
  auto finished = [&done](auto&&...) { (void)done.try_send(boost::system::error_code{}); };
  asio::co_spawn(ex, forward_events(page, events, api.arrivals, contact), finished);
  asio::co_spawn(ex, read_into(page, chats, *view, events), finished);
  (void)co_await chats.wait_attached(*view);
  // Whichever ends first (the page went, or writing to it failed), the other follows.
  (void)co_await done.async_receive(asio::as_tuple(asio::use_awaitable));
  chats.close(*view);
  events.close();
  page.drop();
  (void)co_await done.async_receive(asio::as_tuple(asio::use_awaitable));
}

// Tor's start-up steps as status lines ("starting Tor — 45% (…)").
net::ProgressFn page_progress(PageSocket& page) {
  return [&page](net::Progress p) -> asio::awaitable<void> {
    std::string line = net::progress_text(p);
    co_await say(page, line);
  };
}

// `over_tor`: `target` is an onion address reached through Tor; when that fails before the
// handshake, `fallback` (the contact's direct address) is tried instead, and the page is told.
asio::awaitable<void> connect_flow(Api& api, PageSocket& page, const Identity& own, std::string target,
                                   std::optional<std::string> dialled, bool over_tor = false,
                                   std::optional<std::string> fallback = std::nullopt) {
  const std::string_view via = over_tor ? " over Tor …" : " …";
  co_await say(page, "connecting to ", target, via);
  app::DirectChatOptions options;
  options.contacts_lock = &api.locks.contacts;
  if (over_tor) {
    options.open = [tor = api.settings.tor, &page](std::string address) {
      return tor->connect(std::move(address), page_progress(page));
    };
  }
  std::optional<app::DirectChatResult> result;
  if (dialled) {
    auto dialling = app::dial_direct(api.profile, own, *dialled, std::move(target), std::move(options));
    result = co_await std::move(dialling);
  } else {
    auto connecting = app::connect_direct(api.profile, own, std::move(target), std::move(options));
    result = co_await std::move(connecting);
  }
  if (!*result) {
    if (over_tor && fallback && result->error().kind == app::DirectChatFailure::Kind::Connect) {
      const std::string why = result->error().error.full();
      co_await say(page, "could not connect over Tor (", why, ") — trying the direct address");
      co_await say(page, "resolved '", *dialled, "' → connect ", *fallback);
      auto direct = connect_flow(api, page, own, std::move(*fallback), std::move(dialled));
      co_await std::move(direct);
      co_return;
    }
    co_await report_failure(page, result->error());
    co_return;
  }
  app::DirectChat& live = **result;
  co_await show_pin(page, live);
  co_await say(page, "✓ connected; verified peer ", live.handshake.peer_fingerprint);
  co_await verification_lines(page, own, live.handshake);
  chat::ChatSession session{
      std::move(live.connection),  std::move(live.handshake.ratchet), live.contact, true, std::nullopt, &api.profile,
      received_folder(api.profile)};
  co_await chat_phase(api, page, std::move(session));
}

// Answers the first peer on `acceptor`; over Tor every peer comes from the local tor, so no
// address is shown.
asio::awaitable<void> answer_flow(Api& api, PageSocket& page, const Identity& own, asio::ip::tcp::acceptor& acceptor,
                                  bool over_tor);

asio::awaitable<void> listen_flow(Api& api, PageSocket& page, const Identity& own, std::string address) {
  co_await say(page, "listening on ", address, " — share this address; waiting for a peer…");
  auto acceptor = co_await net::listen_on(address);
  if (!acceptor) {
    co_await say(page, "listen failed: ", acceptor.error().message());
    co_return;
  }
  auto answering = answer_flow(api, page, own, *acceptor, false);
  co_await std::move(answering);
}

// The profile's onion service in front of a one-peer listener; the service is removed again when
// the chat is over.
asio::awaitable<void> tor_listen_flow(Api& api, PageSocket& page, const Identity& own) {
  const std::string loopback = "127.0.0.1:0";
  auto acceptor = co_await net::listen_on(loopback);
  if (!acceptor) {
    co_await say(page, "listen failed: ", acceptor.error().message());
    co_return;
  }
  auto publishing = app::publish_profile_onion(*api.settings.tor, api.profile, acceptor->local_endpoint().port(),
                                               page_progress(page));
  auto service = co_await std::move(publishing);
  if (!service) {
    const std::string why = service.error().full();
    co_await say(page, "listen failed: ", why);
    co_return;
  }
  co_await say(page, "listening on ", service->address, " over Tor — share this address; waiting for a peer…");
  auto answering = answer_flow(api, page, own, *acceptor, true);
  co_await std::move(answering);
  auto removing = api.settings.tor->unpublish(service->service_id);
  (void)co_await std::move(removing);
}

asio::awaitable<void> answer_flow(Api& api, PageSocket& page, const Identity& own, asio::ip::tcp::acceptor& acceptor,
                                  bool over_tor) {
  auto socket = co_await net::accept_one(acceptor);
  boost::system::error_code ignored;
  acceptor.close(ignored);
  if (!socket) {
    co_await say(page, "accept failed: ", socket.error().message());
    co_return;
  }
  std::string peer_address = over_tor ? std::string("over Tor") : net::remote_address_text(*socket).value_or("unknown");
  app::DirectChatOptions options;
  options.contacts_lock = &api.locks.contacts;
  auto answering = app::answer_direct(api.profile, own, std::move(*socket), std::move(options));
  auto answered = co_await std::move(answering);
  if (!answered) {
    co_await report_failure(page, answered.error());
    co_return;
  }
  app::DirectChat& live = *answered;
  co_await show_pin(page, live);
  co_await say(page, "✓ peer ", peer_address, " connected; verified ", live.handshake.peer_fingerprint);
  co_await verification_lines(page, own, live.handshake);
  chat::ChatSession session{
      std::move(live.connection),  std::move(live.handshake.ratchet), live.contact, false, std::nullopt, &api.profile,
      received_folder(api.profile)};
  co_await chat_phase(api, page, std::move(session));
}

// Where a dialled contact is reached: its onion address over Tor (with its direct address to fall
// back on), or its direct address.
struct DialRoute {
  std::string address;
  bool over_tor = false;
  std::optional<std::string> fallback;
};

// The contact's route, or none when the bridge has ended.
asio::awaitable<std::optional<DialRoute>> dial(Api& api, PageSocket& page, const DialLookup& lookup, std::string name) {
  const auto relay = effective_relay(api);
  if (!relay) {
    co_await say(page, kNoRelayLine);
    co_return std::nullopt;
  }
  co_await say(page, "resolving '", name, "' by identity via the relay…");
  // The lookup's relay requests carry proof of work: off the I/O threads.
  auto looking = lookup(*relay, name);
  auto on_pool = on_workers(api, std::move(looking));
  DialTarget found = co_await std::move(on_pool);
  switch (found.kind) {
    case DialTarget::Kind::Failed: co_await say(page, "resolve failed: ", found.detail); co_return std::nullopt;
    case DialTarget::Kind::NotFound:
      co_await say(page, "could not resolve '", name, "' (unknown contact, no pairwise root, or no record)");
      co_return std::nullopt;
    case DialTarget::Kind::NoDirectAddress:
    case DialTarget::Kind::Found: break;
  }
  // An onion address is preferred when Tor can be used: neither side's address is shown.
  if (api.settings.tor && found.onion && net::parse_onion_address(*found.onion)) {
    std::string command = "tor-connect " + *found.onion;
    co_await say(page, "resolved '", name, "' → ", command);
    std::optional<std::string> fallback;
    if (found.kind == DialTarget::Kind::Found) fallback = found.detail;
    co_return DialRoute{*found.onion, true, std::move(fallback)};
  }
  if (found.kind == DialTarget::Kind::NoDirectAddress) {
    co_await say(page, "resolved '", name, "', but no usable address for this build");
    co_return std::nullopt;
  }
  std::string command = "connect " + found.detail;
  co_await say(page, "resolved '", name, "' → ", command);
  co_return DialRoute{found.detail, false, std::nullopt};
}

}  // namespace

std::string received_folder(const store::Profile& profile) {
  std::string path = profile.file_path("received");
  return path.substr(0, path.size() - std::string_view(".bin").size());
}

asio::awaitable<void> run_bridge(Api& api, PageSocket& page, const DialLookup& lookup) {
  auto own = co_await own_identity(api);
  if (!own) co_return;

  std::string command;
  for (;;) {
    auto frame = co_await page.read();
    if (!frame) co_return;
    if (!frame->text) continue;
    if (auto c = as_command(frame->data, static_cast<bool>(lookup), api.live != nullptr)) {
      command = std::move(*c);
      break;
    }
  }

  if (command.starts_with("attend ")) {
    std::string name = after(command, "attend ");
    co_await attach_flow(api, page, std::move(name));
  } else if (command.starts_with("dial ")) {
    std::string name = after(command, "dial ");
    // The contact already opened a chat with this app: that one is the live chat.
    if (api.live != nullptr && api.live->chats().running(name)) {
      co_await attach_flow(api, page, std::move(name));
      co_return;
    }
    auto route = co_await dial(api, page, lookup, name);
    if (!route) co_return;
    auto connecting =
        connect_flow(api, page, *own, std::move(route->address), std::move(name), route->over_tor, route->fallback);
    co_await std::move(connecting);
  } else if (command.starts_with("tor-") && !api.settings.tor) {
    co_await say(page, QUORLAN_WITH_TOR ? kTorMissingLine : kNoTorLine);
  } else if (command == "tor-listen") {
    co_await tor_listen_flow(api, page, *own);
  } else if (command.starts_with("tor-connect ")) {
    std::string target = after(command, "tor-connect ");
    if (!net::parse_onion_address(target)) {
      co_await say(page, "connect failed: not an onion address: ", target);
      co_return;
    }
    auto connecting = connect_flow(api, page, *own, std::move(target), std::nullopt, true);
    co_await std::move(connecting);
  } else if (command.starts_with("connect ")) {
    std::string target = after(command, "connect ");
    co_await connect_flow(api, page, *own, std::move(target), std::nullopt);
  } else {
    std::string address = command == "listen" ? std::string(kDefaultListen) : after(command, "listen ");
    co_await listen_flow(api, page, *own, std::move(address));
  }
}

}  // namespace quorlan::api
