// The relay-side request check and its replay cache.
#include "quorlan/relay_replay.h"

#include <iterator>

#include "quorlan/relay_pow.h"

namespace quorlan::relay {

// Accepts or refuses a parsed request and remembers accepted ids so that a repeat is refused.
// check_request tests time, capability and work before it touches the cache, then purges, looks up
// and inserts in that order. ReplayCache keeps each id in entries_ for lookup and in by_time_ for
// expiry, so both must change together.
static std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

void ReplayCache::purge(std::uint64_t now) {
  // Which entries are dropped depends only on `now`, so one pass per distinct clock value is enough.
  if (last_purge_ == now) return;
  last_purge_ = now;
  auto drop = [&](auto bucket) {
    for (const RequestId& id : bucket->second) {
      // An id can sit in two buckets if it was inserted under two timestamps; it is erased only by
      // the bucket that matches its current one.
      if (auto it = entries_.find(id.bytes()); it != entries_.end() && it->second == bucket->first) entries_.erase(it);
    }
    by_time_.erase(bucket);
  };
  // Old buckets leave from the front and far-future ones from the back, so the middle is never
  // visited.
  while (!by_time_.empty() && distance(by_time_.begin()->first, now) > kReplayRetention &&
         by_time_.begin()->first < now)
    drop(by_time_.begin());
  while (!by_time_.empty() && distance(std::prev(by_time_.end())->first, now) > kReplayRetention &&
         std::prev(by_time_.end())->first > now)
    drop(std::prev(by_time_.end()));
}

void ReplayCache::insert(const RequestId& id, std::uint64_t timestamp) {
  entries_[id.bytes()] = timestamp;
  by_time_[timestamp].push_back(id);
}

std::optional<RelayError> check_request(Op op, const ParsedRequest& req, const CheckPolicy& policy,
                                        ReplayCache& cache) {
  const RelayHeader& h = req.header;
  if (distance(h.timestamp, policy.now) > kFreshnessWindow) return RelayError::Stale;
  Digest bh = blob_hash(op, req.blob);
  if (policy.key != nullptr) {
    Digest expected = capability_tag(*policy.key, op, h, bh);
    if (!ct_equal(expected, h.capability)) return RelayError::BadCapability;
  }
  // With difficulty 0 any hash passes.
  if (leading_zero_bits(work_hash(work_challenge(op, h.token, h.timestamp, h.nonce, bh), h.counter)) <
      policy.difficulty)
    return RelayError::BadPow;
  cache.purge(policy.now);
  RequestId id = request_id(op, h, bh);
  if (cache.contains(id)) return RelayError::Replay;
  cache.insert(id, h.timestamp);
  return std::nullopt;
}

}  // namespace quorlan::relay
