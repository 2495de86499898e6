// JSON text for the local API's replies, built from fixed templates by concatenation: string
// literals with json_quote, and the small joins the templates need. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quorlan::api {

// `text` as a JSON string literal: the quotation mark and the backslash escaped with a backslash,
// tab, line feed and carriage return as \t \n \r, every other character below U+0020 as \u00XX
// (lowercase hex), everything else (U+007F, the solidus, non-ASCII) unchanged. Text that is not
// valid UTF-8 is decoded leniently first, so the reply is always valid JSON.
std::string json_quote(std::string_view text);

// "true" / "false".
inline std::string_view json_bool(bool b) { return b ? "true" : "false"; }

// {"error":S}
std::string json_error(std::string_view message);

}  // namespace quorlan::api
