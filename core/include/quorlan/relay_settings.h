// The relay's settings with their defaults, and the parsers of their textual values (the command
// line's configuration reads the environment and hands the values to these). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorlan/relay_request.h"

namespace quorlan::relay {

inline constexpr unsigned kDefaultDifficulty = 20;
inline constexpr std::uint64_t kDefaultTtl = 1209600;  // 14 days

// The relay key from its raw value (nullopt when unset).
struct RelayKeySetting {
  std::optional<RelayKey> key;
  bool warn_length = false;  // a value that is not 64 characters long: the front end warns
};
RelayKeySetting read_relay_key(std::optional<std::string_view> value);
// Difficulty: 0..255 with an optional '+'; anything else gives 20.
unsigned read_relay_pow(std::optional<std::string_view> value);
// Time to live: unsigned 64-bit decimal with an optional '+'; anything else gives 1209600.
std::uint64_t read_relay_ttl(std::optional<std::string_view> value);

}  // namespace quorlan::relay
