/*
 * Keeps a queue of blobs per token in memory and answers deposits, pulls and peeks on it. A
 * deposit or pull changes the queues at once under one mutex and is handed to the store; unless
 * the store settles it on the spot, its reply waits in a pending list until settled() reports it
 * durable. If the store fails, the waiting changes are undone and their requests refused.
 * Callbacks run after the mutex is released, and a submit() that returns true needs a commit() to
 * follow.
 */
#include "relay/service.h"

#include <algorithm>
#include <deque>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>

#include "platform/console.h"
#include "quorlan/digest_map.h"
#include "quorlan/framing.h"
#include "relay/queue_prefix.h"

namespace quorlan::relay {

using namespace relay_store;  // the journal and snapshot codecs

namespace {

using relay::Op;
using relay_store::Queue;
using relay_store::Queues;
using relay_store::StoredBlob;

void persist_warning(const Status& st) {
  if (st) return;
  platform::err("[relay] WARNING: could not persist state: " + store::reason_of(st.error()));
}

// What a queue holds, kept beside it so that neither the limits nor a reply walk the queue.
struct Tally {
  std::uint64_t bytes = 0;
  bool ordered = true;  // arrivals never decrease along the queue
};

// Counts blob data only, the same measure the byte limits are checked against.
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
  // Stops at the first step back: arrivals 5, 7, 6 give false, while equal neighbours still count
  // as ordered.
  for (std::size_t i = 1; i < q.size() && t.ordered; ++i) t.ordered = q[i - 1].arrival <= q[i].arrival;
  return t;
}

DigestMap<Tally> tallies_of(const Queues& queues) {
  DigestMap<Tally> out;
  for (const auto& [token, q] : queues) out[token] = tally_of(q);
  return out;
}

}  // namespace

// A change made to the queues whose record the store has not made durable yet: its reply waits,
// and it is undone if the store drops it.
struct PendingChange {
  // The store's number for this change, compared with `through` when the store settles.
  std::uint64_t seq = 0;
  Op op = Op::Deposit;
  relay::Token token{};
  Queue taken;  // a pull: the blobs it removed from the front of the queue, in order
  RelayService::Reply reply;
  std::function<void(RelayService::Reply)> done;
};

struct RelayService::State {
  // Guards everything else in State. It is not recursive, so it must be released before a `done`
  // callback that might call the service again.
  std::mutex mu;
  Queues queues;
  DigestMap<Tally> tallies;  // one per queue
  relay::ReplayCache replay;
  std::uint64_t stored_bytes = 0;
  std::deque<PendingChange> pending;  // in store order
};

struct RelayService::Outcome {
  std::optional<Reply> now;  // answered at once; else `change` waits for `recorded`
  PendingChange change;
  relay::Recorded recorded;
};

RelayService::RelayService(RelayServerConfig config, std::unique_ptr<relay::RelayStore> store,
                           relay_store::Queues restored)
    : config_(std::move(config)), store_(std::move(store)), state_(std::make_unique<State>()) {
  // The byte count and tallies are derived from the restored queues before the store starts, since
  // its listener may use them from then on.
  state_->queues = std::move(restored);
  state_->stored_bytes = bytes_of(state_->queues);
  state_->tallies = tallies_of(state_->queues);
  relay::Listener listener;
  listener.settled = [this](std::uint64_t through, const Status& st) { settled(through, st); };
  listener.warning = [](const Status& st) { persist_warning(st); };
  store_->start(std::move(listener));
}

// The store goes first, while state_ still exists, because its listener calls settled() on this
// object.
RelayService::~RelayService() { store_.reset(); }

void RelayService::remember(std::span<const relay_store::SeenEntry> seen, std::uint64_t now) {
  std::lock_guard lock(state_->mu);
  for (const auto& [id, ts] : seen) state_->replay.insert(id, ts);
  state_->replay.purge(now);
}

// Blocks the calling thread until the reply is there. submit() has either run the callback already
// or returned true, and then commit() is needed for the store to settle the change.
RelayService::Reply RelayService::handle(std::uint8_t kind, ByteView payload, std::uint64_t now) {
  std::promise<Reply> promise;
  auto future = promise.get_future();
  if (submit(kind, payload, now, [&promise](Reply r) { promise.set_value(std::move(r)); })) commit();
  return future.get();
}

