/*
 * Runs a relay in one of two forms that share the same accept-and-serve loop and differ in where a
 * request goes. Each form builds a request handler and a set of watch callbacks over its back end
 * and passes both to serve, which drives the single io_context. With a local store, frames go
 * through the service and the commit scheduler, while a periodic coroutine sweeps expired blobs.
 * With Redis, frames go to a front over a shared client, and a second client listens for deposits
 * announced by other processes.
 */
#include "relay/relay_server.h"

#include <chrono>
#include <optional>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/console.h"
#include "relay/commit_scheduler.h"
#include "relay/listener.h"
#include "relay/redis_relay.h"
#include "relay/relay_watch.h"

namespace quorlan::relay {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kSweepPeriod = 600s;

asio::awaitable<void> sweeper(RelayService& service, const platform::Clock& clock) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The wait comes last, so the first sweep runs as soon as the runtime starts and blobs that
  // expired while the relay was down need not wait 600 s.
  for (;;) {
    service.sweep(clock.now_seconds());
    service.commit();  // starts the compaction the sweep may have asked for
    timer.expires_after(kSweepPeriod);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The banner: the access line (`held` says what the relay starts with) and the storage line.
void print_banner(const RelayServerConfig& config, const std::string& held, const std::string& persists_to) {
  const bool gated = config.key.has_value();
  platform::out("oblivious relay on " + config.bind_address + " — " + (gated ? "GATED (shared key)" : "OPEN") +
                " access, PoW " + std::to_string(config.difficulty) + " bits, " + held);
  if (!gated)
    platform::err("[relay] NOTE: running OPEN (no QUORLAN_RELAY_KEY). Anyone may use it; set the key to gate access.");
  platform::out("  stores opaque blobs by token, burns on pull, persists to " + persists_to);
}

}  // namespace

Status run_relay_server(RelayServerConfig config, std::unique_ptr<relay::RelayStore> store,
                        const platform::Clock& clock) {
  // Loading comes before binding: a store that cannot be read ends the start before a port is
  // taken.
  auto loaded = store->load();
  if (!loaded) return fail(loaded.error());
  for (const auto& note : loaded->notes) platform::err(note);

  asio::io_context io(1);
  auto acceptor = bind_listener(io, config.bind_address);
  if (!acceptor) return fail(acceptor.error());
  print_banner(config, std::to_string(loaded->restored) + " msg(s) restored", store->path());

  // The banner had to be printed before this line, which moves config and store away; later code
  // reads the settings through service.config().
  RelayService service(std::move(config), std::move(store), std::move(loaded->queues));
  // Restores the replay entries, so that a request answered before a restart is still refused if
  // it is sent again.
  service.remember(loaded->seen, clock.now_seconds());
  asio::co_spawn(io, sweeper(service, clock), asio::detached);
  CommitScheduler commits(service, io.get_executor());
  RequestHandler handle = [&](const ChatFrame& frame) { return handled(service, commits, frame, clock); };
  WatchBoard board;
  WatchFront front;
  front.board = &board;
  front.admit = [&](ByteView payload, std::uint64_t now) -> asio::awaitable<WatchAdmission> {
    co_return service.admit_watch(payload, now);
  };
  front.holding = [&](std::vector<relay::Token> tokens,
                      std::uint64_t now) -> asio::awaitable<Result<std::vector<relay::Token>>> {
    co_return service.holding(tokens, now);
  };
  return serve(io, *acceptor, handle, service.config().limits, service.config().watch ? &front : nullptr, clock);
}

Status run_redis_relay_server(RelayServerConfig config, std::vector<relay::redis::NodeAddress> seeds,
                              const platform::Clock& clock) {
  asio::io_context io(1);
  auto acceptor = bind_listener(io, config.bind_address);
  if (!acceptor) return fail(acceptor.error());
  std::string where = "redis";
  // Two seeds give "redis host1:port,host2:port": a space before the first, commas between the
  // rest.
  for (std::size_t i = 0; i < seeds.size(); ++i) where += (i == 0 ? " " : ",") + seeds[i].text();
  print_banner(config, "queues kept in Redis", where);

  relay::redis::Client client(io.get_executor(), relay::redis::ClientSettings{seeds});
  WatchBoard board;
  // RedisRelay keeps a reference to config, so config must stay in place, unmoved, for as long as
  // this front is used.
  RedisRelay redis_front(config, client, config.watch ? &board : nullptr);
  RequestHandler handle = [&](const ChatFrame& frame) {
    return redis_front.handle(frame.kind, frame.payload, clock.now_seconds());
  };
  WatchFront front;
  front.board = &board;
  front.admit = [&](ByteView payload, std::uint64_t now) { return redis_front.admit_watch(payload, now); };
  // Not a coroutine itself: the tokens are moved into the awaitable that holding returns, so
  // nothing refers to this lambda's parameters once it has returned.
  front.holding = [&](std::vector<relay::Token> tokens, std::uint64_t now) {
    return redis_front.holding(std::move(tokens), now);
  };
  // Deposits made through the other relay processes reach this one's watches through Redis.
  std::optional<relay::redis::Client> listener;
  if (config.watch) {
    listener.emplace(io.get_executor(), relay::redis::ClientSettings{seeds});
    asio::co_spawn(io, redis_front.listen(*listener), asio::detached);
  }
  return serve(io, *acceptor, handle, config.limits, config.watch ? &front : nullptr, clock);
}

}  // namespace quorlan::relay
