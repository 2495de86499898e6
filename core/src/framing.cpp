// ChatFrame codec.
//
// frame = version(0x01) kind(1) u32be(L) payload[L]     with L <= 65536
#include "quorlan/framing.h"

namespace quorlan {

// Writes and reads the fixed six-byte frame header, applying the same payload cap on both sides.
Result<Bytes> encode_frame(std::uint8_t kind, ByteView payload) {
  if (payload.size() > MAX_FRAME_PAYLOAD) return fail(std::string(kErrFrameTooLarge));
  Bytes out;
  out.reserve(kFrameHeaderSize + payload.size());
  out.push_back(kWireVersion);
  out.push_back(kind);
  put_u32be(out, static_cast<std::uint32_t>(payload.size()));
  append(out, payload);
  return out;
}

Result<FrameHeader> parse_frame_header(ByteView header6) {
  if (header6.size() < kFrameHeaderSize || header6[0] != kWireVersion) {
    return fail(std::string(kErrUnsupportedVersion));
  }
  // The length is checked before it is handed back, so a caller can size its payload read by it.
  // Bytes 00 00 01 00 give 256.
  std::uint32_t len = get_u32be(header6.subspan(2, 4));
  if (len > MAX_FRAME_PAYLOAD) return fail(std::string(kErrFrameExceedsCap));
  return FrameHeader{header6[1], len};
}

}  // namespace quorlan
