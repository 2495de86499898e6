#include "relay/relay_server.h"

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <functional>
#include <algorithm>
#include <array>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <span>

#include "platform/console.h"
#include "net/frame_io.h"
#include "net/relay_client.h"
#include "relay/redis_relay.h"
#include "relay/relay_watch.h"
#include "store/clock.h"

namespace quorlan::net {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using relay::Op;
using relay_store::Queue;
using relay_store::Queues;
using relay_store::StoredBlob;

constexpr auto kSweepPeriod = 600s;
constexpr auto kIdleTimeout = 60s;
constexpr auto kAcceptPause = 100ms;

std::uint64_t unix_now() {
  return system_clock().now_seconds();
}

// Age of a blob; an arrival in the future counts as age 0.
std::uint64_t age(std::uint64_t now, std::uint64_t arrival) { return now > arrival ? now - arrival : 0; }

void persist_warning(const Status& st) {
  if (st) return;
  const Error& e = st.error();
  const std::string& reason = e.causes().empty() ? e.message() : e.causes().back();
  console::err("[relay] WARNING: could not persist state: " + reason);
}

// The unexpired blobs of `queue` from its front, in order, as long as their blob list fits in one
// reply frame (the first one always does). `passed` is the number of queue entries looked at,
// returned or expired; `waiting` the number of unexpired blobs in the whole queue. A reply cut
// short here leaves the remaining blobs for the next request.
struct Prefix {
  std::vector<ByteView> kept;
  std::size_t passed = 0;
  std::size_t waiting = 0;
  Bytes reply() const { return relay::encode_blob_list(kept, static_cast<std::uint32_t>(waiting)); }
};

// `ordered`: the arrivals never decrease along the queue (as long as the relay's clock does not
// step back), so its expired blobs are the ones at its front and everything after the reply's end
// is still waiting: the walk is bounded by one reply instead of the queue's length.
Prefix fitting_prefix(const relay_store::Queue& queue, std::uint64_t now, std::uint64_t ttl, bool ordered) {
  Prefix p;
  std::size_t size = 4;
  bool full = false;
  std::size_t start = 0;
  if (ordered) {
    auto first = std::partition_point(queue.begin(), queue.end(),
                                      [&](const StoredBlob& b) { return age(now, b.arrival) > ttl; });
    start = p.passed = static_cast<std::size_t>(first - queue.begin());
  }
  for (std::size_t i = start; i < queue.size(); ++i) {
    const StoredBlob& b = queue[i];
    if (age(now, b.arrival) > ttl) {
      if (!full) p.passed = i + 1;
      continue;
    }
    ++p.waiting;
    if (full) continue;
    if (!p.kept.empty() && size + 4 + b.data.size() > MAX_FRAME_PAYLOAD) {
      full = true;
      if (ordered) {
        p.waiting += queue.size() - i - 1;
        break;
      }
      continue;
    }
    size += 4 + b.data.size();
    p.kept.emplace_back(b.data);
    p.passed = i + 1;
  }
  return p;
}

RelayService::Reply reject(std::string_view text, std::string log = {}) {
  return {frame_kind::kRelayRejected, Bytes(as_bytes(text).begin(), as_bytes(text).end()), std::move(log)};
}

// The refusal of a change that could not be made durable.
RelayService::Reply unavailable(Op op) {
  const std::string name(kRejectUnavailable);
  return reject(name, op == Op::Deposit ? "[relay] deposit rejected: " + name : "[relay] pull rejected: " + name);
}

}  // namespace

// A change made to the queues whose record the store has not made durable yet: its reply waits,
// and it is undone if the store drops it.
struct PendingChange {
  std::uint64_t seq = 0;
  Op op = Op::Deposit;
  relay::Token token{};
  Queue taken;  // a pull: the blobs it removed from the front of the queue, in order
  RelayService::Reply reply;
  std::function<void(RelayService::Reply)> done;
};

// What a queue holds, kept beside it so that neither the limits nor a reply walk the queue.
struct Tally {
  std::uint64_t bytes = 0;
  bool ordered = true;  // arrivals never decrease along the queue
};

struct RelayService::State {
  std::mutex mu;
  Queues queues;
  DigestMap<Tally> tallies;  // one per queue
  relay::ReplayCache replay;
  std::uint64_t stored_bytes = 0;
  std::deque<PendingChange> pending;  // in store order
};