// Returns false when `done` has already run with the reply, true when the reply waits for the
// store.
bool RelayService::submit(std::uint8_t kind, ByteView payload, std::uint64_t now, std::function<void(Reply)> done) {
  auto reply_now = [&done](Reply r) {
    done(std::move(r));
    return false;
  };
  auto read = read_request(kind, payload);
  if (auto* refused = std::get_if<RelayReply>(&read)) return reply_now(std::move(*refused));
  const Request& req = std::get<Request>(read);

  std::unique_lock lock(state_->mu);
  if (auto refused = check(req.op, req.parsed, config_, now, state_->replay)) {
    lock.unlock();
    return reply_now(std::move(*refused));
  }
  if (req.op == Op::Peek) {
    Reply r = peek(req, now);
    lock.unlock();
    return reply_now(std::move(r));
  }
  // The store gets the request's id and timestamp along with the change, in the same form
  // remember() takes to refill the replay cache.
  const relay_store::SeenEntry seen{id_of(req.op, req.parsed), req.parsed.header.timestamp};
  Outcome out = req.op == Op::Deposit ? deposit(req, seen, now) : pull(req, seen, now);
  if (out.now) {
    lock.unlock();
    return reply_now(std::move(*out.now));
  }
  if (out.recorded.status) {
    // Settled at once.
    if (*out.recorded.status) {
      lock.unlock();
      return reply_now(std::move(out.change.reply));
    }
    persist_warning(*out.recorded.status);
    undo(out.change);
    lock.unlock();
    return reply_now(rejected(out.change.op, kRejectUnavailable));
  }
  // The lock is held from the store call to this push, so settled(), which takes it too, cannot
  // miss the change. It also keeps the pending list in store order.
  out.change.seq = out.recorded.seq;
  out.change.done = std::move(done);
  state_->pending.push_back(std::move(out.change));
  return true;
}

RelayService::Outcome RelayService::deposit(const Request& req, const relay_store::SeenEntry& seen, std::uint64_t now) {
  Outcome out;
  const relay::Token& token = req.parsed.header.token;
  const ByteView blob = req.parsed.blob;
  const std::uint64_t size = blob.size();
  // The entry is made before the limits are checked, so a refusal must take out a fresh one again,
  // or empty queues would pile up.
  auto [it, fresh] = state_->queues.try_emplace(token.bytes());
  Tally& tally = state_->tallies[token.bytes()];
  const RelayLimits& lim = config_.limits;
  // Reaching a limit is allowed, passing it is not: with token_blobs at 3, a queue of 2 takes
  // another blob (2 + 1 = 3) and a queue of 3 refuses it.
  if (it->second.size() + 1 > lim.token_blobs || tally.bytes + size > lim.token_bytes ||
      state_->stored_bytes + size > lim.total_bytes) {
    if (fresh) {
      state_->queues.erase(it);
      state_->tallies.erase(token.bytes());
    }
    out.now = rejected(Op::Deposit, kRejectFull);
    return out;
  }
  auto& q = it->second;
  // Happens when the clock steps back: a last arrival of 100 followed by a deposit at 98 leaves
  // the queue out of order.
  if (!q.empty() && q.back().arrival > now) tally.ordered = false;
  tally.bytes += size;
  q.push_back(StoredBlob{Bytes(blob.begin(), blob.end()), now});
  state_->stored_bytes += size;
  out.change.op = Op::Deposit;
  out.change.token = token;
  out.change.reply = acknowledged(token, size);
  // Called after the push, so the store sees the queues with the new blob in them.
  out.recorded = store_->deposited(state_->queues, token, q.back(), seen);
  return out;
}

RelayService::Outcome RelayService::pull(const Request& req, const relay_store::SeenEntry& seen, std::uint64_t now) {
  // The reply takes the unexpired blobs in queue order while they fit in one frame; the blobs it
  // passed over (returned or expired) leave the queue and the rest stay for the next pull.
  Outcome out;
  const relay::Token& token = req.parsed.header.token;
  out.change.op = Op::Pull;
  out.change.token = token;
  auto it = state_->queues.find(token.bytes());
  // A token without a queue leaves this empty and gets an ordinary reply with no blobs.
  Prefix p;
  if (it != state_->queues.end())
    p = fitting_prefix(it->second, now, config_.ttl, state_->tallies[token.bytes()].ordered);
  Bytes reply = p.reply();
  const std::size_t returned = p.kept.size();
  if (it != state_->queues.end()) {
    Queue& q = it->second;
    const std::size_t removed = p.burned(q.size());
    // The blobs are moved aside rather than dropped so that undo() can put them back. Their bytes
    // are counted from `taken`, as the queue's own copies are hollow after the move.
    out.change.taken.assign(std::make_move_iterator(q.begin()),
                            std::make_move_iterator(q.begin() + static_cast<std::ptrdiff_t>(removed)));
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(removed));
    const std::uint64_t taken_bytes = bytes_of(out.change.taken);
    state_->stored_bytes -= taken_bytes;
    if (q.empty()) {
      state_->queues.erase(it);  // nothing unexpired stays behind
      state_->tallies.erase(token.bytes());
    } else {
      state_->tallies[token.bytes()].bytes -= taken_bytes;
    }
  }
  out.change.reply = blobs(Op::Pull, token, std::move(reply), returned);
  // With no blob to hand out there is no reply to hold back, so it goes out at once and the store
  // is not called, even if expired blobs were just dropped.
  if (returned == 0) {
    out.now = std::move(out.change.reply);
    return out;
  }
  out.recorded = store_->pulled(state_->queues, token, seen);
  return out;
}

