/*
 * Walks a queue from its front to choose what one reply carries, tracking how many entries that
 * reply accounts for and how many unexpired blobs the queue holds.
 */
#include "relay/queue_prefix.h"

#include <algorithm>

#include "quorlan/framing.h"
#include "quorlan/relay_request.h"

namespace quorlan::relay {

using relay_store::StoredBlob;

Bytes Prefix::reply() const { return relay::encode_blob_list(kept, static_cast<std::uint32_t>(waiting)); }

std::size_t Prefix::burned(std::size_t size) const {
  return (passed == size || kept.size() == waiting) ? size : passed;
}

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
      // Once a blob has not fitted, later expired entries no longer count: burned() removes from
      // the front, so a larger count would take the unsent blob too.
      if (!full) p.passed = i + 1;
      continue;
    }
    ++p.waiting;
    if (full) continue;
    if (!p.kept.empty() && size + 4 + b.data.size() > MAX_FRAME_PAYLOAD) {
      full = true;
      if (ordered) {
        // Counts the rest without visiting it: stopping at index 3 of 10 adds 6 to the blob just
        // counted.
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

}  // namespace quorlan::relay