namespace {

std::uint64_t bytes_of(const Queue& q) {
  std::uint64_t n = 0;
  for (const auto& b : q) n += b.data.size();
  return n;
}

std::uint64_t bytes_of(const Queues& queues) {
  std::uint64_t n = 0;
  for (const auto& [token, q] : queues) n += bytes_of(q);
  return n;
}

Tally tally_of(const Queue& q) {
  Tally t;
  t.bytes = bytes_of(q);
  for (std::size_t i = 1; i < q.size() && t.ordered; ++i) t.ordered = q[i - 1].arrival <= q[i].arrival;
  return t;
}

DigestMap<Tally> tallies_of(const Queues& queues) {
  DigestMap<Tally> out;
  for (const auto& [token, q] : queues) out[token] = tally_of(q);
  return out;
}

}  // namespace

RelayService::RelayService(RelayServerConfig config, std::unique_ptr<relay_store::RelayStore> store,
                           relay_store::Queues restored)
    : config_(std::move(config)), store_(std::move(store)), state_(std::make_unique<State>()) {
  state_->queues = std::move(restored);
  state_->stored_bytes = bytes_of(state_->queues);
  state_->tallies = tallies_of(state_->queues);
  relay_store::Listener listener;
  listener.settled = [this](std::uint64_t through, const Status& st) { settled(through, st); };
  listener.warning = [](const Status& st) { persist_warning(st); };
  store_->start(std::move(listener));
}

RelayService::~RelayService() { store_.reset(); }

void RelayService::remember(std::span<const relay_store::SeenEntry> seen, std::uint64_t now) {
  std::lock_guard lock(state_->mu);
  for (const auto& [id, ts] : seen) state_->replay.insert(id, ts);
  state_->replay.purge(now);
}

RelayService::Reply RelayService::handle(std::uint8_t kind, ByteView payload, std::uint64_t now) {
  std::promise<Reply> promise;
  auto future = promise.get_future();
  if (submit(kind, payload, now, [&promise](Reply r) { promise.set_value(std::move(r)); })) commit();
  return future.get();
}

bool RelayService::submit(std::uint8_t kind, ByteView payload, std::uint64_t now, std::function<void(Reply)> done) {
  auto reply_now = [&done](Reply r) {
    done(std::move(r));
    return false;
  };
  auto op = relay::op_for_kind(kind);
  // A watch is served by the connection, which waits (admit_watch and holding below).
  if (!op || *op == Op::Watch) return reply_now(reject(relay::kRejectUnknown));
  auto req = relay::parse_request(payload);
  if (!req) return reply_now(reject(relay::kRejectMalformed));
  const relay::Token& token = req->header.token;
  const std::string prefix = relay::token_prefix(token);

  std::unique_lock lock(state_->mu);
  relay::CheckPolicy policy{now, config_.difficulty, config_.key ? &*config_.key : nullptr};
  if (auto err = relay::check_request(*op, *req, policy, state_->replay)) {
    std::string name(relay::relay_error_name(*err));
    lock.unlock();
    switch (*op) {
      case Op::Deposit: return reply_now(reject(name, "[relay] deposit rejected: " + name));
      case Op::Pull: return reply_now(reject(name, "[relay] pull rejected: " + name));
      case Op::Peek:
      case Op::Watch: return reply_now(reject(name));
    }
  }
  const relay_store::SeenEntry seen{relay::request_id(*op, req->header, relay::blob_hash(*op, req->blob)),
                                    req->header.timestamp};

  PendingChange change;
  change.op = *op;
  change.token = token;
  relay_store::Recorded recorded;
  switch (*op) {
    case Op::Deposit: {
      const std::uint64_t size = req->blob.size();
      auto [it, fresh] = state_->queues.try_emplace(token);
      Tally& tally = state_->tallies[token];
      const RelayLimits& lim = config_.limits;
      if (it->second.size() + 1 > lim.token_blobs || tally.bytes + size > lim.token_bytes ||
          state_->stored_bytes + size > lim.total_bytes) {
        if (fresh) {
          state_->queues.erase(it);
          state_->tallies.erase(token);
        }
        lock.unlock();
        return reply_now(reject(kRejectFull, "[relay] deposit rejected: " + std::string(kRejectFull)));
      }
      auto& q = it->second;
      if (!q.empty() && q.back().arrival > now) tally.ordered = false;
      tally.bytes += size;
      q.push_back(StoredBlob{Bytes(req->blob.begin(), req->blob.end()), now});
      state_->stored_bytes += size;
      change.reply = {frame_kind::kRelayAck, {},
                      "[relay] deposit under " + prefix + "… (" + std::to_string(size) + " opaque bytes)"};
      recorded = store_->deposited(state_->queues, token, q.back(), seen);
      break;
    }
    case Op::Pull: {
      // The reply takes the unexpired blobs in queue order while they fit in one frame; the blobs
      // it passed over (returned or expired) leave the queue and the rest stay for the next pull.
      auto it = state_->queues.find(token);
      Prefix p;
      if (it != state_->queues.end()) p = fitting_prefix(it->second, now, config_.ttl, state_->tallies[token].ordered);
      Bytes reply = p.reply();
      const std::size_t returned = p.kept.size();
      if (it != state_->queues.end()) {
        Queue& q = it->second;
        const std::size_t removed = (p.passed == q.size() || returned == p.waiting) ? q.size() : p.passed;
        change.taken.assign(std::make_move_iterator(q.begin()),
                            std::make_move_iterator(q.begin() + static_cast<std::ptrdiff_t>(removed)));
        q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(removed));
        const std::uint64_t taken_bytes = bytes_of(change.taken);
        state_->stored_bytes -= taken_bytes;
        if (q.empty()) {
          state_->queues.erase(it);  // nothing unexpired stays behind
          state_->tallies.erase(token);
        } else {
          state_->tallies[token].bytes -= taken_bytes;
        }
      }
      change.reply = {frame_kind::kRelayBlobs, std::move(reply),
                      "[relay] pull " + prefix + "… → " + std::to_string(returned) + " message(s), burned"};
      if (returned == 0) {
        lock.unlock();
        return reply_now(std::move(change.reply));
      }
      recorded = store_->pulled(state_->queues, token, seen);
      break;
    }
    case Op::Watch: return reply_now(reject(relay::kRejectUnknown));
    case Op::Peek: {
      Prefix p;
      if (auto it = state_->queues.find(token); it != state_->queues.end()) {
        p = fitting_prefix(it->second, now, config_.ttl, state_->tallies[token].ordered);
      }
      Reply r{frame_kind::kRelayBlobs, p.reply(),
              "[relay] peek " + prefix + "… → " + std::to_string(p.kept.size()) + " record(s)"};
      lock.unlock();
      return reply_now(std::move(r));
    }
  }

  if (recorded.status) {
    // Settled at once.
    if (*recorded.status) {
      lock.unlock();
      return reply_now(std::move(change.reply));
    }
    persist_warning(*recorded.status);
    undo(change);
    lock.unlock();
    return reply_now(unavailable(change.op));
  }
  change.seq = recorded.seq;
  change.done = std::move(done);
  state_->pending.push_back(std::move(change));
  return true;
}

