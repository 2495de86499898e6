// Parsers of the relay's textual settings.
#include "quorlan/relay_settings.h"

namespace quorlan::relay {

// Decodes one code point of valid UTF-8 at `i`, advancing `i`.
static char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // Trusts the lead byte for the length, so read_relay_key validates the UTF-8 before calling.
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

RelayKeySetting read_relay_key(std::optional<std::string_view> value) {
  RelayKeySetting out;
  if (!value || !is_valid_utf8(as_bytes(*value))) return out;
  std::string_view s = trim_white_space(*value);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size();) {
    next_code_point(s, i);
    ++chars;
  }
  // Counts characters, not bytes: 64 two-byte letters pass here and are refused by the byte count
  // below. Blank text counts 0 and sets the warning.
  if (chars != 64) {
    out.warn_length = true;
    return out;
  }
  if (s.size() != 64) return out;  // some character is not ASCII, so not hexadecimal
  auto bytes = from_hex(s);
  if (!bytes) return out;
  out.key.emplace(ByteView(*bytes));
  secure_wipe(bytes->data(), bytes->size());
  return out;
}

// One leading plus is allowed; a lone plus, a minus sign or a space gives nullopt.
static std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Rearranged from v * 10 + d > max to avoid overflow. It needs max to be at least 9, which
    // holds for both callers.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

unsigned read_relay_pow(std::optional<std::string_view> value) {
  if (!value) return kDefaultDifficulty;
  auto v = parse_unsigned(*value, 255);
  return v ? static_cast<unsigned>(*v) : kDefaultDifficulty;
}

// Accepts the full 64-bit range, 0 included; text that does not parse gives the default.
std::uint64_t read_relay_ttl(std::optional<std::string_view> value) {
  if (!value) return kDefaultTtl;
  return parse_unsigned(*value, ~std::uint64_t{0}).value_or(kDefaultTtl);
}

}  // namespace quorlan::relay
