// Byte helpers every codec relies on: hex text, big-endian integers, the Reader cursor, and the
// strict and lenient UTF-8 decoders (names are checked strictly, received text decoded leniently).
#include <gtest/gtest.h>

#include "quorlan/bytes.h"
#include "quorlan/reader.h"

namespace quorlan {
namespace {

TEST(Hex, EncodesLowercaseAndDecodesBothCases) {
  EXPECT_EQ(to_hex(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  EXPECT_EQ(to_hex(Bytes{}), "");
  EXPECT_EQ(from_hex("000FA0ff"), (Bytes{0x00, 0x0f, 0xa0, 0xff}));
  EXPECT_EQ(from_hex(""), Bytes{});
  for (const char* bad : {"0", "abc", "0g", "g0", " 0", "0x00"}) EXPECT_FALSE(from_hex(bad)) << bad;
}

TEST(BigEndian, PutAndGet) {
  Bytes out;
  put_u16be(out, 0x0102);
  put_u32be(out, 0x03040506);
  put_u64be(out, 0x0708090a0b0c0d0eULL);
  EXPECT_EQ(to_hex(out), "0102030405060708090a0b0c0d0e");
  EXPECT_EQ(get_u32be(ByteView(out).subspan(2)), 0x03040506u);
  EXPECT_EQ(get_u64be(ByteView(out).subspan(6)), 0x0708090a0b0c0d0eULL);
  EXPECT_EQ(to_hex(u64be(1)), "0000000000000001");
}

TEST(Reader, NeverReadsPastTheEnd) {
  Bytes data = {1, 0, 2, 0, 0, 0, 3, 9};
  Reader r(data);
  EXPECT_EQ(r.u8(), 1);
  EXPECT_EQ(r.u16be(), 2);
  EXPECT_EQ(r.u32be(), 3u);
  EXPECT_FALSE(r.u64be());       // only one byte left
  EXPECT_EQ(r.remaining(), 1u);  // a failed read does not move the cursor
  EXPECT_FALSE(r.bytes(2));
  EXPECT_FALSE(r.array<2>());
  EXPECT_EQ(r.u8(), 9);
  EXPECT_TRUE(r.at_end());
  EXPECT_FALSE(r.u8());
  EXPECT_TRUE(r.bytes(0).has_value());
  Reader big(data);
  EXPECT_FALSE(big.bytes(SIZE_MAX));
  EXPECT_EQ(big.rest().size(), data.size());
}

TEST(Utf8, StrictValidation) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"Zo\xC3\xAB", true},
      {"\xE2\x9A\x93", true},
      {"\xF0\x9F\xA6\x8A", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},          // lone continuation
      {"\xF0\x9F\xA6", false},  // truncated four-byte sequence
      {"a\xFF"
       "b",
       false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_valid_utf8(as_bytes(text)), ok) << to_hex(as_bytes(text));
}

TEST(Utf8, LenientDecodingReplacesMaximalInvalidSubparts) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"ok \xC3\xAB", "ok \xC3\xAB"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xC3", fffd},
      {"\xF0\x9F\xA6"
       "x",
       fffd + "x"},                          // one replacement for the truncated sequence
      {"\xE0\x80\xAF", fffd + fffd + fffd},  // no valid prefix: one per byte
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"\xC0\xAF", fffd + fffd},
      {"\x80\x80", fffd + fffd},
      {"\xE2\x9A"
       "\xE2\x9A\x93",
       fffd + "\xE2\x9A\x93"},
  };
  for (const auto& [in, out] : cases) {
    std::string got = utf8_lossy(as_bytes(in));
    EXPECT_EQ(got, out) << to_hex(as_bytes(in));
    EXPECT_TRUE(is_valid_utf8(as_bytes(got)));
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0"
       "notes.txt"
       "\xE3\x80\x80",
       "notes.txt"},  // U+00A0 ... U+3000
      {"\xC2\x85\xE1\x9A\x80\xE2\x80\x8A"
       "x"
       "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F",
       "x"},
      {"\xE2\x80\x8B"
       "x"
       "\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "x"
       "\xE2\x80\x8B"},  // U+200B is not white space
      {"\xEF\xBB\xBF"
       "x",
       "\xEF\xBB\xBF"
       "x"},                 // nor U+FEFF
      {" \xC2", "\xC2"},     // a truncated sequence stays
      {"\xA0 x", "\xA0 x"},  // a lone continuation byte too
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << to_hex(as_bytes(in));
}

}  // namespace
}  // namespace quorlan
