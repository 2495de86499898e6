// Fuzz entry: the relay's snapshot file parser (records taken while whole, up to the declared
// count). What parses encodes and parses back to the same queues; the restored count matches
// the queues; a complete parse consumed exactly the declared records.
#include "quorlan/relay_snapshot.h"
#include "common/input.h"
#include "common/relay_queues.h"

using namespace quorlan;
using namespace quorlan::relay_store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  SnapshotContents c = parse_snapshot(in);
  FUZZ_CHECK(c.restored == blob_count(c.queues));
  if (size == 0) FUZZ_CHECK(c.complete && c.restored == 0);
  if (c.complete && size >= 4) FUZZ_CHECK(get_u32be(in) == c.restored);
  Bytes again = encode_snapshot(c.queues);
  FUZZ_CHECK(again.size() <= std::max<std::size_t>(size, 4));
  SnapshotContents d = parse_snapshot(again);
  FUZZ_CHECK(d.complete && d.restored == c.restored && fuzz::same_queues(c.queues, d.queues));
  if (c.complete && c.queues.size() <= 1 && size > 0) FUZZ_CHECK(again == Bytes(in.begin(), in.end()));
  return 0;
}