// Called under the state lock, newest change first.
void RelayService::undo(PendingChange& change) {
  auto& queues = state_->queues;
  if (change.op == Op::Deposit) {
    // Every later change was undone before, so the deposited blob is the last one of its queue
    // (unless a sweep expired the whole queue).
    auto it = queues.find(change.token);
    if (it == queues.end() || it->second.empty()) return;
    const std::uint64_t size = it->second.back().data.size();
    state_->stored_bytes -= size;
    it->second.pop_back();
    if (it->second.empty()) {
      queues.erase(it);
      state_->tallies.erase(change.token);
    } else {
      state_->tallies[change.token].bytes -= size;
    }
  } else if (!change.taken.empty()) {
    Queue& q = queues[change.token];
    const std::uint64_t size = bytes_of(change.taken);
    state_->stored_bytes += size;
    q.insert(q.begin(), std::make_move_iterator(change.taken.begin()), std::make_move_iterator(change.taken.end()));
    Tally& tally = state_->tallies[change.token];
    tally.bytes += size;
    if (tally.ordered) tally.ordered = tally_of(q).ordered;
  }
}

void RelayService::settled(std::uint64_t through, const Status& status) {
  std::vector<std::pair<std::function<void(Reply)>, Reply>> ready;
  {
    std::lock_guard lock(state_->mu);
    auto& pending = state_->pending;
    if (status) {
      while (!pending.empty() && pending.front().seq <= through) {
        ready.emplace_back(std::move(pending.front().done), std::move(pending.front().reply));
        pending.pop_front();
      }
    } else {
      // The store dropped every change it had not made durable: undo them all, newest first, and
      // refuse their requests.
      persist_warning(status);
      for (auto it = pending.rbegin(); it != pending.rend(); ++it) undo(*it);
      for (auto& c : pending) ready.emplace_back(std::move(c.done), unavailable(c.op));
      pending.clear();
      store_->resume();
    }
  }
  // The lines of the whole batch go out in one write, before any of its replies leaves.
  std::string lines;
  for (auto& [done, reply] : ready) {
    if (reply.log.empty()) continue;
    lines += reply.log;
    lines += '\n';
    reply.logged = true;
  }
  if (!lines.empty()) console::out_raw(lines);
  for (auto& [done, reply] : ready) done(std::move(reply));
}

