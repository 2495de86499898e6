// ChatFrame codec: header layout, size cap on both sides, wire version.
#include "quorlan/framing.h"

#include <gtest/gtest.h>

namespace quorlan {
namespace {

// Pins the six header bytes as version 0x01, kind, then a big-endian 32-bit payload length, first
// by encoding and then by parsing. Both directions are held to the same 65536-byte cap, and
// failures are compared by message text.
TEST(Framing, EncodeLayoutAndCap) {
  auto empty = encode_frame(7, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, (Bytes{0x01, 7, 0, 0, 0, 0}));

  auto max = encode_frame(4, Bytes(65536, 0xAB));
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->size(), 6u + 65536u);
  // 65536 is 0x00010000, so the length bytes read 0, 1, 0, 0; little-endian order would give 0, 0,
  // 1, 0.
  EXPECT_EQ(Bytes(max->begin(), max->begin() + 6), (Bytes{0x01, 4, 0, 1, 0, 0}));

  auto over = encode_frame(4, Bytes(65537, 0));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), kErrFrameTooLarge);
}

TEST(Framing, ParseHeaderCases) {
  struct Case {
    Bytes header;
    std::optional<std::uint32_t> length;
    std::string_view error;
  };
  const Case cases[] = {
      {{0x01, 4, 0, 0, 0, 0}, 0, ""},
      {{0x01, 4, 0, 1, 0, 0}, 65536, ""},
      {{0x01, 4, 0, 1, 0, 1}, std::nullopt, kErrFrameExceedsCap},
      {{0x01, 4, 0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt, kErrFrameExceedsCap},
      {{0x02, 4, 0, 0, 0, 8}, std::nullopt, kErrUnsupportedVersion},
      {{0x02, 4, 0, 1, 0, 1}, std::nullopt, kErrUnsupportedVersion},  // version is checked first
      {{0x00, 1, 0, 0, 0, 0}, std::nullopt, kErrUnsupportedVersion},
  };
  for (const Case& c : cases) {
    auto h = parse_frame_header(c.header);
    // An engaged optional marks a row that must parse, even when the length it holds is 0; nullopt
    // rows are judged by error instead.
    if (c.length) {
      ASSERT_TRUE(h.has_value()) << to_hex(c.header);
      EXPECT_EQ(h->length, *c.length);
      EXPECT_EQ(h->kind, 4);
    } else {
      ASSERT_FALSE(h.has_value()) << to_hex(c.header);
      EXPECT_EQ(h.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace quorlan
