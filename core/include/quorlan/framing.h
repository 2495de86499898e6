// ChatFrame: the framing of every TCP connection (version 0x01, kind, u32be length, payload of
// at most 65536 bytes) and the table of frame kinds. Pure codec; thread-safe.
#pragma once

#include <cstdint>

#include "quorlan/bytes.h"
#include "quorlan/result.h"

namespace quorlan {

inline constexpr std::uint8_t kWireVersion = 0x01;
inline constexpr std::size_t kFrameHeaderSize = 6;
inline constexpr std::size_t MAX_FRAME_PAYLOAD = 65536;

namespace frame_kind {
inline constexpr std::uint8_t kHello = 1;
inline constexpr std::uint8_t kChatMessage = 4;
inline constexpr std::uint8_t kAuthReply = 5;
inline constexpr std::uint8_t kConfirm = 6;
inline constexpr std::uint8_t kRelayDeposit = 10;
inline constexpr std::uint8_t kRelayPull = 11;
inline constexpr std::uint8_t kRelayBlobs = 12;
inline constexpr std::uint8_t kRelayRejected = 13;
inline constexpr std::uint8_t kRelayAck = 14;
inline constexpr std::uint8_t kRelayPeek = 15;
inline constexpr std::uint8_t kRelayWatch = 16;
}  // namespace frame_kind

inline constexpr std::string_view kErrUnsupportedVersion = "unsupported wire version";
inline constexpr std::string_view kErrFrameExceedsCap = "frame exceeds size cap";
inline constexpr std::string_view kErrFrameTooLarge = "frame too large";

struct ChatFrame {
  std::uint8_t kind = 0;
  Bytes payload;
};

struct FrameHeader {
  std::uint8_t kind = 0;
  std::uint32_t length = 0;
};

// The whole frame in one buffer, or "frame too large" for a payload above 65536 bytes.
Result<Bytes> encode_frame(std::uint8_t kind, ByteView payload);
// Checks the 6 header bytes: "unsupported wire version", then "frame exceeds size cap".
Result<FrameHeader> parse_frame_header(ByteView header6);

}  // namespace quorlan