void RelayService::sweep(std::uint64_t now) {
  std::lock_guard lock(state_->mu);
  bool dropped = false;
  for (auto it = state_->queues.begin(); it != state_->queues.end();) {
    const bool here = std::erase_if(it->second, [&](const StoredBlob& b) { return age(now, b.arrival) > config_.ttl; }) > 0;
    dropped |= here;
    if (it->second.empty()) {
      state_->tallies.erase(it->first);
      it = state_->queues.erase(it);
    } else {
      if (here) state_->tallies[it->first] = tally_of(it->second);
      it = std::next(it);
    }
  }
  state_->stored_bytes = bytes_of(state_->queues);
  state_->replay.purge(now);
  persist_warning(store_->swept(state_->queues, dropped));
}

void RelayService::flush() { store_->flush(); }

RelayService::WatchAdmission RelayService::admit_watch(ByteView payload, std::uint64_t now) {
  WatchAdmission out;
  auto req = relay::parse_request(payload);
  std::optional<relay::WatchBody> body;
  if (req) body = relay::parse_watch_body(req->blob);
  if (!body) {
    out.refused = reject(relay::kRejectMalformed);
    return out;
  }
  std::lock_guard lock(state_->mu);
  relay::CheckPolicy policy{now, config_.difficulty, config_.key ? &*config_.key : nullptr};
  if (auto err = relay::check_request(Op::Watch, *req, policy, state_->replay)) {
    std::string name(relay::relay_error_name(*err));
    out.refused = reject(name, "[relay] watch rejected: " + name);
    return out;
  }
  out.body = std::move(*body);
  return out;
}

