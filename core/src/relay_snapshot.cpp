// The relay snapshot codec (grammar in relay_snapshot.h).
#include "quorlan/relay_snapshot.h"

#include "quorlan/reader.h"

namespace quorlan::relay_store {

std::size_t blob_count(const Queues& queues) {
  std::size_t n = 0;
  for (const auto& [token, q] : queues) n += q.size();
  return n;
}

Bytes encode_snapshot(const Queues& queues) {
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
      append(out, token);
      put_u64be(out, b.arrival);
      put_u32be(out, static_cast<std::uint32_t>(b.data.size()));
      append(out, b.data);
    }
  }
  return out;
}

SnapshotContents parse_snapshot(ByteView file) {
  SnapshotContents out;
  Reader r(file);
  auto count = r.u32be();
  if (!count) {
    out.complete = file.empty();
    return out;
  }
  for (std::uint32_t i = 0; i < *count; ++i) {
    Reader rec = r;
    auto token = rec.array<32>();
    auto arrival = rec.u64be();
    auto len = rec.u32be();
    if (!token || !arrival || !len) break;
    auto body = rec.bytes(*len);
    if (!body) break;
    out.queues[*token].push_back(StoredBlob{Bytes(body->begin(), body->end()), *arrival});
    ++out.restored;
    r = rec;
  }
  out.complete = out.restored == *count && r.at_end();
  return out;
}

}  // namespace quorlan::relay_store
