/*
 * Holds a watch open until one of its tokens has a blob, its wait ends or the client's socket
 * becomes readable. serve_watch checks the request, takes a slot for its source, puts a waiter on
 * the board and only then looks at the queues, so a deposit arriving during that look is still
 * noted. The board keeps bare pointers and takes no lock, so a waiter must be removed before it is
 * destroyed.
 */
#include "relay/relay_watch.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/console.h"
#include "quorlan/framing.h"

namespace quorlan::relay {

std::string watch_log(std::size_t tokens, std::size_t holding) {
  return "[relay] watch " + std::to_string(tokens) + " token(s) → " + std::to_string(holding) + " holding";
}

void WatchBoard::add(Waiter& w, std::span<const relay::Token> tokens) {
  for (const auto& t : tokens) {
    auto& list = by_token_[t];
    // A token named twice in one request still lists the waiter once.
    if (std::find(list.begin(), list.end(), &w) == list.end()) list.push_back(&w);
  }
  all_.push_back(&w);
  ++waiters_;
}

void WatchBoard::remove(Waiter& w, std::span<const relay::Token> tokens) {
  for (const auto& t : tokens) {
    auto it = by_token_.find(t);
    if (it == by_token_.end()) continue;
    std::erase(it->second, &w);
    if (it->second.empty()) by_token_.erase(it);
  }
  std::erase(all_, &w);
  --waiters_;
}

void WatchBoard::deposited(const relay::Token& token) {
  auto it = by_token_.find(token);
  if (it == by_token_.end()) return;
  for (Waiter* w : it->second) {
    if (std::find(w->hits.begin(), w->hits.end(), token) == w->hits.end()) w->hits.push_back(token);
    // Cancelling a timer nobody waits on does nothing, so the hit is recorded first and
    // serve_watch looks at `hits` before it waits.
    w->wake.cancel();
  }
}

void WatchBoard::recheck_all() {
  for (Waiter* w : all_) {
    w->recheck = true;
    w->wake.cancel();
  }
}

bool WatchBoard::admit(const Source& source, std::uint64_t limit) {
  auto& n = per_source_[source];
  if (n >= limit) {
    // n is 0 here only when limit is 0; the entry operator[] has just made is taken out again.
    // With limit 2, a third watch finds n = 2 and leaves the count alone.
    if (n == 0) per_source_.erase(source);
    return false;
  }
  ++n;
  return true;
}

void WatchBoard::release(const Source& source) {
  auto it = per_source_.find(source);
  if (it != per_source_.end() && --it->second == 0) per_source_.erase(it);
}

namespace asio = boost::asio;
using asio::ip::tcp;

using Source = WatchBoard::Source;

asio::awaitable<RelayReply> serve_watch(tcp::socket& socket, WatchFront& front, const RelayLimits& limits,
                                        const Source& source, ByteView payload, Deadline& deadline, bool followed,
                                        const platform::Clock& clock) {
  auto admitting = front.admit(payload, clock.now_seconds());
  WatchAdmission admitted = co_await std::move(admitting);
  if (admitted.refused) co_return std::move(*admitted.refused);
  WatchBoard& board = *front.board;
  if (!board.admit(source, limits.watches_per_address)) co_return rejected(relay::Op::Watch, kRejectFull);
  const std::vector<relay::Token> tokens = std::move(admitted.body.tokens);
  const auto wait = std::chrono::seconds(std::min(admitted.body.wait, relay::kMaxWatchSeconds));
  deadline.at = std::chrono::steady_clock::now() + wait + kIdleTimeout;

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer wake(ex), expiry(ex);
  expiry.expires_after(wait);
  WatchBoard::Waiter waiter(wake);
  board.add(waiter, tokens);
  // Gives back the board entry and the source's slot on every way out, exceptions included.
  // Declared after the waiter and the tokens, it runs before they are destroyed.
  struct Leave {
    WatchBoard& board;
    WatchBoard::Waiter& waiter;
    const std::vector<relay::Token>& tokens;
    const Source& source;
    ~Leave() {
      board.remove(waiter, tokens);
      board.release(source);
    }
  } leave{board, waiter, tokens, source};

  // Lists the found tokens in request order, once each: a request for A, B, A with B and A found
  // answers A, B and logs 3 tokens, 2 holding.
  auto answer = [&](const std::vector<relay::Token>& found) {
    std::vector<relay::Token> ordered;
    for (const auto& t : tokens) {
      if (std::find(found.begin(), found.end(), t) != found.end() &&
          std::find(ordered.begin(), ordered.end(), t) == ordered.end())
        ordered.push_back(t);
    }
    return RelayReply{frame_kind::kRelayBlobs, relay::encode_token_list(ordered),
                      watch_log(tokens.size(), ordered.size())};
  };
  auto looking = front.holding(tokens, clock.now_seconds());
  auto held = co_await std::move(looking);
  if (!held) co_return rejected(relay::Op::Watch, kRejectUnavailable);
  // A request already sent behind the watch ends it as soon as it is looked at.
  if (!held->empty() || wait.count() == 0 || followed) co_return answer(*held);
  platform::out("[relay] watch " + std::to_string(tokens.size()) + " token(s) waiting");
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    if (!waiter.hits.empty()) co_return answer(waiter.hits);
    if (waiter.recheck) {
      // Cleared before the lookup, so that a recheck asked for while it runs is not lost. A failed
      // or empty lookup goes back to waiting.
      waiter.recheck = false;
      auto again = front.holding(tokens, clock.now_seconds());
      held = co_await std::move(again);
      if (held && !held->empty()) co_return answer(*held);
      continue;
    }
    wake.expires_at(asio::steady_timer::time_point::max());
    // as_tuple makes a cancelled wait a plain result; thrown as an exception, it would not count
    // as success and || would keep waiting for the others. The socket wait reads no bytes, so a
    // following request stays there for the next read.
    auto woken = co_await (wake.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           expiry.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)));
    if (woken.index() == 0) continue;  // a deposit or a recheck (looked at above)
    co_return answer({});              // the wait is over, or the client spoke or left
  }
}

}  // namespace quorlan::relay
