// Comparison of relay queue sets for the relay persistence entries.
#pragma once

#include "quorlan/relay_snapshot.h"

namespace quorlan::fuzz {

inline bool same_queues(const relay_store::Queues& a, const relay_store::Queues& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [token, q] : a) {
    auto it = b.find(token);
    if (it == b.end() || it->second.size() != q.size()) return false;
    for (std::size_t i = 0; i < q.size(); ++i) {
      if (q[i].data != it->second[i].data || q[i].arrival != it->second[i].arrival) return false;
    }
  }
  return true;
}

}  // namespace quorlan::fuzz
