// Byte containers, hex text and big-endian integer helpers shared by every codec.
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlan {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
template <std::size_t N>
using ByteArray = std::array<std::uint8_t, N>;

inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
inline std::string to_string(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

inline void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
inline void append(Bytes& out, std::string_view s) { append(out, as_bytes(s)); }

inline void put_u16be(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put_u32be(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void put_u64be(Bytes& out, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
inline ByteArray<8> u64be(std::uint64_t v) {
  ByteArray<8> a{};
  for (int i = 0; i < 8; ++i) a[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return a;
}
inline std::uint64_t get_u64be(ByteView b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}
inline std::uint32_t get_u32be(ByteView b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// A valid address for C APIs that declare buffer arguments non-null even for length 0 (an empty
// span may carry a null pointer). Never read when the length is 0.
inline const std::uint8_t* nonnull_data(ByteView b) {
  static const std::uint8_t kEmpty[1] = {};
  return b.empty() ? kEmpty : b.data();
}

// Lowercase hex, two digits per byte.
std::string to_hex(ByteView b);
// Accepts upper- and lowercase digits; nullopt on odd length or a non-hex character.
std::optional<Bytes> from_hex(std::string_view s);

template <std::size_t N>
ByteArray<N> to_array(ByteView b) {  // caller guarantees b.size() == N
  ByteArray<N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = b[i];
  return a;
}

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(ByteView s);
// Decodes leniently: each maximal invalid subsequence becomes U+FFFD.
std::string utf8_lossy(ByteView s);
// Removes leading and trailing white space as Unicode defines it (tab through carriage return,
// space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Meant for valid UTF-8; a malformed sequence counts as a non-space character.
std::string_view trim_white_space(std::string_view s);

}  // namespace quorlan
