// Reader: a bounds-checked cursor over untrusted bytes, used by every parser.
// A failed read returns nullopt and leaves the cursor where it was. Not thread-safe (a value type).
#pragma once

#include <cstdint>
#include <optional>

#include "quorlan/bytes.h"

namespace quorlan {

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t offset() const { return pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  bool expect_end() const { return at_end(); }

  std::optional<std::uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return data_[pos_++];
  }
  std::optional<std::uint16_t> u16be() {
    if (remaining() < 2) return std::nullopt;
    std::uint16_t v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::optional<std::uint32_t> u32be() {
    if (remaining() < 4) return std::nullopt;
    std::uint32_t v = get_u32be(data_.subspan(pos_, 4));
    pos_ += 4;
    return v;
  }
  std::optional<std::uint64_t> u64be() {
    if (remaining() < 8) return std::nullopt;
    std::uint64_t v = get_u64be(data_.subspan(pos_, 8));
    pos_ += 8;
    return v;
  }
  std::optional<ByteView> bytes(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    ByteView v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  template <std::size_t N>
  std::optional<ByteArray<N>> array() {
    auto b = bytes(N);
    if (!b) return std::nullopt;
    return to_array<N>(*b);
  }
  // A typed fixed-size value (PublicValue) of T::kSize bytes.
  template <class T>
  std::optional<T> value() {
    auto a = array<T::kSize>();
    if (!a) return std::nullopt;
    return T(*a);
  }
  ByteView rest() {
    ByteView v = data_.subspan(pos_);
    pos_ = data_.size();
    return v;
  }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

}  // namespace quorlan
