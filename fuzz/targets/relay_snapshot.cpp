// Fuzz entry: the relay's snapshot file parser (records taken while whole, up to the declared
// count). What parses encodes and parses back to the same queues; the restored count matches
// the queues; a complete parse consumed exactly the declared records.
#include "common/input.h"
#include "store/relay_store.h"

using namespace quorlan;
using namespace quorlan::relay_store;

namespace {

bool same(const Queues& a, const Queues& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [token, q] : a) {
    auto it = b.find(token);
    if (it == b.end() || it->second.size() != q.size()) return false;
    for (std::size_t i = 0; i < q.size(); ++i) {
      if (q[i].data != it->second[i].data || q[i].arrival != it->second[i].arrival) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  SnapshotContents c = parse_snapshot(in);
  FUZZ_CHECK(c.restored == blob_count(c.queues));
  if (size == 0) FUZZ_CHECK(c.complete && c.restored == 0);
  if (c.complete && size >= 4) FUZZ_CHECK(get_u32be(in) == c.restored);
  Bytes again = encode_snapshot(c.queues);
  FUZZ_CHECK(again.size() <= std::max<std::size_t>(size, 4));
  SnapshotContents d = parse_snapshot(again);
  FUZZ_CHECK(d.complete && d.restored == c.restored && same(c.queues, d.queues));
  if (c.complete && c.queues.size() <= 1 && size > 0) FUZZ_CHECK(again == Bytes(in.begin(), in.end()));
  return 0;
}