std::vector<relay::Token> RelayService::holding(std::span<const relay::Token> tokens, std::uint64_t now) {
  std::vector<relay::Token> out;
  std::lock_guard lock(state_->mu);
  for (const relay::Token& t : tokens) {
    auto it = state_->queues.find(t);
    if (it == state_->queues.end()) continue;
    // Looked at from the back, where the youngest blobs are.
    const auto& q = it->second;
    if (std::none_of(q.rbegin(), q.rend(), [&](const StoredBlob& b) { return age(now, b.arrival) <= config_.ttl; }))
      continue;
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

void RelayService::commit() { store_->commit(); }

std::size_t RelayService::waiting() {
  std::lock_guard lock(state_->mu);
  return state_->pending.size();
}

namespace {

// Group commit: a change's record is written by one commit posted behind the handlers that are
// ready now, so the requests that arrived together share one sync, as do those that arrive while
// it runs. Clients whose replies left together come back spread out, so a commit that finds fewer
// changes waiting than the recent batches held waits a little for the rest (at most half the last
// commit's time, and never more than 2 ms). Only the event loop's thread uses this.
class CommitScheduler {
 public:
  CommitScheduler(RelayService& service, asio::any_io_executor ex) : service_(service), timer_(ex) {}

  void want() {
    if (posted_) {
      // A lingering commit goes at once when the batch it waits for is complete.
      if (lingering_ && service_.waiting() >= recent_max()) timer_.cancel();
      return;
    }
    posted_ = true;
    first_ = std::chrono::steady_clock::now();
    asio::post(timer_.get_executor(), [this] { run(); });
  }

 private:
  void run() {
    const auto now = std::chrono::steady_clock::now();
    const std::size_t waiting = service_.waiting();
    const auto linger = std::min<std::chrono::steady_clock::duration>(last_commit_ / 2, 2ms);
    if (waiting < recent_max() && now - first_ < linger) {
      lingering_ = true;
      timer_.expires_after(100us);
      timer_.async_wait([this](const boost::system::error_code&) { run(); });
      return;
    }
    lingering_ = false;
    posted_ = false;
    batches_[next_++ % batches_.size()] = waiting;
    service_.commit();
    last_commit_ = std::chrono::steady_clock::now() - now;
  }
  std::size_t recent_max() const { return *std::max_element(batches_.begin(), batches_.end()); }

  RelayService& service_;
  asio::steady_timer timer_;
  bool posted_ = false;
  bool lingering_ = false;  // run() waits on the timer for more changes
  std::chrono::steady_clock::time_point first_;
  std::chrono::steady_clock::duration last_commit_{};
  std::array<std::size_t, 16> batches_{};
  std::size_t next_ = 0;
};

// Hands a request to the service and resumes the calling coroutine on its own executor with the
// reply, which may come from another thread.
asio::awaitable<RelayService::Reply> handled(RelayService& service, CommitScheduler& commits, const ChatFrame& frame) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(RelayService::Reply)>(
      [&](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        bool waits = service.submit(frame.kind, frame.payload, unix_now(), [h, ex](RelayService::Reply r) {
          asio::post(ex, [h, r = std::move(r)]() mutable { std::move (*h)(std::move(r)); });
        });
        if (waits) commits.want();
      },
      asio::use_awaitable);
}

// Writes a reply frame: its header and the payload go out as two pieces, so a large blob list is
// not copied once more into a frame buffer. Replies never exceed one frame.
asio::awaitable<Status> write_reply(tcp::socket& socket, const RelayService::Reply& reply) {
  const auto len = static_cast<std::uint32_t>(reply.payload.size());
  const std::array<std::uint8_t, kFrameHeaderSize> header{
      kWireVersion, reply.kind, static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
      static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(header), asio::buffer(reply.payload)};
  auto [ec, n] = co_await asio::async_write(socket, pieces, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(io_error(ec));
  co_return Status{};
}

// Answers one request frame: the journal service, or the Redis front.
using RequestHandler = std::function<asio::awaitable<RelayService::Reply>(const ChatFrame&)>;

// When a connection is closed unless it moves on. Moved later by assignment (the watchdog finds
// out when it wakes); brought forward by pull_in(), which wakes the watchdog.
struct Deadline {
  std::chrono::steady_clock::time_point at;
  asio::steady_timer* timer = nullptr;  // the watchdog's
  bool rearm = false;

  void pull_in(std::chrono::steady_clock::time_point earlier) {
    if (earlier >= at) return;
    at = earlier;
    if (timer != nullptr) {
      rearm = true;
      timer->cancel();
    }
  }
};

// Reads request frames off one connection. It waits until the socket is readable, then takes
// what has arrived with one receive into a buffer shared by the event loop's connections: a
// small request costs one wake-up and one system call. Bytes of a following request that came
// along are kept for it; a payload that has not fully arrived is read into its own buffer, which
// grows as its bytes arrive (at most doubling), so a peer that announces a large frame and sends
// little makes the relay hold little.
class RequestReader {
 public:
  explicit RequestReader(tcp::socket& socket) : socket_(socket) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);  // receive() reads only what has arrived
  }

  // Once the first byte of a frame is in, the whole frame must arrive within `frame_time`:
  // `deadline` is brought forward to then, and bytes trickling in do not move it.
  asio::awaitable<Result<ChatFrame>> next(Deadline& deadline, std::chrono::steady_clock::duration frame_time) {
    if (kept_.empty()) {
      if (auto st = co_await receive(); !st) co_return fail(st.error());
    }
    deadline.pull_in(std::chrono::steady_clock::now() + frame_time);
    while (kept_.size() < kFrameHeaderSize) {
      if (auto st = co_await receive(); !st) co_return fail(st.error());
    }
    auto h = parse_frame_header(ByteView(kept_.data(), kFrameHeaderSize));
    if (!h) co_return fail(h.error());
    ChatFrame frame;
    frame.kind = h->kind;
    const std::size_t here = std::min<std::size_t>(h->length, kept_.size() - kFrameHeaderSize);
    const auto first = kept_.begin() + static_cast<std::ptrdiff_t>(kFrameHeaderSize);
    frame.payload.assign(first, first + static_cast<std::ptrdiff_t>(here));
    kept_.erase(kept_.begin(), first + static_cast<std::ptrdiff_t>(here));
    if (kept_.empty() && kept_.capacity() > kScratch) Bytes().swap(kept_);
    if (auto st = co_await read_payload_rest(socket_, frame.payload, h->length); !st) co_return fail(st.error());
    co_return frame;
  }

 private:
  static constexpr std::size_t kScratch = 16384;

  // Appends what the socket has to `kept_`, waiting until it has something.
  asio::awaitable<Status> receive() {
    static thread_local std::array<std::uint8_t, kScratch> scratch;
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(scratch), ec);
      if (!ec) {
        kept_.insert(kept_.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
        co_return Status{};
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return fail(io_error(ec));
      auto [wec] = co_await socket_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return fail(io_error(wec));
    }
  }

  tcp::socket& socket_;
  Bytes kept_;  // received bytes not yet handed out

 public:
  // Bytes of a following request have arrived already.
  bool holding_bytes() const { return !kept_.empty(); }
};

// Closes the connection once `deadline` has passed; the connection moves the deadline on with
// every step. One timer per connection, rather than one per read and write.
asio::awaitable<void> watchdog(tcp::socket& socket, Deadline& deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  deadline.timer = &timer;
  struct Forget {
    Deadline& d;
    ~Forget() { d.timer = nullptr; }
  } forget{deadline};
  for (;;) {
    timer.expires_at(deadline.at);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      const bool ended = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
      if (ended || !deadline.rearm) co_return;  // the connection ended
      deadline.rearm = false;
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline.at) break;
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

// How a relay front serves watches: the request check, the look at the queues, and the board
// that the deposits of this process (and of others, with Redis) wake watches through.
struct WatchFront {
  std::function<asio::awaitable<RelayService::WatchAdmission>(ByteView, std::uint64_t)> admit;
  std::function<asio::awaitable<Result<std::vector<relay::Token>>>(std::vector<relay::Token>, std::uint64_t)> holding;
  WatchBoard* board = nullptr;
};

using Source = WatchBoard::Source;

// Answers a watch: at once when one of its tokens holds a blob, else when a deposit under one of
// them is accepted, when its wait is over or when the client sends or closes (then with an empty
// list). The connection's deadline is its wait plus the idle timeout.
asio::awaitable<RelayService::Reply> serve_watch(tcp::socket& socket, WatchFront& front, const RelayLimits& limits,
                                                 const Source& source, ByteView payload, Deadline& deadline,
                                                 bool followed) {
  auto admitting = front.admit(payload, unix_now());
  RelayService::WatchAdmission admitted = co_await std::move(admitting);
  if (admitted.refused) co_return std::move(*admitted.refused);
  WatchBoard& board = *front.board;
  const std::string full(kRejectFull);
  if (!board.admit(source, limits.watches_per_address)) co_return reject(full, "[relay] watch rejected: " + full);
  const std::vector<relay::Token> tokens = std::move(admitted.body.tokens);
  const auto wait = std::chrono::seconds(std::min(admitted.body.wait, relay::kMaxWatchSeconds));
  deadline.at = std::chrono::steady_clock::now() + wait + kIdleTimeout;

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer wake(ex), expiry(ex);
  expiry.expires_after(wait);
  WatchBoard::Waiter waiter(wake);
  board.add(waiter, tokens);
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

  auto answer = [&](const std::vector<relay::Token>& found) {
    std::vector<relay::Token> ordered;
    for (const auto& t : tokens) {
      if (std::find(found.begin(), found.end(), t) != found.end() &&
          std::find(ordered.begin(), ordered.end(), t) == ordered.end())
        ordered.push_back(t);
    }
    return RelayService::Reply{frame_kind::kRelayBlobs, relay::encode_token_list(ordered),
                               watch_log(tokens.size(), ordered.size())};
  };
  const std::string unavailable_name(kRejectUnavailable);
  auto looking = front.holding(tokens, unix_now());
  auto held = co_await std::move(looking);
  if (!held) co_return reject(unavailable_name, "[relay] watch rejected: " + unavailable_name);
  // A request already sent behind the watch ends it as soon as it is looked at.
  if (!held->empty() || wait.count() == 0 || followed) co_return answer(*held);
  console::out("[relay] watch " + std::to_string(tokens.size()) + " token(s) waiting");
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    if (!waiter.hits.empty()) co_return answer(waiter.hits);
    if (waiter.recheck) {
      waiter.recheck = false;
      auto again = front.holding(tokens, unix_now());
      held = co_await std::move(again);
      if (held && !held->empty()) co_return answer(*held);
      continue;
    }
    wake.expires_at(asio::steady_timer::time_point::max());
    auto woken = co_await (wake.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           expiry.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)));
    if (woken.index() == 0) continue;  // a deposit or a recheck (looked at above)
    co_return answer({});  // the wait is over, or the client spoke or left
  }
}

