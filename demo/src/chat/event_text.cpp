#include "chat/event_text.h"

#include <cstdio>

#include "quorlan/bytes.h"
#include "store/received_file.h"

namespace quorlan::chat {
namespace {

// Pads with zeros to `digits`: 0x1b with 2 digits and the prefix "\x" gives "\x1b". The buffer
// holds at most 7 digits and the terminator.
std::string hex_escape(std::string_view prefix, unsigned value, int digits) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%0*x", digits, value);
  return std::string(prefix) + buf;
}

// Needs valid UTF-8: a stray byte 0x9b without its C2 would be copied as it is.
std::string escape_valid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += hex_escape("\\x", c, 2);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // U+0080..U+009F are encoded as C2 80..C2 9F.
      out += hex_escape("\\u", static_cast<unsigned char>(s[i + 1]), 4);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string terminal_safe(std::string_view text) {
  if (is_valid_utf8(as_bytes(text))) return escape_valid(text);
  return escape_valid(utf8_lossy(as_bytes(text)));
}

std::string terminal_safe_line_end(std::string_view text) {
  // find_last_not_of gives npos when nothing is found, and adding 1 wraps it to 0. For "a\rb\r"
  // the kept part is 3 long, so the inner carriage return is escaped and the last one stays.
  const std::size_t kept = text.find_last_not_of('\r') + 1;  // 0 when the text is all carriage returns
  return terminal_safe(text.substr(0, kept)) + std::string(text.substr(kept));
}

std::optional<std::string> file_event_line(const ChatEvent& event) {
  if (const auto* e = std::get_if<FileOffered>(&event)) {
    return "[receiving file '" + terminal_safe(e->name) + "' (" + std::to_string(e->size) + " bytes) -> " + e->path +
           "]";
  }
  if (const auto* e = std::get_if<FileNotSaved>(&event)) {
    if (e->too_large) {
      return "[cannot save incoming file: '" + terminal_safe(e->name) + "' (" + std::to_string(e->size) +
             " bytes) is larger than the " + std::string(store::kMaxFileSizeText) + " limit]";
    }
    return "[cannot save incoming file: " + e->reason + "]";
  }
  if (const auto* e = std::get_if<FileDiscarded>(&event)) {
    return "[incomplete file '" + terminal_safe(e->name) + "' not kept: " + std::to_string(e->written) + " of " +
           std::to_string(e->announced) + " bytes arrived]";
  }
  if (const auto* e = std::get_if<FileReceived>(&event)) {
    return "✓ received file '" + terminal_safe(e->name) + "' (" + std::to_string(e->written) + " bytes) -> " + e->path;
  }
  return std::nullopt;
}

}  // namespace quorlan::chat
