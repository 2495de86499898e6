// Fuzz entry: the frame header check and the frame encoder round trip.
#include <cstdlib>

#include "quorlan/framing.h"

// Parses the leading header, re-encodes its kind with the bytes that follow and parses the result;
// a mismatch aborts, which libFuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorlan::ByteView in(data, size);
  if (size < quorlan::kFrameHeaderSize) return 0;
  auto h = quorlan::parse_frame_header(in.first(quorlan::kFrameHeaderSize));
  if (!h) return 0;
  if (h->length > quorlan::MAX_FRAME_PAYLOAD) std::abort();
  quorlan::ByteView payload = in.subspan(quorlan::kFrameHeaderSize);
  if (payload.size() > h->length) payload = payload.first(h->length);
  auto enc = quorlan::encode_frame(h->kind, payload);
  if (!enc) std::abort();
  auto again = quorlan::parse_frame_header(quorlan::ByteView(*enc).first(quorlan::kFrameHeaderSize));
  // If the input claims length 10 but only 4 bytes follow, the new header must say 4, hence
  // payload.size().
  if (!again || again->kind != h->kind || again->length != payload.size()) std::abort();
  return 0;
}