asio::awaitable<void> answer_requests(tcp::socket& socket, const RequestHandler& handle, const RelayLimits& limits,
                                      Deadline& deadline, WatchFront* watch, const Source& source) {
  RequestReader reader(socket);
  const auto frame_time = std::chrono::seconds(limits.frame_seconds);
  for (std::uint64_t served = 0; served < limits.requests; ++served) {
    // A connection that stays idle (or does not take its reply) for the timeout is closed.
    deadline.at = std::chrono::steady_clock::now() + kIdleTimeout;
    auto frame = co_await reader.next(deadline, frame_time);
    if (!frame) co_return;
    deadline.at = std::chrono::steady_clock::now() + kIdleTimeout;  // for the store's answer
    RelayService::Reply reply;
    if (watch != nullptr && frame->kind == frame_kind::kRelayWatch) {
      reply = co_await serve_watch(socket, *watch, limits, source, frame->payload, deadline, reader.holding_bytes());
    } else {
      reply = co_await handle(*frame);
    }
    // A deposit wakes the watches of its token once it is answered (made durable).
    if (watch != nullptr && frame->kind == frame_kind::kRelayDeposit && reply.kind == frame_kind::kRelayAck &&
        frame->payload.size() >= 32) {
      relay::Token token;
      std::copy_n(frame->payload.begin(), 32, token.begin());
      watch->board->deposited(token);
    }
    *frame = ChatFrame{};
    // Logged before the reply leaves: a client holding its reply finds the request's line written.
    if (!reply.log.empty() && !reply.logged) console::out(reply.log);
    deadline.at = std::chrono::steady_clock::now() + kIdleTimeout;
    if (!co_await write_reply(socket, reply)) co_return;
  }
}

