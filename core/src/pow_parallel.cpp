// One proof-of-work search split over several threads. Whichever SHA-256 the build searches with
// (solve_pow_range), the counter found is the first one, as the one-thread search finds.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "quorlan/relay_pow.h"

namespace quorlan::relay {

std::optional<std::uint64_t> solve_pow_parallel(const WorkChallenge& challenge, unsigned difficulty,
                                                PowOptions options) {
  unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  if (threads == 1) return solve_pow(challenge, difficulty);
  // Small enough that a search at 20 bits (about 2^20 attempts) spreads over many chunks, large
  // enough that taking a chunk costs nothing next to searching it.
  constexpr std::uint64_t kChunk = 1u << 13;
  constexpr std::uint64_t kChunks = (~std::uint64_t{0}) / kChunk;  // the last partial chunk is left to solve_pow
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> best{kNone};
  auto search = [&] {
    for (;;) {
      const std::uint64_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= kChunks) return;
      const std::uint64_t first = k * kChunk;
      if (first >= best.load(std::memory_order_relaxed)) return;
      if (auto found = solve_pow_range(challenge, difficulty, first, kChunk)) {
        std::uint64_t seen = best.load(std::memory_order_relaxed);
        while (*found < seen && !best.compare_exchange_weak(seen, *found, std::memory_order_relaxed)) {}
        return;  // every later chunk of this thread would start above what it found
      }
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(threads - 1);
  for (unsigned i = 1; i < threads; ++i) {
    workers.emplace_back([&] {
      if (options.worker_start != nullptr) options.worker_start();
      search();
    });
  }
  search();
  for (auto& t : workers) t.join();
  const std::uint64_t found = best.load();
  if (found != kNone) return found;
  // Every full chunk failed: what is left is the tail of the range past the last full chunk.
  return solve_pow_range(challenge, difficulty, kChunks * kChunk, kNone - kChunks * kChunk + 1);
}

}  // namespace quorlan::relay
