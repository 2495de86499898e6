/*
 * Turns text into JSON string literals in one pass over its bytes, after replacing invalid UTF-8,
 * and wraps such a literal as an error object.
 */
#include "api/json.h"

#include "quorlan/bytes.h"

namespace quorlan::api {
namespace {

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    // Where char is signed, a byte such as 0xc3 is negative and would pass the test below as a
    // control character without this cast.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          // The two nibbles become the last two digits: 0x1f gives 1 and f.
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xf]);
        } else {
          out.push_back(c);  // bytes of multi-byte characters are never below 0x80
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  if (is_valid_utf8(as_bytes(text))) {
    append_quoted(out, text);
  } else {
    append_quoted(out, utf8_lossy(as_bytes(text)));
  }
  return out;
}

std::string json_error(std::string_view message) { return "{\"error\":" + json_quote(message) + "}"; }

}  // namespace quorlan::api
