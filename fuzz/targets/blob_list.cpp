// Fuzz entry: the relay's blob-list reply parser (lenient: entries are taken while whole). What
// parses encodes and parses back to the same list; a list whose declared count was met and which
// ends exactly re-encodes to the same bytes.
#include "common/input.h"
#include "quorlan/relay_request.h"

using namespace quorlan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  std::vector<Bytes> list = relay::parse_blob_list(in);
  Bytes again = relay::encode_blob_list(std::span<const Bytes>(list));
  FUZZ_CHECK(relay::parse_blob_list(again) == list);
  FUZZ_CHECK(again.size() <= std::max<std::size_t>(size, 4));
  if (size >= 4 && get_u32be(in) == list.size() && again.size() == size) {
    FUZZ_CHECK(again == Bytes(in.begin(), in.end()));
  }
  return 0;
}