// Open connections, in all and per source address. An IPv6 client is counted by its /64 prefix,
// which one host commonly holds whole; an IPv4 address mapped into IPv6 counts as itself.
class ConnectionCounts {
 public:
  using Source = std::array<std::uint8_t, 9>;  // the family (4 or 6), then the address or prefix

  static Source source_of(const tcp::endpoint& peer) {
    Source key{};
    auto a = peer.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v4()) {
      key[0] = 4;
      auto b = a.to_v4().to_bytes();
      std::copy(b.begin(), b.end(), key.begin() + 1);
    } else {
      key[0] = 6;
      auto b = a.to_v6().to_bytes();
      std::copy(b.begin(), b.begin() + 8, key.begin() + 1);
    }
    return key;
  }
  // Counts a new connection from `source`, or refuses it over either limit.
  bool admit(const Source& source, const RelayLimits& limits) {
    if (total_ >= limits.connections) return false;
    auto it = per_source_.find(source);
    if ((it == per_source_.end() ? 0 : it->second) >= limits.connections_per_address) return false;
    ++per_source_[source];
    ++total_;
    return true;
  }
  void release(const Source& source) {
    --total_;
    auto it = per_source_.find(source);
    if (it != per_source_.end() && --it->second == 0) per_source_.erase(it);
  }

 private:
  std::uint64_t total_ = 0;
  std::map<Source, std::uint64_t> per_source_;
};

asio::awaitable<void> serve_connection(tcp::socket socket, const RequestHandler& handle, const RelayLimits& limits,
                                       std::shared_ptr<ConnectionCounts> counts, ConnectionCounts::Source source,
                                       WatchFront* watch) {
  using namespace asio::experimental::awaitable_operators;
  struct Count {
    std::shared_ptr<ConnectionCounts> counts;
    ConnectionCounts::Source source;
    ~Count() { counts->release(source); }
  } count{std::move(counts), source};
  Deadline deadline{std::chrono::steady_clock::now() + kIdleTimeout};
  co_await (answer_requests(socket, handle, limits, deadline, watch, count.source) || watchdog(socket, deadline));
}

asio::awaitable<void> sweeper(RelayService& service) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    service.sweep(unix_now());
    service.commit();  // starts the compaction the sweep may have asked for
    timer.expires_after(kSweepPeriod);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Errors after which accepting can go on: resources that free up again, and network errors of
// the one connection being accepted, which Linux reports from accept() itself (a client's broken
// path must not stop the relay).
bool transient_accept_error(const boost::system::error_code& ec) {
  namespace e = boost::asio::error;
  using boost::system::errc::errc_t;
  if (ec == e::no_descriptors || ec == e::connection_aborted || ec == e::no_buffer_space || ec == e::no_memory ||
      ec == e::connection_reset)
    return true;
  for (errc_t c : {errc_t::too_many_files_open_in_system, errc_t::interrupted, errc_t::protocol_error,
                   errc_t::network_down, errc_t::network_unreachable, errc_t::host_unreachable,
                   errc_t::no_protocol_option, errc_t::operation_not_supported,
                   errc_t::resource_unavailable_try_again}) {
    if (ec == c) return true;
  }
#if defined(EHOSTDOWN) && defined(ENONET)
  return ec.category() == boost::system::system_category() && (ec.value() == EHOSTDOWN || ec.value() == ENONET);
#else
  return false;  // errors that only POSIX systems report
#endif
}

asio::awaitable<Status> accept_loop(tcp::acceptor& acceptor, const RequestHandler& handle, const RelayLimits& limits,
                                    WatchFront* watch) {
  auto ex = co_await asio::this_coro::executor;
  auto counts = std::make_shared<ConnectionCounts>();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!transient_accept_error(ec)) co_return fail(io_error(ec));
      console::err("[relay] WARNING: accept failed: " + ec.message() + "; still serving");
      asio::steady_timer pause(ex);
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code ignored, peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) {
      socket.close(ignored);  // already gone
      continue;
    }
    const auto source = ConnectionCounts::source_of(peer);
    if (!counts->admit(source, limits)) {
      socket.close(ignored);  // over a limit: closed before anything is read
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(ex, serve_connection(std::move(socket), handle, limits, counts, source, watch), asio::detached);
  }
}

