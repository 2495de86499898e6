// Public values of a fixed size, each in a type of its own: an identity key cannot be passed where
// an X25519 key is expected, nor plain bytes where either is. Making one from bytes is explicit;
// reading one as bytes is not (bytes(), view(), or wherever a ByteView is taken: hex text, hashes,
// encoders). Compared byte by byte, so they order a std::map.
// Plain values; thread-safe to read.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "quorlan/bytes.h"

namespace quorlan {

template <class Tag, std::size_t N>
class PublicValue {
 public:
  static constexpr std::size_t kSize = N;

  constexpr PublicValue() = default;  // all zero
  constexpr explicit PublicValue(const ByteArray<N>& a) : a_(a) {}
  // From exactly N bytes; nullopt for any other length.
  static std::optional<PublicValue> from(ByteView b) {
    if (b.size() != N) return std::nullopt;
    PublicValue v;
    std::memcpy(v.a_.data(), b.data(), N);
    return v;
  }

  const ByteArray<N>& bytes() const { return a_; }
  ByteView view() const { return {a_.data(), N}; }
  operator ByteView() const { return view(); }  // NOLINT(google-explicit-constructor)
  const std::uint8_t* data() const { return a_.data(); }
  std::uint8_t* data() { return a_.data(); }  // for C interfaces that write the value
  static constexpr std::size_t size() { return N; }
  std::uint8_t operator[](std::size_t i) const { return a_[i]; }
  std::uint8_t& operator[](std::size_t i) { return a_[i]; }
  auto begin() const { return a_.begin(); }
  auto end() const { return a_.end(); }

  friend auto operator<=>(const PublicValue&, const PublicValue&) = default;
  friend bool operator==(const PublicValue&, const PublicValue&) = default;

 private:
  ByteArray<N> a_{};
};

inline constexpr std::size_t kMlKemPublicSize = 1184;

// An Ed25519 public key: who someone is.
using PublicIdentity = PublicValue<struct IdentityKeyTag, 32>;
// An X25519 public key (a ratchet key, a prekey's or an invite's key exchange half).
using X25519Public = PublicValue<struct X25519PublicTag, 32>;
// An ML-KEM-768 encapsulation key.
using MlKemPublic = PublicValue<struct MlKemPublicTag, kMlKemPublicSize>;

}  // namespace quorlan
