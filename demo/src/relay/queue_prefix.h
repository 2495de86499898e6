// What one pull or peek takes from a queue: the unexpired blobs from its front while their blob
// list fits in one reply frame. The Redis store's take script follows the same rule (one table of
// cases runs against both).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorlan/bytes.h"
#include "quorlan/relay_snapshot.h"

namespace quorlan::relay {

// Age of a blob; an arrival in the future counts as age 0.
inline std::uint64_t age(std::uint64_t now, std::uint64_t arrival) { return now > arrival ? now - arrival : 0; }

// The unexpired blobs of a queue from its front, in order, as long as their blob list fits in one
// reply frame (the first one always does). `passed` is the number of queue entries looked at,
// returned or expired; `waiting` the number of unexpired blobs in the whole queue. A reply cut
// short here leaves the remaining blobs for the next request.
struct Prefix {
  std::vector<ByteView> kept;
  std::size_t passed = 0;
  std::size_t waiting = 0;
  Bytes reply() const;
  // The entries a pull removes from the front of a queue of `size` entries: those it passed over,
  // or all of them once nothing unexpired stays behind.
  std::size_t burned(std::size_t size) const;
};

// `ordered`: the arrivals never decrease along the queue (as long as the relay's clock does not
// step back), so its expired blobs are the ones at its front and everything after the reply's end
// is still waiting: the walk is bounded by one reply instead of the queue's length.
Prefix fitting_prefix(const relay_store::Queue& queue, std::uint64_t now, std::uint64_t ttl, bool ordered);

}  // namespace quorlan::relay
