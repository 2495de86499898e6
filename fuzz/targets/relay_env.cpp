// Fuzz entry: the readers of QUORLAN_RELAY_KEY, QUORLAN_RELAY_POW and QUORLAN_RELAY_TTL, checked
// against simple independent oracles.
// Input: selector(1) then the variable's value; an input of one byte means "unset".
#include <cctype>

#include "common/input.h"
#include "quorlan/relay_settings.h"

using namespace quorlan;
using namespace quorlan::fuzz;

namespace {

// Decimal with an optional '+', at most `max`; nullopt otherwise.
std::optional<std::uint64_t> oracle_unsigned(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > max) return std::nullopt;
  }
  return static_cast<std::uint64_t>(v);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t which = in.u8() % 3;
  ByteView raw = in.rest();
  std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  std::optional<std::string_view> value;
  if (size > 1) value = text;

  switch (which) {
    case 0: {
      relay::RelayKeySetting k = relay::read_relay_key(value);
      FUZZ_CHECK(!(k.key && k.warn_length));
      if (!value || !is_valid_utf8(raw)) FUZZ_CHECK(!k.key && !k.warn_length);
      if (k.key) FUZZ_CHECK(lower(text).find(to_hex(k.key->view())) != std::string::npos);
      // Sixty-four hex digits with ASCII white space around them always give the key.
      std::string_view core = text;
      while (!core.empty() && ascii_space(core.front())) core.remove_prefix(1);
      while (!core.empty() && ascii_space(core.back())) core.remove_suffix(1);
      if (value && core.size() == 64) {
        auto bytes = from_hex(core);
        if (bytes) FUZZ_CHECK(k.key && Bytes(k.key->view().begin(), k.key->view().end()) == *bytes);
      }
      if (value && is_valid_utf8(raw) && !core.empty() && core.size() < 64) FUZZ_CHECK(k.warn_length);
      break;
    }
    case 1: {
      unsigned pow = relay::read_relay_pow(value);
      auto expect = value ? oracle_unsigned(text, 255) : std::nullopt;
      FUZZ_CHECK(pow == expect.value_or(relay::kDefaultDifficulty));
      break;
    }
    default: {
      std::uint64_t ttl = relay::read_relay_ttl(value);
      auto expect = value ? oracle_unsigned(text, ~std::uint64_t{0}) : std::nullopt;
      FUZZ_CHECK(ttl == expect.value_or(relay::kDefaultTtl));
      break;
    }
  }
  return 0;
}
