// The relay-side request check (freshness, capability, proof of work) with its replay cache of
// recently accepted request ids. Pure functions; a ReplayCache is not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "quorlan/digest_map.h"
#include "quorlan/relay_request.h"
#include "quorlan/relay_settings.h"

namespace quorlan::relay {

inline constexpr std::uint64_t kReplayRetention = kFreshnessWindow + 1;

// Recently accepted request ids with their request timestamps.
class ReplayCache {
 public:
  // Drops entries whose timestamp is more than 301 seconds away from `now`.
  void purge(std::uint64_t now);
  bool contains(const RequestId& id) const { return entries_.contains(id.bytes()); }
  void insert(const RequestId& id, std::uint64_t timestamp);
  std::size_t size() const { return entries_.size(); }

 private:
  DigestMap<std::uint64_t> entries_;
  // The ids by timestamp, so that a purge visits only what it drops.
  std::map<std::uint64_t, std::vector<RequestId>> by_time_;
  std::optional<std::uint64_t> last_purge_;
};

struct CheckPolicy {
  std::uint64_t now = 0;
  unsigned difficulty = kDefaultDifficulty;
  const RelayKey* key = nullptr;  // null on an open relay
};

// The relay's check: Stale, BadCapability (gated relay only), BadPow, Replay, first failure wins.
// An accepted request's id is recorded in `cache`; the cache purge runs only for requests that
// pass the first three steps.
std::optional<RelayError> check_request(Op op, const ParsedRequest& req, const CheckPolicy& policy, ReplayCache& cache);

}  // namespace quorlan::relay
