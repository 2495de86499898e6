// A hash map keyed by 32-byte digests (tokens, request ids) that never stops to rehash all of its
// entries at once: the entries are spread over many small tables by their hash, so a table that
// grows rehashes only its own share. A relay holding millions of tokens or replay
// entries would otherwise pause for hundreds of milliseconds each time the count doubled.
//
// The subset of std::unordered_map's interface the relay uses; iteration visits the tables in turn.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <utility>

#include "quorlan/bytes.h"
#include "quorlan/crypto.h"

namespace quorlan {

// The hash of a digest: keyed, over all 32 bytes. Tokens are chosen by clients; with a hash they
// could predict, many tokens could be made to share one bucket and every lookup would walk them.
struct DigestHash {
  std::size_t operator()(const ByteArray<32>& d) const noexcept { return static_cast<std::size_t>(table_hash(d)); }
};

// A typed public value held as 32 bytes (a token, a request id): looked up by its bytes.
template <class K>
concept HoldsDigest = requires(const K& k) {
  { k.bytes() } -> std::convertible_to<const ByteArray<32>&>;
};

template <class V>
class DigestMap {
  static constexpr int kTableBits = 10;
  static constexpr std::size_t kTables = std::size_t{1} << kTableBits;
  using Table = std::unordered_map<ByteArray<32>, V, DigestHash>;
  using Tables = std::array<Table, kTables>;

  // The table of a key: the top bits of a second mix of its hash (a table's own buckets use the
  // hash modulo their count).
  static std::size_t table_of(const ByteArray<32>& k) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(DigestHash{}(k)) * 0xD6E8FEB86659FD93ull) >>
                                    (64 - kTableBits));
  }

  template <bool Const>
  class Iter {
    using TablesP = std::conditional_t<Const, const Tables*, Tables*>;
    using Inner = std::conditional_t<Const, typename Table::const_iterator, typename Table::iterator>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = typename Table::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;

    Iter() = default;
    Iter(TablesP t, std::size_t i, Inner it) : t_(t), i_(i), it_(it) { settle(); }
    template <bool C = Const, class = std::enable_if_t<C>>
    Iter(const Iter<false>& o) : t_(o.t_), i_(o.i_), it_(o.it_) {}

    reference operator*() const { return *it_; }
    pointer operator->() const { return &*it_; }
    Iter& operator++() {
      ++it_;
      settle();
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_ && (a.i_ == kTables || a.it_ == b.it_); }

   private:
    friend class DigestMap;
    template <bool>
    friend class Iter;
    // Moves past the ends of tables to the next entry, or to the end of the map.
    void settle() {
      while (i_ < kTables && it_ == (*t_)[i_].end()) {
        if (++i_ < kTables) it_ = (*t_)[i_].begin();
      }
    }
    TablesP t_ = nullptr;
    std::size_t i_ = kTables;
    Inner it_{};
  };

 public:
  using key_type = ByteArray<32>;
  using mapped_type = V;
  using value_type = typename Table::value_type;
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  DigestMap() = default;
  DigestMap(const DigestMap& o) : t_(o.t_ ? std::make_unique<Tables>(*o.t_) : nullptr), size_(o.size_) {}
  DigestMap(DigestMap&& o) noexcept { swap(o); }
  DigestMap& operator=(DigestMap o) noexcept {
    swap(o);
    return *this;
  }
  void swap(DigestMap& o) noexcept {
    std::swap(t_, o.t_);
    std::swap(size_, o.size_);
  }

  iterator begin() { return t_ ? iterator(t_.get(), 0, (*t_)[0].begin()) : end(); }
  iterator end() { return iterator(t_.get(), kTables, {}); }
  const_iterator begin() const { return t_ ? const_iterator(t_.get(), 0, (*t_)[0].begin()) : end(); }
  const_iterator end() const { return const_iterator(t_.get(), kTables, {}); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool contains(const key_type& k) const { return t_ && (*t_)[table_of(k)].contains(k); }

  iterator find(const key_type& k) {
    if (!t_) return end();
    const std::size_t i = table_of(k);
    auto it = (*t_)[i].find(k);
    return it == (*t_)[i].end() ? end() : iterator(t_.get(), i, it);
  }
  const_iterator find(const key_type& k) const {
    if (!t_) return end();
    const std::size_t i = table_of(k);
    auto it = (*t_)[i].find(k);
    return it == (*t_)[i].end() ? end() : const_iterator(t_.get(), i, it);
  }
  V& operator[](const key_type& k) { return try_emplace(k).first->second; }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const key_type& k, Args&&... args) {
    if (!t_) t_ = std::make_unique<Tables>();
    const std::size_t i = table_of(k);
    auto [it, added] = (*t_)[i].try_emplace(k, std::forward<Args>(args)...);
    size_ += added ? 1 : 0;
    return {iterator(t_.get(), i, it), added};
  }
  iterator erase(iterator pos) {
    const std::size_t i = pos.i_;
    auto next = (*t_)[i].erase(pos.it_);
    --size_;
    return iterator(t_.get(), i, next);
  }
  std::size_t erase(const key_type& k) {
    if (!t_) return 0;
    const std::size_t n = (*t_)[table_of(k)].erase(k);
    size_ -= n;
    return n;
  }
  template <HoldsDigest K>
  bool contains(const K& k) const {
    return contains(k.bytes());
  }
  template <HoldsDigest K>
  iterator find(const K& k) {
    return find(k.bytes());
  }
  template <HoldsDigest K>
  const_iterator find(const K& k) const {
    return find(k.bytes());
  }
  template <HoldsDigest K>
  V& operator[](const K& k) {
    return (*this)[k.bytes()];
  }
  template <HoldsDigest K, class... Args>
  std::pair<iterator, bool> try_emplace(const K& k, Args&&... args) {
    return try_emplace(k.bytes(), std::forward<Args>(args)...);
  }
  template <HoldsDigest K>
  std::size_t erase(const K& k) {
    return erase(k.bytes());
  }
  void clear() {
    t_.reset();
    size_ = 0;
  }

 private:
  std::unique_ptr<Tables> t_;
  std::size_t size_ = 0;
};

}  // namespace quorlan
