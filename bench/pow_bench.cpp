// Proof-of-work search speed against the machine's SHA-256 compression rate, and the time to
// solve a request at the default 20 bits. Prints both figures of one run.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "quorlan/crypto.h"
#include "quorlan/relay_pow.h"

using namespace quorlan;
using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int main() {
  // One core's SHA-256 compression rate (a large buffer, 64 bytes per compression) and the
  // search's attempts per second (difficulty 255 never succeeds, so every attempt runs). The two
  // are measured in alternating rounds and the best round of each is kept, so a busy machine
  // disturbs both figures alike.
  std::vector<std::uint8_t> buf(16 << 20, 0x5a);
  std::uint8_t out[32];
  relay::Token token{};
  auto challenge = relay::work_challenge(relay::Op::Deposit, token, 1700000000, {}, sha256({}));
  constexpr std::uint64_t kAttempts = 1 << 22;
  double best_rate = 0, best_attempts = 0;
  for (int round = 0; round < 9; ++round) {
    auto t0 = Clock::now();
    SHA256(buf.data(), buf.size(), out);
    best_rate = std::max(best_rate, static_cast<double>(buf.size()) / 64.0 / seconds_since(t0));
    std::uint64_t made = 0;
    t0 = Clock::now();
    (void)relay::solve_pow_range(challenge, 255, 0, kAttempts, &made);
    best_attempts = std::max(best_attempts, static_cast<double>(made) / seconds_since(t0));
  }

  std::printf("sha256 compressions/s (16 MiB buffer): %.2f M\n", best_rate / 1e6);
  std::printf("pow attempts/s (one core):             %.2f M\n", best_attempts / 1e6);
  std::printf("ratio attempts / compressions:         %.1f %%\n", 100.0 * best_attempts / best_rate);

  // Time to solve at 20 bits over fresh random challenges.
  constexpr int kSolves = 40;
  std::vector<double> times;
  std::uint64_t total_counter = 0;
  for (int i = 0; i < kSolves; ++i) {
    auto nonce = random_array<8>();
    auto c = relay::work_challenge(relay::Op::Deposit, relay::Token(random_array<32>()), 1700000000, nonce, sha256({}));
    auto t0 = Clock::now();
    auto found = relay::solve_pow(c, 20);
    times.push_back(seconds_since(t0));
    total_counter += *found + 1;
  }
  std::sort(times.begin(), times.end());
  double sum = 0;
  for (double t : times) sum += t;
  std::printf(
      "solve at 20 bits over %d challenges:    mean %.1f ms, median %.1f ms, max %.1f ms, "
      "mean attempts %.0f\n",
      kSolves, 1e3 * sum / kSolves, 1e3 * times[kSolves / 2], 1e3 * times.back(),
      static_cast<double>(total_counter) / kSolves);

  // One search split over 1, 2, 4 and every core: the same challenges for each count, rounds
  // alternating between the counts (a loaded machine disturbs them alike), and the counter
  // found checked against the one-thread search.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<unsigned> counts = {1, 2, 4, cores};
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  constexpr int kSplit = 60;
  std::vector<relay::WorkChallenge> challenges;
  std::vector<std::uint64_t> expected;
  for (int i = 0; i < kSplit; ++i) {
    challenges.push_back(relay::work_challenge(relay::Op::Deposit, relay::Token(random_array<32>()), 1700000000,
                                               random_array<8>(), sha256({})));
    expected.push_back(*relay::solve_pow(challenges.back(), 20));
  }
  std::vector<double> total(counts.size(), 0);
  for (int i = 0; i < kSplit; ++i) {
    for (std::size_t k = 0; k < counts.size(); ++k) {
      auto t0 = Clock::now();
      auto found = relay::solve_pow_parallel(challenges[i], 20, relay::PowOptions{counts[k]});
      total[k] += seconds_since(t0);
      if (found != expected[i]) {
        std::printf("MISMATCH: %u threads found another counter\n", counts[k]);
        return 1;
      }
    }
  }
  for (std::size_t k = 0; k < counts.size(); ++k) {
    std::printf(
        "one search at 20 bits on %2u thread(s):   mean %.1f ms, speed-up %.2fx (%d challenges, same counter)\n",
        counts[k], 1e3 * total[k] / kSplit, total[0] / total[k], kSplit);
  }
  return 0;
}