Result<tcp::endpoint> resolve_bind(asio::io_context& io, const std::string& address) {
  auto hp = split_host_port(address);
  if (!hp) return fail(Error("invalid bind address " + address + " (expected host:port)"));
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(hp->host, hp->port, tcp::resolver::passive, ec);
  if (ec) return fail(io_error(ec));
  if (results.empty()) return fail(Error("could not resolve to any address"));
  return results.begin()->endpoint();
}

Result<tcp::acceptor> bind_listener(asio::io_context& io, const std::string& address) {
  auto endpoint = resolve_bind(io, address);
  if (!endpoint) return fail(endpoint.error());
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(io_error(ec));
  return acceptor;
}

// The banner: the access line (`held` says what the relay starts with) and the storage line.
void print_banner(const RelayServerConfig& config, const std::string& held, const std::string& persists_to) {
  const bool gated = config.key.has_value();
  console::out("oblivious relay on " + config.bind_address + " — " + (gated ? "GATED (shared key)" : "OPEN") +
               " access, PoW " + std::to_string(config.difficulty) + " bits, " + held);
  if (!gated)
    console::err("[relay] NOTE: running OPEN (no QUORLAN_RELAY_KEY). Anyone may use it; set the key to gate access.");
  console::out("  stores opaque blobs by token, burns on pull, persists to " + persists_to);
}

// Serves until the listener fails.
Status serve(asio::io_context& io, tcp::acceptor& acceptor, const RequestHandler& handle, const RelayLimits& limits,
             WatchFront* watch) {
  std::optional<Status> outcome;
  asio::co_spawn(io, accept_loop(acceptor, handle, limits, watch), [&](std::exception_ptr e, Status st) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        outcome = fail(Error(ex.what()));
      }
    } else {
      outcome = std::move(st);
    }
    io.stop();
  });
  io.run();
  return outcome.value_or(Status{});
}

}  // namespace

Status run_relay_server(RelayServerConfig config, std::unique_ptr<relay_store::RelayStore> store) {
  auto loaded = store->load();
  if (!loaded) return fail(loaded.error());
  for (const auto& note : loaded->notes) console::err(note);

  asio::io_context io(1);
  auto acceptor = bind_listener(io, config.bind_address);
  if (!acceptor) return fail(acceptor.error());
  print_banner(config, std::to_string(loaded->restored) + " msg(s) restored", store->path());

  RelayService service(std::move(config), std::move(store), std::move(loaded->queues));
  service.remember(loaded->seen, unix_now());
  asio::co_spawn(io, sweeper(service), asio::detached);
  CommitScheduler commits(service, io.get_executor());
  RequestHandler handle = [&](const ChatFrame& frame) { return handled(service, commits, frame); };
  WatchBoard board;
  WatchFront front;
  front.board = &board;
  front.admit = [&](ByteView payload, std::uint64_t now) -> asio::awaitable<RelayService::WatchAdmission> {
    co_return service.admit_watch(payload, now);
  };
  front.holding = [&](std::vector<relay::Token> tokens,
                      std::uint64_t now) -> asio::awaitable<Result<std::vector<relay::Token>>> {
    co_return service.holding(tokens, now);
  };
  return serve(io, *acceptor, handle, service.config().limits, service.config().watch ? &front : nullptr);
}

Status run_redis_relay_server(RelayServerConfig config, std::vector<redis::NodeAddress> seeds) {
  asio::io_context io(1);
  auto acceptor = bind_listener(io, config.bind_address);
  if (!acceptor) return fail(acceptor.error());
  std::string where = "redis";
  for (std::size_t i = 0; i < seeds.size(); ++i) where += (i == 0 ? " " : ",") + seeds[i].text();
  print_banner(config, "queues kept in Redis", where);

  redis::Client client(io.get_executor(), redis::ClientSettings{seeds});
  WatchBoard board;
  RedisRelay redis_front(config, client, config.watch ? &board : nullptr);
  RequestHandler handle = [&](const ChatFrame& frame) {
    return redis_front.handle(frame.kind, frame.payload, unix_now());
  };
  WatchFront front;
  front.board = &board;
  front.admit = [&](ByteView payload, std::uint64_t now) { return redis_front.admit_watch(payload, now); };
  front.holding = [&](std::vector<relay::Token> tokens, std::uint64_t now) {
    return redis_front.holding(std::move(tokens), now);
  };
  // Deposits made through the other relay processes reach this one's watches through Redis.
  std::optional<redis::Client> listener;
  if (config.watch) {
    listener.emplace(io.get_executor(), redis::ClientSettings{seeds});
    asio::co_spawn(io, redis_front.listen(*listener), asio::detached);
  }
  return serve(io, *acceptor, handle, config.limits, config.watch ? &front : nullptr);
}

}  // namespace quorlan::net
