// The wall clock of the profile store (history timestamps, kept-aside names), and a clock that
// tests set by hand. Thread-safe.
//
// QUORLAN_TEST_CLOCK_OFFSET (signed decimal seconds, read once) moves the wall clock of the whole
// process, so that end-to-end tests can run a relay and its clients some hours ahead. Unset or
// unreadable, it is 0.
#pragma once

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace quorlan::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970 (0 for an earlier clock).
  virtual std::uint64_t now_ms() const = 0;
  std::uint64_t now_seconds() const { return now_ms() / 1000; }
  // The hour slot of now (seconds / 3600), which names the relay's hourly queues.
  std::uint64_t hour_slot() const { return now_seconds() / 3600; }
};

// The test offset in milliseconds (see above).
inline std::int64_t test_clock_offset_ms() {
  static const std::int64_t offset = [] {
    const char* v = std::getenv("QUORLAN_TEST_CLOCK_OFFSET");
    if (v == nullptr) return std::int64_t{0};
    std::string_view text(v);
    std::int64_t seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size() || seconds > 1'000'000'000 || seconds < -1'000'000'000) {
      return std::int64_t{0};
    }
    return seconds * 1000;
  }();
  return offset;
}

class SystemClock final : public Clock {
 public:
  std::uint64_t now_ms() const override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count() +
              test_clock_offset_ms();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
};

inline const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t ms = 0) : ms_(ms) {}
  std::uint64_t now_ms() const override { return ms_.load(); }
  void set_ms(std::uint64_t ms) { ms_.store(ms); }
  void advance_ms(std::uint64_t ms) { ms_.fetch_add(ms); }

 private:
  std::atomic<std::uint64_t> ms_;
};

}  // namespace quorlan::platform
