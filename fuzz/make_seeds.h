// The seed generator's output side: writes fuzz/corpus/<target>/seed-<n>.
#pragma once

#include <map>
#include <string>

#include "quorlan/bytes.h"

namespace quorlan::fuzz {

// One writer is passed by reference through both generators, so its root path and its per-name
// integers outlast any single generator call.
class SeedWriter {
 public:
  explicit SeedWriter(std::string root) : root_(std::move(root)) {}
  void write(const std::string& target, ByteView bytes);

 private:
  std::string root_;
  std::map<std::string, int> next_;
};

void write_async_seeds(SeedWriter& w);
void write_invite_seeds(SeedWriter& w);

}  // namespace quorlan::fuzz
