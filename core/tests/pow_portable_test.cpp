// The libsodium proof-of-work search (the Windows build's) finds the same counters after the
// same number of attempts as the OpenSSL one, and what it finds passes the relay's check.
#include <gtest/gtest.h>

#include "quorlan/relay_pow.h"

namespace quorlan::relay {
// pow_sodium.cpp, compiled into this test under this name.
std::optional<std::uint64_t> solve_pow_range_portable(const WorkChallenge& challenge, unsigned difficulty,
                                                      std::uint64_t first, std::uint64_t count,
                                                      std::uint64_t* attempts);
}  // namespace quorlan::relay

namespace quorlan::relay {
namespace {

TEST(PowPortable, FindsWhatTheOpenSslSearchFinds) {
  struct Case {
    std::uint8_t fill;
    unsigned difficulty;
    std::uint64_t first;
    std::uint64_t count;
  };
  const Case cases[] = {
      {0x00, 0, 0, 1},       {0x11, 1, 0, 100}, {0x22, 8, 5, 5000},  {0x33, 12, 1000, 100000},
      {0x44, 16, 0, 400000}, {0x55, 16, 0, 10}, {0x66, 40, 0, 2000}, {0x77, 10, ~0ull - 3000, 3000},
  };
  for (const Case& c : cases) {
    WorkChallenge challenge;
    for (std::size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<std::uint8_t>(c.fill + i);
    std::uint64_t a1 = 0, a2 = 0;
    auto found = solve_pow_range(challenge, c.difficulty, c.first, c.count, &a1);
    auto portable = solve_pow_range_portable(challenge, c.difficulty, c.first, c.count, &a2);
    EXPECT_EQ(found, portable) << "difficulty " << c.difficulty;
    EXPECT_EQ(a1, a2) << "difficulty " << c.difficulty;
    if (portable) {
      EXPECT_GE(leading_zero_bits(work_hash(challenge, *portable)), c.difficulty);
    }
  }
}

}  // namespace
}  // namespace quorlan::relay
