// Owning containers for secret bytes that wipe themselves on destruction, move and reassignment.
// Value types; not shared between threads without external locking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "quorlan/bytes.h"

namespace quorlan {

void secure_wipe(void* p, std::size_t n);

// Fixed-size secret (keys, seeds, shared secrets). Moves, never copies implicitly: a second copy
// of a secret is made with copy(), where one is really needed.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { a_.fill(0); }
  explicit SecretArray(ByteView b) {  // b.size() must be N
    std::memcpy(a_.data(), b.data(), N);
  }
  explicit SecretArray(const ByteArray<N>& a) : a_(a) {}
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  SecretArray(SecretArray&& o) noexcept : a_(o.a_) { o.wipe(); }
  SecretArray& operator=(SecretArray&& o) noexcept {
    if (this != &o) {
      a_ = o.a_;
      o.wipe();
    }
    return *this;
  }
  ~SecretArray() { wipe(); }

  SecretArray copy() const { return SecretArray(a_); }
  void wipe() { secure_wipe(a_.data(), N); }
  std::uint8_t* data() { return a_.data(); }
  const std::uint8_t* data() const { return a_.data(); }
  static constexpr std::size_t size() { return N; }
  ByteView view() const { return {a_.data(), N}; }
  std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(a_); }
  std::uint8_t& operator[](std::size_t i) { return a_[i]; }
  std::uint8_t operator[](std::size_t i) const { return a_[i]; }
  const ByteArray<N>& array() const { return a_; }
  bool operator==(const SecretArray& o) const { return a_ == o.a_; }

 private:
  ByteArray<N> a_;
};

// Variable-size secret buffer (plaintexts of sealed files, key material of varying length).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : p_(n ? new std::uint8_t[n]() : nullptr), n_(n) {}
  explicit SecretBytes(ByteView b) : SecretBytes(b.size()) {
    if (n_) std::memcpy(p_.get(), b.data(), n_);
  }
  SecretBytes(const SecretBytes& o) : SecretBytes(o.view()) {}
  SecretBytes(SecretBytes&& o) noexcept : p_(std::move(o.p_)), n_(o.n_) { o.n_ = 0; }
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      SecretBytes tmp(o);
      *this = std::move(tmp);
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::move(o.p_);
      n_ = o.n_;
      o.n_ = 0;
    }
    return *this;
  }
  ~SecretBytes() { reset(); }

  // Takes over a plain vector's contents and wipes the vector.
  static SecretBytes take(Bytes& v) {
    SecretBytes s{ByteView(v)};
    secure_wipe(v.data(), v.size());
    v.clear();
    return s;
  }

  void reset() {
    if (p_) secure_wipe(p_.get(), n_);
    p_.reset();
    n_ = 0;
  }
  std::uint8_t* data() { return p_.get(); }
  const std::uint8_t* data() const { return p_.get(); }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  ByteView view() const { return {p_.get(), n_}; }
  std::uint8_t& operator[](std::size_t i) { return p_[i]; }
  std::uint8_t operator[](std::size_t i) const { return p_[i]; }

 private:
  std::unique_ptr<std::uint8_t[]> p_;
  std::size_t n_ = 0;
};

using Key32 = SecretArray<32>;

// A 32-byte secret with a role (a root key, a chain key, a relay key, ...). Keys of different
// roles do not convert into each other, not even explicitly, so one cannot be passed where the
// other is expected. A role key still reads as a plain Key32 for the generic key-schedule helpers;
// making one from a plain Key32 or from bytes is explicit. Wipes like SecretArray.
template <class Role>
class RoleKey : public Key32 {
 public:
  RoleKey() = default;
  explicit RoleKey(ByteView b) : Key32(b) {}  // b.size() must be 32
  explicit RoleKey(const ByteArray<32>& a) : Key32(a) {}
  explicit RoleKey(Key32 k) : Key32(std::move(k)) {}
  template <class Other>
  RoleKey(const RoleKey<Other>&) = delete;
  RoleKey copy() const { return RoleKey(array()); }
  bool operator==(const RoleKey& o) const { return Key32::operator==(o); }
};

// An explicit copy of an optional secret.
template <class K>
std::optional<K> copy_secret(const std::optional<K>& k) {
  return k ? std::optional<K>(k->copy()) : std::nullopt;
}

// An explicit copy of a map whose values are secrets (each copied with copy()).
template <class Map>
Map copy_secrets(const Map& m) {
  Map out;
  for (const auto& [k, v] : m) out.emplace(k, v.copy());
  return out;
}

// Wipes a plain buffer when the scope ends, on every path out of it (for plaintexts that pass
// through interfaces taking plain containers).
template <class Buffer>
class WipeOnExit {
 public:
  explicit WipeOnExit(Buffer& b) : b_(b) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { secure_wipe(b_.data(), b_.size()); }

 private:
  Buffer& b_;
};

}  // namespace quorlan
