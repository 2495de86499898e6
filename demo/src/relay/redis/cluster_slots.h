// Redis Cluster slot routing, kept deliberately minimal: the CRC16 key slot with hash tags, the
// slot table read from CLUSTER SLOTS, and the MOVED / ASK redirections. Only what the relay's
// Redis store needs: no replica reads, no pipelines across slots, no pub/sub.
// Pure values; a SlotMap is not thread-safe on its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/redis/reply.h"

namespace quorlan::relay::redis {

inline constexpr std::uint16_t kSlotCount = 16384;

// CRC16/XMODEM (polynomial 0x1021, initial value 0), as Redis hashes keys.
std::uint16_t crc16(std::string_view bytes);

// The slot of a key: the CRC16 of its hash tag (the text between the first '{' and the first '}'
// after it, when that text is not empty) or else of the whole key, modulo 16384.
std::uint16_t key_slot(std::string_view key);

struct NodeAddress {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const NodeAddress&) const = default;
  std::string text() const;  // "host:port", "[v6]:port"
};

// "host:port" or "[v6]:port" or "v6:port" (split at the last colon). An empty host is kept empty:
// the caller substitutes the address of the node it asked.
std::optional<NodeAddress> parse_node_address(std::string_view text);

struct SlotRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  NodeAddress primary;
};

// The ranges of a CLUSTER SLOTS reply (the primary of each range; replicas are ignored). An empty
// or "?" host means the node that answered (`asked`). Nothing when the reply is not that shape.
std::optional<std::vector<SlotRange>> parse_cluster_slots(const Reply& reply, const NodeAddress& asked);

struct Redirection {
  enum class Kind { moved, ask };
  Kind kind = Kind::moved;
  std::uint16_t slot = 0;
  NodeAddress node;
};

// "MOVED <slot> <host:port>" or "ASK <slot> <host:port>"; an empty host means `asked`'s host.
std::optional<Redirection> parse_redirection(std::string_view error_text, const NodeAddress& asked);

// Which primary serves each slot, as far as this process knows.
class SlotMap {
 public:
  // Replaces the table; slots no range covers become unknown.
  void assign(const std::vector<SlotRange>& ranges);
  // A MOVED answer: the slot now lives on `node`.
  void moved(std::uint16_t slot, const NodeAddress& node);
  // The primary of `slot`, or nothing when no table covers it (ask any node, then refresh).
  const NodeAddress* node_for(std::uint16_t slot) const;
  // Every primary named in the table, each once, in first-seen order.
  std::vector<NodeAddress> primaries() const;
  bool empty() const { return nodes_.empty(); }

 private:
  std::uint16_t index_of(const NodeAddress& node);
  static constexpr std::uint16_t kNone = 0xffff;
  std::vector<NodeAddress> nodes_;
  std::array<std::uint16_t, kSlotCount> slot_node_ = filled();
  static std::array<std::uint16_t, kSlotCount> filled() {
    std::array<std::uint16_t, kSlotCount> a{};
    a.fill(kNone);
    return a;
  }
};

}  // namespace quorlan::relay::redis
