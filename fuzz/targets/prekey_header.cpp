// Fuzz entry: the prekey header of an envelope (identifier, ephemeral key, ML-KEM ciphertext)
// and its decapsulation against the receiver's prekey store. The header parses exactly at 1136
// bytes and re-encodes to them; decapsulation finds exactly the stored identifiers, is
// deterministic and leaves the store alone.
#include "common/async.h"

using namespace quorlan;
using namespace quorlan::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const AsyncPair pair = make_async_pair();
  static const Bytes store_digest = receiving_digest(pair.receiving);
  ByteView in(data, size);
  auto h = parse_prekey_header(in);
  FUZZ_CHECK(h.has_value() == (size == kPrekeyHeaderSize));
  if (!h) return 0;
  Bytes again;
  put_prekey_header(again, *h);
  FUZZ_CHECK(again == Bytes(in.begin(), in.end()));

  auto s1 = decapsulate_prekey(pair.receiving.prekeys, *h);
  FUZZ_CHECK(s1.has_value() == (pair.receiving.prekeys.find(h->prekey_id) != nullptr));
  if (s1) {
    auto s2 = decapsulate_prekey(pair.receiving.prekeys, *h);
    FUZZ_CHECK(s2 && s2->ss_x == s1->ss_x && s2->ss_k == s1->ss_k);
  }
  FUZZ_CHECK(receiving_digest(pair.receiving) == store_digest);
  return 0;
}
