// The relay's stored queues and their snapshot file codec.
//
//   snapshot = count(u32be) record*count
//   record   = token(32) arrival(u64be) length(u32be) blob(length)
//
// Pure functions over values; thread-safe.
#pragma once

#include <functional>

#include <cstdint>
#include <vector>

#include "quorlan/bytes.h"
#include "quorlan/digest_map.h"
#include "quorlan/relay_request.h"

namespace quorlan::relay_store {

struct StoredBlob {
  Bytes data;
  std::uint64_t arrival = 0;  // relay clock, Unix seconds
};
using Queue = std::vector<StoredBlob>;
using Queues = DigestMap<Queue>;

std::size_t blob_count(const Queues& queues);

// Queues whose blobs stay in the buffers they were read from (snapshot and journal files being
// merged into a new snapshot): nothing is copied until the new file is written.
struct BlobView {
  ByteView data;
  std::uint64_t arrival = 0;
};
using QueueViews = DigestMap<std::vector<BlobView>>;

// A blob of either kind from bytes read: copied (StoredBlob) or left where they are (BlobView).
template <class Blob>
Blob make_blob(ByteView data, std::uint64_t arrival);
template <>
inline StoredBlob make_blob<StoredBlob>(ByteView data, std::uint64_t arrival) {
  return StoredBlob{Bytes(data.begin(), data.end()), arrival};
}
template <>
inline BlobView make_blob<BlobView>(ByteView data, std::uint64_t arrival) {
  return BlobView{data, arrival};
}

Bytes encode_snapshot(const Queues& queues);

struct SnapshotContents {
  Queues queues;
  std::size_t restored = 0;  // records taken
  bool complete = true;      // false when the bytes were not exactly `count` whole records
};
// Takes records in order while a whole record is present, up to the declared count; never reads
// past the end of `file`.
SnapshotContents parse_snapshot(ByteView file);

struct SnapshotViews {
  QueueViews queues;  // views into the parsed bytes
  std::size_t restored = 0;
  bool complete = true;
};
SnapshotViews parse_snapshot_views(ByteView file);

// The snapshot of `queues`, byte for byte as encode_snapshot writes it, handed to `sink` in
// pieces of about `piece` bytes. Stops when the sink returns false; returns the size written.
std::size_t encode_snapshot(const QueueViews& queues, std::size_t piece, const std::function<bool(ByteView)>& sink);

}  // namespace quorlan::relay_store
