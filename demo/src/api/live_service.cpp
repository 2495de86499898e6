#include "api/live_service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/ws_bridge.h"
#include "app/directory.h"
#include "net/direct.h"
#include "store/onboarding_store.h"

namespace quorlan::api {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A publishing that failed (relay away) is tried again after this long.
constexpr std::chrono::seconds kRetry{60};
// Connections still in their handshake at once; further ones are closed at once.
constexpr std::size_t kMaxAnswering = 16;
// Records are republished this long after an hour starts (clocks of the two sides differ a little).
constexpr std::uint64_t kAfterHourStart = 5;

asio::awaitable<Result<app::DirPublishOutcome>> publish_on(Api& api, std::string relay_address,
                                                           std::vector<DirectoryAddress> addresses) {
  net::RelayClient relay = relay_client(api, std::move(relay_address));
  auto publishing = app::dir_publish_addresses(api.profile, relay, std::move(addresses));
  co_return co_await std::move(publishing);
}

}  // namespace

struct LiveService::Run {
  explicit Run(net::LiveEndpoint ep, asio::any_io_executor ex)
      : acceptor(std::move(ep.acceptor)), addresses(std::move(ep.addresses)), timer(std::move(ex)) {}
  tcp::acceptor acceptor;
  std::vector<DirectoryAddress> addresses;
  asio::steady_timer timer;
  bool stopped = false;  // under the service's mutex
  bool again = false;    // publish again without waiting (a contact was added); under the mutex
};

LiveService::LiveService(Api& api, asio::any_io_executor io, std::unique_ptr<net::LiveTransport> transport)
    : api_(api),
      io_(asio::make_strand(io)),
      transport_(std::move(transport)),
      chats_(io, api.profile, api.arrivals, received_folder(api.profile)) {}

void LiveService::shutdown() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    run = std::exchange(run_, nullptr);
    if (run) run->stopped = true;
  }
  if (run) {
    boost::system::error_code ignored;
    run->acceptor.close(ignored);
    run->timer.cancel();
  }
  chats_.shutdown();
  io_ = asio::any_io_executor{};  // the strand belongs to the runtime too
}

LiveStatus LiveService::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void LiveService::set_problem(const std::shared_ptr<Run>& run, std::string problem) {
  std::lock_guard lock(mutex_);
  if (run && run->stopped) return;
  status_.problem = std::move(problem);
}

void LiveService::stop_running() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    run = std::exchange(run_, nullptr);
    status_.address.clear();
    status_.problem.clear();
    if (run) run->stopped = true;
  }
  if (!run) return;
  // Closed on the strand the listener's operations run on.
  asio::post(io_, [run] {
    boost::system::error_code ignored;
    run->acceptor.close(ignored);
    run->timer.cancel();
  });
}

asio::awaitable<void> LiveService::start(std::uint16_t port) {
  auto relay = effective_relay(api_);
  if (!relay) {
    set_problem(nullptr, "needs a relay: your contacts find your address there (Settings → Relay)");
    co_return;
  }
  auto opening = transport_->open(io_, port, *relay);
  auto opened = co_await std::move(opening);
  if (!opened) {
    set_problem(nullptr, opened.error().full());
    co_return;
  }
  if (opened->port != port) {
    auto guard = co_await take_lock(api_.locks.settings);
    if (auto settings = store::load_settings(api_.profile)) {
      settings->live_port = opened->port;
      (void)store::save_settings(api_.profile, *settings);
    }
  }
  std::string shown = opened->shown;
  auto run = std::make_shared<Run>(std::move(*opened), io_);
  {
    std::lock_guard lock(mutex_);
    run_ = run;
    status_.address = std::move(shown);
    status_.problem.clear();
  }
  asio::co_spawn(io_, accept_loop(run), asio::detached);
  asio::co_spawn(io_, publish_loop(run), asio::detached);
}

asio::awaitable<Result<LiveStatus>> LiveService::set(bool on) {
  auto switching = co_await take_lock(switching_);
  std::uint16_t port = 0;
  {
    auto guard = co_await take_lock(api_.locks.settings);
    auto settings = store::load_settings(api_.profile);
    if (!settings) co_return fail(settings.error());
    port = settings->live_port;
    if (settings->live != on) {
      settings->live = on;
      if (auto st = store::save_settings(api_.profile, *settings); !st) co_return fail(st.error());
    }
  }
  {
    std::lock_guard lock(mutex_);
    status_.on = on;
  }
  if (!on) {
    stop_running();
  } else if (!status().address.empty()) {
    // Already listening.
  } else {
    co_await start(port);
  }
  co_return status();
}

asio::awaitable<void> LiveService::resume() {
  auto settings = store::load_settings(api_.profile);
  if (!settings || !settings->live) co_return;
  (void)co_await set(true);
}

asio::awaitable<void> LiveService::accept_loop(std::shared_ptr<Run> run) {
  for (;;) {
    auto [ec, socket] = co_await run->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!run->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      asio::steady_timer pause(io_, std::chrono::milliseconds(100));
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      if (answering_ >= kMaxAnswering) continue;  // the socket closes here
      ++answering_;
    }
    // Each peer on its own: a slow handshake does not hold up the next one.
    auto done = [this](auto&&...) {
      std::lock_guard lock(mutex_);
      --answering_;
    };
    asio::co_spawn(asio::make_strand(socket.get_executor()), answer(std::move(socket)), done);
  }
}

// Only contacts: a key pinned for none is hung up on right after the handshake, as is a peer that
// fails it or cannot be pinned; nothing of them reaches the page or the contact list.
asio::awaitable<void> LiveService::answer(tcp::socket socket) {
  auto own = co_await own_identity(api_);
  if (!own) co_return;
  std::string peer_address = net::remote_address_text(socket).value_or("unknown");
  app::DirectChatOptions options;
  options.contacts_lock = &api_.locks.contacts;
  options.contacts_only = true;
  auto answering = app::answer_direct(api_.profile, *own, std::move(socket), std::move(options));
  auto answered = co_await std::move(answering);
  if (!answered) co_return;
  chats_.adopt(std::move(*answered), own->public_key, std::move(peer_address));
}

void LiveService::republish() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    run = run_;
    if (run) run->again = true;
  }
  if (run) asio::post(io_, [run] { run->timer.cancel(); });
}

asio::awaitable<void> LiveService::publish_loop(std::shared_ptr<Run> run) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (run->stopped) co_return;
      run->again = false;  // this round takes in every contact added so far
    }
    std::chrono::seconds wait = kRetry;
    if (auto relay = effective_relay(api_)) {
      // Sealing and depositing carry proof of work: on the workers.
      auto work = publish_on(api_, *relay, run->addresses);
      auto publishing = on_workers(api_, std::move(work));
      auto published = co_await std::move(publishing);
      if (published) {
        const std::uint64_t now = api_.profile.clock().now_seconds();
        std::lock_guard lock(mutex_);
        if (run->stopped) co_return;
        status_.problem.clear();
        status_.published = published->published.size();
        status_.published_at = now;
        wait = std::chrono::seconds(3600 - now % 3600 + kAfterHourStart);
      } else {
        set_problem(run, "could not publish your address: " + published.error().message());
      }
    } else {
      set_problem(run, "needs a relay: your contacts find your address there (Settings → Relay)");
    }
    {
      std::lock_guard lock(mutex_);
      if (std::exchange(run->again, false)) continue;
    }
    run->timer.expires_after(wait);
    auto [ec] = co_await run->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;  // cancelled: the loop sees `stopped`
  }
}

}  // namespace quorlan::api
