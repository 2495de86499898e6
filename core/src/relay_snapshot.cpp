// The relay snapshot codec (grammar in relay_snapshot.h).
#include "quorlan/relay_snapshot.h"

#include "quorlan/framing.h"
#include "quorlan/reader.h"

namespace quorlan::relay_store {

std::size_t blob_count(const Queues& queues) {
  std::size_t n = 0;
  // Counts blobs over all the queues, not queues, so two tokens with 3 and 0 blobs give 3.
  for (const auto& [token, q] : queues) n += q.size();
  return n;
}

namespace {

// token(32) arrival(u64be) length(u32be) blob(length)
void put_record(Bytes& out, const ByteArray<32>& token, std::uint64_t arrival, ByteView blob) {
  append(out, token);
  put_u64be(out, arrival);
  put_u32be(out, static_cast<std::uint32_t>(blob.size()));
  append(out, blob);
}

}  // namespace

Bytes encode_snapshot(const Queues& queues) {
  // The 4 is the leading count and the 44 below is the fixed part of a record, 32 + 8 + 4. One
  // blob of 10 bytes therefore gives 4 + 44 + 10 = 58, the exact output size.
  std::size_t total = 4;
  std::size_t count = 0;
  for (const auto& [token, q] : queues) {
    for (const auto& b : q) total += 44 + b.data.size();
    count += q.size();
  }
  Bytes out;
  out.reserve(total);
  put_u32be(out, static_cast<std::uint32_t>(count));
  for (const auto& [token, q] : queues) {
    for (const auto& b : q) {
      put_record(out, token, b.arrival, b.data);
    }
  }
  return out;
}

namespace {

template <typename Contents>
Contents parse_into(ByteView file) {
  using Blob = typename decltype(Contents::queues)::mapped_type::value_type;
  Contents out;
  Reader r(file);
  auto count = r.u32be();
  if (!count) {
    // A file of zero bytes is a complete snapshot with no records, while one of 1 to 3 bytes is a
    // count cut short and so incomplete.
    out.complete = file.empty();
    return out;
  }
  for (std::uint32_t i = 0; i < *count; ++i) {
    // The record is read through a copy of the cursor, and r moves only once the whole record is
    // in. A torn last record ends the loop, and the records before it are kept.
    Reader rec = r;
    auto token = rec.array<32>();
    auto arrival = rec.u64be();
    auto len = rec.u32be();
    if (!token || !arrival || !len) break;
    auto body = rec.bytes(*len);
    if (!body) break;
    out.queues[*token].push_back(make_blob<Blob>(*body, *arrival));
    ++out.restored;
    r = rec;
  }
  // Bytes left after the last counted record also make the snapshot incomplete, even when every
  // record was restored.
  out.complete = out.restored == *count && r.at_end();
  return out;
}

}  // namespace

SnapshotContents parse_snapshot(ByteView file) { return parse_into<SnapshotContents>(file); }

SnapshotViews parse_snapshot_views(ByteView file) { return parse_into<SnapshotViews>(file); }

std::size_t encode_snapshot(const QueueViews& queues, std::size_t piece, const std::function<bool(ByteView)>& sink) {
  std::size_t count = 0;
  for (const auto& [token, q] : queues) count += q.size();
  Bytes out;
  // The buffer is handed over as soon as it reaches piece, so a record is added to less than piece
  // bytes, or to the 4-byte count. The reserve leaves room for one more record with a blob of up
  // to MAX_FRAME_PAYLOAD.
  out.reserve(piece + 44 + MAX_FRAME_PAYLOAD);
  std::size_t written = 0;
  auto hand_over = [&] {
    written += out.size();
    const bool more = sink(out);
    out.clear();
    return more;
  };
  put_u32be(out, static_cast<std::uint32_t>(count));
  for (const auto& [token, q] : queues) {
    for (const auto& b : q) {
      put_record(out, token, b.arrival, b.data);
      // A piece ends only between records, so it can be larger than piece. When the sink returns
      // false the rest is dropped, and the returned total includes the piece it refused.
      if (out.size() >= piece && !hand_over()) return written;
    }
  }
  // With no blobs at all the 4-byte count still reaches the sink here.
  if (!out.empty()) hand_over();
  return written;
}

}  // namespace quorlan::relay_store
