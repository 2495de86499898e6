// Helpers shared by the fuzz entry points and the seed generator: a forgiving cursor over the
// fuzzer's bytes (reads past the end give zeros / short views), its writing counterpart, fixed
// byte patterns for deterministic keys, and the invariant check that stops the run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "quorlan/bytes.h"

namespace quorlan::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : v_(data, size) {}
  explicit Input(ByteView v) : v_(v) {}

  bool empty() const { return pos_ >= v_.size(); }
  std::size_t remaining() const { return v_.size() - pos_; }
  std::uint8_t u8() { return empty() ? 0 : v_[pos_++]; }
  std::uint16_t u16() {
    std::uint16_t hi = u8();
    return static_cast<std::uint16_t>((hi << 8) | u8());
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | u8();
    return v;
  }
  ByteView bytes(std::size_t n) {
    n = std::min(n, remaining());
    ByteView b = v_.subspan(pos_, n);
    pos_ += n;
    return b;
  }
  ByteView rest() { return bytes(remaining()); }

 private:
  ByteView v_;
  std::size_t pos_ = 0;
};

// Builds inputs in the layout Input reads (used by the seed generator).
struct Builder {
  Bytes out;
  Builder& u8(std::uint8_t v) {
    out.push_back(v);
    return *this;
  }
  Builder& u16(std::uint16_t v) {
    put_u16be(out, v);
    return *this;
  }
  Builder& u64(std::uint64_t v) {
    put_u64be(out, v);
    return *this;
  }
  Builder& bytes(ByteView b) {
    append(out, b);
    return *this;
  }
  Builder& text(std::string_view s) {
    append(out, s);
    return *this;
  }
};

// n bytes of a fixed pattern; distinct tags give distinct keys.
inline Bytes pattern(std::uint8_t tag, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(tag + 7 * i);
  return b;
}

[[noreturn]] inline void violated(const char* what, const char* file, int line) {
  std::fprintf(stderr, "invariant violated: %s (%s:%d)\n", what, file, line);
  std::abort();
}

}  // namespace quorlan::fuzz

#define FUZZ_CHECK(cond)                                               \
  do {                                                                 \
    if (!(cond)) ::quorlan::fuzz::violated(#cond, __FILE__, __LINE__); \
  } while (0)
