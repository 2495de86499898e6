// The relay's stored queues and their snapshot file codec.
//
//   snapshot = count(u32be) record*count
//   record   = token(32) arrival(u64be) length(u32be) blob(length)
//
// Pure functions over values; thread-safe.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "quorlan/bytes.h"
#include "quorlan/relay_proto.h"

namespace quorlan::relay_store {

struct StoredBlob {
  Bytes data;
  std::uint64_t arrival = 0;  // relay clock, Unix seconds
};
using Queue = std::vector<StoredBlob>;
using Queues = std::unordered_map<relay::Token, Queue, relay::DigestHash>;

std::size_t blob_count(const Queues& queues);

Bytes encode_snapshot(const Queues& queues);

struct SnapshotContents {
  Queues queues;
  std::size_t restored = 0;  // records taken
  bool complete = true;      // false when the bytes were not exactly `count` whole records
};
// Takes records in order while a whole record is present, up to the declared count; never reads
// past the end of `file`.
SnapshotContents parse_snapshot(ByteView file);

}  // namespace quorlan::relay_store
