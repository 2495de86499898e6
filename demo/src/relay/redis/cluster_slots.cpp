/*
 * Maps keys to cluster slots and slots to primaries, and parses the Redis replies that say who
 * serves what. Ranges from parse_cluster_slots fill a SlotMap through assign(), and a parsed MOVED
 * corrects one slot through moved(). The parsers check slots and ports before narrowing them, and
 * return nullopt for malformed input.
 */
#include "relay/redis/cluster_slots.h"

#include <charconv>

namespace quorlan::relay::redis {

// Bit by bit, highest bit first, starting from 0. It has to agree with the CRC of Redis Cluster,
// or commands go to the wrong node: "123456789" gives 0x31C3.
std::uint16_t crc16(std::string_view bytes) {
  std::uint16_t crc = 0;
  for (unsigned char byte : bytes) {
    crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

// Only the first '{' and the first '}' after it count: "{user}:a" and "{user}:b" both hash "user"
// and share a slot. With nothing between them, as in "{}x", the whole key is hashed.
std::uint16_t key_slot(std::string_view key) {
  if (auto open = key.find('{'); open != std::string_view::npos) {
    if (auto close = key.find('}', open + 1); close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return static_cast<std::uint16_t>(crc16(key) % kSlotCount);
}

std::string NodeAddress::text() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

namespace {

// The whole text must be the number: "80x" is refused, and so is 70000 for a 16-bit type, as out
// of range.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

// Splits at the last colon, so "a:b:80" gives host "a:b" and port 80. An empty host is allowed,
// and the caller decides what it means.
std::optional<NodeAddress> parse_node_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = parse_number<std::uint16_t>(text.substr(colon + 1));
  if (!port || *port == 0) return std::nullopt;
  return NodeAddress{std::string(host), *port};
}

std::optional<std::vector<SlotRange>> parse_cluster_slots(const Reply& reply, const NodeAddress& asked) {
  using T = Reply::Type;
  if (reply.type != T::array) return std::nullopt;
  std::vector<SlotRange> ranges;
  for (const Reply& entry : reply.elements) {
    if (entry.type != T::array || entry.elements.size() < 3) return std::nullopt;
    const Reply& first = entry.elements[0];
    const Reply& last = entry.elements[1];
    const Reply& node = entry.elements[2];
    if (first.type != T::integer || last.type != T::integer) return std::nullopt;
    // Keeps the casts below lossless and the indexing in SlotMap::assign() within the table.
    if (first.integer < 0 || last.integer < first.integer || last.integer >= kSlotCount) return std::nullopt;
    if (node.type != T::array || node.elements.size() < 2) return std::nullopt;
    const Reply& host = node.elements[0];
    const Reply& port = node.elements[1];
    if (host.type != T::string || port.type != T::integer) return std::nullopt;
    if (port.integer <= 0 || port.integer > 65535) return std::nullopt;
    std::string host_text = host.str;
    // The node did not name its host, so the one it was reached under stands in.
    if (host_text.empty() || host_text == "?") host_text = asked.host;
    ranges.push_back(SlotRange{static_cast<std::uint16_t>(first.integer), static_cast<std::uint16_t>(last.integer),
                               NodeAddress{std::move(host_text), static_cast<std::uint16_t>(port.integer)}});
  }
  return ranges;
}

// "MOVED 3999 :6381" gives slot 3999 and port 6381 on the asked host.
std::optional<Redirection> parse_redirection(std::string_view error_text, const NodeAddress& asked) {
  Redirection r;
  if (error_text.starts_with("MOVED ")) {
    r.kind = Redirection::Kind::moved;
    error_text.remove_prefix(6);
  } else if (error_text.starts_with("ASK ")) {
    r.kind = Redirection::Kind::ask;
    error_text.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  auto space = error_text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto slot = parse_number<std::uint16_t>(error_text.substr(0, space));
  auto node = parse_node_address(error_text.substr(space + 1));
  if (!slot || *slot >= kSlotCount || !node) return std::nullopt;
  if (node->host.empty()) node->host = asked.host;
  r.slot = *slot;
  r.node = std::move(*node);
  return r;
}

// Nodes are only appended between two assign() calls, so indices already stored in slots stay
// valid.
std::uint16_t SlotMap::index_of(const NodeAddress& node) {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i] == node) return static_cast<std::uint16_t>(i);
  }
  nodes_.push_back(node);
  return static_cast<std::uint16_t>(nodes_.size() - 1);
}

// Both tables are reset together, since slots hold indices into nodes_. Ranges include their last
// slot, and a later range wins an overlap.
void SlotMap::assign(const std::vector<SlotRange>& ranges) {
  nodes_.clear();
  slot_node_.fill(kNone);
  for (const auto& range : ranges) {
    std::uint16_t index = index_of(range.primary);
    for (std::uint32_t s = range.first; s <= range.last; ++s) slot_node_[s] = index;
  }
}

void SlotMap::moved(std::uint16_t slot, const NodeAddress& node) {
  if (slot >= kSlotCount) return;
  slot_node_[slot] = index_of(node);
}

// The pointer goes into nodes_ and may dangle after assign() or moved(); copy the node before
// suspending.
const NodeAddress* SlotMap::node_for(std::uint16_t slot) const {
  if (slot >= kSlotCount || slot_node_[slot] == kNone) return nullptr;
  return &nodes_[slot_node_[slot]];
}

// Lists nodes in order of their lowest slot, each once; a node whose slots have all moved away is
// left out.
std::vector<NodeAddress> SlotMap::primaries() const {
  std::vector<NodeAddress> out;
  std::vector<bool> used(nodes_.size(), false);
  for (std::uint16_t index : slot_node_) {
    if (index != kNone && !used[index]) {
      used[index] = true;
      out.push_back(nodes_[index]);
    }
  }
  return out;
}

}  // namespace quorlan::relay::redis
