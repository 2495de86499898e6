// Fuzz entry: the contacts and history plaintext parsers; whatever parses must re-encode to the
// same bytes (contacts modulo duplicate names) and parse again to the same value.
#include <cstdlib>

#include "quorlan/profile_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorlan::ByteView in(data, size);
  if (auto contacts = quorlan::parse_contacts(in)) {
    auto again = quorlan::parse_contacts(quorlan::serialize_contacts(*contacts));
    if (!again || *again != *contacts) std::abort();
  }
  if (auto log = quorlan::parse_log(in)) {
    if (quorlan::serialize_log(*log) != quorlan::Bytes(in.begin(), in.end())) std::abort();
  }
  return 0;
}
