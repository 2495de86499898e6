// Hex text and UTF-8 checks.
#include "quorlan/bytes.h"

#include <sodium.h>

#include "quorlan/secret.h"

namespace quorlan {

// Wipes memory, converts between bytes and hex text, and checks, repairs and trims UTF-8. One
// sequence checker decides what counts as well formed: validation and lossy repair call it
// directly, and the trimmer's decoder reaches it through validation. The functions keep no mutable
// shared state. The wipe goes through libsodium because a plain memset on a buffer about to die
// may be optimised away.
void secure_wipe(void* p, std::size_t n) {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

std::string to_hex(ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (auto c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Odd length or a non-hex character gives nullopt, while empty text gives an empty buffer. Both
// letter cases are accepted but to_hex writes lower case, so "AF" becomes 10 * 16 + 15 = 175 and
// prints back as "af".
std::optional<Bytes> from_hex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = hex_value(s[i]);
    int lo = hex_value(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
static std::size_t utf8_sequence(ByteView s, std::size_t i) {
  const std::uint8_t c = s[i];
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could start nothing but overlong two-byte forms. The
  // narrowed second-byte ranges below bar overlong forms (0xE0, 0xF0), surrogates (0xED) and
  // values above U+10FFFF (0xF4).
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + 1 >= s.size() || s[i + 1] < lo || s[i + 1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (i + k >= s.size() || (s[i + k] & 0xC0) != 0x80) return 0;
  }
  return len;
}

bool is_valid_utf8(ByteView s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(ByteView s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    if (n != 0) {
      out.append(reinterpret_cast<const char*>(s.data() + i), n);
      i += n;
      continue;
    }
    // Skip the maximal prefix of a well-formed sequence (at least one byte), emit one U+FFFD.
    std::size_t skip = 1;
    const std::uint8_t c = s[i];
    std::size_t want = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
    // E2 82 41 skips two bytes and gives one U+FFFD before "A". In E0 80 the second byte is out of
    // range, so each byte gives its own U+FFFD.
    if (want > 1) {
      std::uint8_t lo = 0x80, hi = 0xBF;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
      if (i + 1 < s.size() && s[i + 1] >= lo && s[i + 1] <= hi) {
        skip = 2;
        while (skip < want && i + skip < s.size() && (s[i + skip] & 0xC0) == 0x80) ++skip;
      }
    }
    out += "\xEF\xBF\xBD";
    i += skip;
  }
  return out;
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i` and the index after it; a malformed or truncated sequence gives
// U+FFFD for its lead byte alone.
char32_t decode_at(std::string_view s, std::size_t& i) {
  // Needs i < s.size(), and moves i forward by at least one byte so that callers' loops end.
  const std::size_t start = i;
  if (is_valid_utf8(as_bytes(s.substr(start, 1)))) return static_cast<unsigned char>(s[i++]);
  for (std::size_t len = 2; len <= 4 && start + len <= s.size(); ++len) {
    if (is_valid_utf8(as_bytes(s.substr(start, len)))) {
      auto b = static_cast<unsigned char>(s[start]);
      // The mask keeps the lead byte's payload bits; each continuation byte adds six. E3 80 80
      // gives 3 << 12 = 0x3000, a white space character.
      char32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[start + k]) & 0x3F);
      i = start + len;
      return cp;
    }
  }
  i = start + 1;
  return 0xFFFD;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode_at(s, next))) break;
    begin = next;
  }
  s.remove_prefix(begin);
  // Trailing: walk the code points and remember where the last non-space one ended.
  std::size_t end = 0;
  for (std::size_t k = 0; k < s.size();) {
    // decode_at moves k past the character before `end` takes it, so `end` is exclusive. All-space
    // input leaves it 0 and the result empty.
    if (!is_white_space(decode_at(s, k))) end = k;
  }
  return s.substr(0, end);
}

}  // namespace quorlan