// Uses the same prefix rule as pull() but leaves the queue, the tallies and the store untouched.
RelayService::Reply RelayService::peek(const Request& req, std::uint64_t now) {
  const relay::Token& token = req.parsed.header.token;
  Prefix p;
  if (auto it = state_->queues.find(token.bytes()); it != state_->queues.end())
    p = fitting_prefix(it->second, now, config_.ttl, state_->tallies[token.bytes()].ordered);
  return blobs(Op::Peek, token, p.reply(), p.kept.size());
}

// Called under the state lock, newest change first.
void RelayService::undo(PendingChange& change) {
  auto& queues = state_->queues;
  const ByteArray<32>& key = change.token.bytes();
  if (change.op == Op::Deposit) {
    // Every later change was undone before, so the deposited blob is the last one of its queue
    // (unless a sweep expired the whole queue).
    auto it = queues.find(key);
    if (it == queues.end() || it->second.empty()) return;
    const std::uint64_t size = it->second.back().data.size();
    state_->stored_bytes -= size;
    it->second.pop_back();
    if (it->second.empty()) {
      queues.erase(it);
      state_->tallies.erase(key);
    } else {
      state_->tallies[key].bytes -= size;
    }
  } else if (!change.taken.empty()) {
    // operator[] makes the queue anew if the pull had emptied it. The blobs go back to the front,
    // ahead of any that stayed behind, which restores the old order.
    Queue& q = queues[key];
    const std::uint64_t size = bytes_of(change.taken);
    state_->stored_bytes += size;
    q.insert(q.begin(), std::make_move_iterator(change.taken.begin()), std::make_move_iterator(change.taken.end()));
    Tally& tally = state_->tallies[key];
    tally.bytes += size;
    // Only a queue still marked ordered needs another look, as the join may break the order: 5, 9
    // put back before 7 does. A false mark stays false.
    if (tally.ordered) tally.ordered = tally_of(q).ordered;
  }
}

// Replies are collected under the lock and sent after it. On success, pending changes 4, 5, 6 with
// `through` at 5 release 4 and 5 and leave 6 waiting; on failure `through` plays no part.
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
      // Order matters: if a deposit of blob A was followed by a pull that took it, undoing the
      // pull puts A back and undoing the deposit then removes it. The other way round, A would
      // stay in the queue.
      for (auto it = pending.rbegin(); it != pending.rend(); ++it) undo(*it);
      for (auto& c : pending) ready.emplace_back(std::move(c.done), rejected(c.op, kRejectUnavailable));
      pending.clear();
      // Comes after the undo and still under the lock, so no new change can be recorded on top of
      // ones about to be taken back.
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
  if (!lines.empty()) platform::out_raw(lines);
  for (auto& [done, reply] : ready) done(std::move(reply));
}

// Drops expired blobs everywhere in the queues, not just at the front as a pull does. A blob
// exactly ttl old is kept, the same boundary holding() uses.
void RelayService::sweep(std::uint64_t now) {
  std::lock_guard lock(state_->mu);
  bool dropped = false;
  for (auto it = state_->queues.begin(); it != state_->queues.end();) {
    const bool here =
        std::erase_if(it->second, [&](const StoredBlob& b) { return age(now, b.arrival) > config_.ttl; }) > 0;
    dropped |= here;
    if (it->second.empty()) {
      // The tally goes first, since its key is read through the iterator that the next line
      // invalidates.
      state_->tallies.erase(it->first);
      it = state_->queues.erase(it);
    } else {
      // Removing blobs can change both the size and the order, so the tally is rebuilt, but only
      // for queues that lost something.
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
  auto read = read_watch(payload);
  if (auto* refused = std::get_if<RelayReply>(&read)) {
    out.refused = std::move(*refused);
    return out;
  }
  // Parsing needs no lock; the check does, because it uses the shared replay cache. The body is
  // handed over only when the check passes.
  WatchRequest& req = std::get<WatchRequest>(read);
  std::lock_guard lock(state_->mu);
  out.refused = check(Op::Watch, req.parsed, config_, now, state_->replay);
  if (!out.refused) out.body = std::move(req.body);
  return out;
}

// Changes nothing in the queues. A token whose blobs have all expired but are not swept yet counts
// as empty, and one named twice is returned once.
std::vector<relay::Token> RelayService::holding(std::span<const relay::Token> tokens, std::uint64_t now) {
  std::vector<relay::Token> out;
  std::lock_guard lock(state_->mu);
  for (const relay::Token& t : tokens) {
    auto it = state_->queues.find(t.bytes());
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

// Counts changes whose replies are still held back for the store, not watches.
std::size_t RelayService::waiting() {
  std::lock_guard lock(state_->mu);
  return state_->pending.size();
}

}  // namespace quorlan::relay
