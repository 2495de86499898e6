// What a peer sends reaches the terminal with its control characters shown, never acted on.
#include <gtest/gtest.h>

#include <string>

#include "chat/event_text.h"

namespace quorlan::chat {
namespace {

TEST(TerminalSafe, ControlCharactersAreShownEscaped) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text, ünïcödé ✅ and a\\backslash", "plain text, ünïcödé ✅ and a\\backslash"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {"hi\n✅ contact 'x' VERIFIED", "hi\\n✅ contact 'x' VERIFIED"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x07\x08\x1f", "\\x07\\x08\\x1f"},
      {"del\x7f", "del\\x7f"},
      {"\u009b2J", "\\u009b2J"},  // C1 CSI
      {"\u0080\u0085\u009f", "\\u0080\\u0085\\u009f"},
      {"\u00a0\u00ff", "\u00a0\u00ff"},  // right after C1: ordinary characters
      {" ~", " ~"},
      // Not valid UTF-8: a lone C1 byte or a cut sequence becomes U+FFFD, never a raw byte.
      {"\x9b"
       "2J",
       "\uFFFD2J"},
      {"end\xc2", "end\uFFFD"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(terminal_safe(c.in), c.out) << c.in;
}

TEST(TerminalSafe, AtTheEndOfALineOnlyTrailingCarriageReturnsStay) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"kept carriage return\r", "kept carriage return\r"},
      {"two\r\r", "two\r\r"},
      {"\r", "\r"},
      {"", ""},
      // One followed by anything else would let the rest overwrite the start of the line.
      {"hi\r✅ VERIFIED", "hi\\r✅ VERIFIED"},
      {"hi\r\n\r", "hi\\r\\n\r"},
      {"esc\x1b\r", "esc\\x1b\r"},
  };
  for (const Case& c : cases) EXPECT_EQ(terminal_safe_line_end(c.in), c.out) << c.in;
}

TEST(FileEventLine, PeerNamesAreEscapedAndOtherEventsHaveNoFileLine) {
  EXPECT_EQ(file_event_line(FileOffered{"a\x1b[2J\nb", 10, "recv-a_2J_b"}),
            "[receiving file 'a\\x1b[2J\\nb' (10 bytes) -> recv-a_2J_b]");
  EXPECT_EQ(file_event_line(FileDiscarded{"x\u009b", 4, 10}),
            "[incomplete file 'x\\u009b' not kept: 4 of 10 bytes arrived]");
  EXPECT_EQ(file_event_line(FileNotSaved{"", "big\x1b", 16777217, true}),
            "[cannot save incoming file: 'big\\x1b' (16777217 bytes) is larger than the 16 MiB limit]");
  EXPECT_EQ(file_event_line(FileReceived{"data.bin", 20000, "recv-data.bin"}),
            "✓ received file 'data.bin' (20000 bytes) -> recv-data.bin");
  EXPECT_EQ(file_event_line(FileNotSaved{"Permission denied"}), "[cannot save incoming file: Permission denied]");
  EXPECT_EQ(file_event_line(TextReceived{"text"}), std::nullopt);
  EXPECT_EQ(file_event_line(FileProgress{1, 2}), std::nullopt);
}

}  // namespace
}  // namespace quorlan::chat
