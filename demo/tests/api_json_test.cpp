// json_quote: the escapes every string of every API reply goes through.
#include <gtest/gtest.h>

#include "api/json.h"

namespace quorlan::api {
namespace {

TEST(JsonQuote, EscapesExactlyWhatJsonNeeds) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
      {std::string_view("\x00", 1), R"("\u0000")"},
      {"\x01", R"("\u0001")"},
      {"\x08\x0c", R"("\u0008\u000c")"},
      {"\x1f", R"("\u001f")"},
      {"\x7f/", "\"\x7f/\""},                                                // DEL and the solidus stay as they are
      {"caf\xc3\xa9 \xf0\x9f\x94\x92", "\"caf\xc3\xa9 \xf0\x9f\x94\x92\""},  // accents and emoji unescaped
      {"\xff"
       "a",
       "\"\xef\xbf\xbd"
       "a\""},  // invalid UTF-8 becomes U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(json_quote(c.text), c.quoted) << c.quoted;
}

TEST(JsonQuote, ErrorTemplate) { EXPECT_EQ(json_error("need a \"contact\""), R"({"error":"need a \"contact\""})"); }

}  // namespace
}  // namespace quorlan::api
