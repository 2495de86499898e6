// The offline channel with one contact (both chain directions, the prekey secrets and the outbox)
// and its at-rest record codec with an all-or-nothing parser. Pure; values, not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quorlan/bytes.h"
#include "quorlan/envelope.h"
#include "quorlan/secret.h"

namespace quorlan {

inline constexpr std::uint8_t kChannelRecordVersion = 0x01;
inline constexpr std::size_t kChannelRecordMinSize = 85;
inline constexpr std::size_t kOutboxLimit = 256;                        // pending entries
inline constexpr std::size_t kChannelEnvelopeLimit = kEnvelopeMaxSize;  // bytes per stored entry

struct OutboxEntry {
  Bytes envelope;
  std::uint64_t number = 0;
  bool delivered = false;
};

struct OfflineChannel {
  std::vector<OutboxEntry> outbox;
  SendingSide sending;
  ReceivingSide receiving;
};

// A fresh channel: init_sides, empty outbox, empty prekey store.
OfflineChannel fresh_channel(ByteView root, OwnKey own, ContactKey contact);

// Record version 1: 0x01 ‖ send ck(32) ‖ send counter(8) ‖ recv ck(32) ‖ recv counter(8) ‖
// k(u32) ‖ k stored prekeys ‖ e(u32) ‖ e × (number(8) ‖ delivered(1) ‖ len(u32) ‖ envelope).
SecretBytes serialize_channel_record(const OfflineChannel& channel);

// Parses a record into a channel whose envelope keys are recomputed from the root and the two
// identity keys; skipped keys start empty and prekeys with expires_at <= now are purged.
// nullopt unless the whole record parses (k <= 512, e <= 256, entries <= 65536 bytes, no trailer).
std::optional<OfflineChannel> parse_channel_record(ByteView record, ByteView root, OwnKey own, ContactKey contact,
                                                   std::uint64_t now);

}  // namespace quorlan
