/*
 * Builds the run's Config from environment variables, leaving the defaults of the struct in place
 * where a variable is unset or unusable. Text goes through a UTF-8 check, counts through a strict
 * decimal parser, and the relay key, difficulty and lifetime through the relay library's own
 * readers. Values that the helpers here reject are dropped without a message, so a mistyped count
 * behaves like an unset one.
 */
#include "cli/config.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "quorlan/bytes.h"

namespace quorlan::cli {
namespace {

// Unset gives nullopt, while set but empty gives an empty view. The view points into the process
// environment, so callers that keep the text copy it into a string.
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

std::optional<std::string_view> utf8_env(const char* name) {
  auto v = env(name);
  if (!v || !is_valid_utf8(as_bytes(*v))) return std::nullopt;
  return v;
}

// A decimal unsigned 64-bit count; anything else is nullopt.
std::optional<std::uint64_t> count_env(const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t parsed = 0;
  // The whole text must be digits: "12k" stops at the k, so end falls short and the result is
  // nullopt. A sign, a leading space or a value over 64 bits is refused too.
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), parsed);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return parsed;
}

}  // namespace

Config Config::from_environment() {
  Config c;
  if (auto v = utf8_env("QUORLAN_PROFILE")) c.profile = std::string(*v);
  // Any other text switches strict mode on, "false" and "no" included.
  if (auto v = utf8_env("QUORLAN_STRICT")) c.strict = !v->empty() && *v != "0";
  c.relay_key = relay::read_relay_key(env("QUORLAN_RELAY_KEY"));
  c.relay_pow = relay::read_relay_pow(env("QUORLAN_RELAY_POW"));
  c.relay_ttl = relay::read_relay_ttl(env("QUORLAN_RELAY_TTL"));
  if (auto v = utf8_env("QUORLAN_RELAY"); v && !v->empty()) c.relay = std::string(*v);
  if (auto v = utf8_env("QUORLAN_RELAY_DATA")) c.relay_data = std::string(*v);
  // The match is exact and case-sensitive. Any other value leaves both flags false, which makes
  // cmd_relay use the journal store.
  if (auto v = env("QUORLAN_RELAY_STORE")) {
    c.relay_snapshot_store = *v == "snapshot";
    c.relay_redis_store = *v == "redis";
  }
  if (auto v = utf8_env("QUORLAN_RELAY_REDIS")) c.relay_redis = std::string(*v);
  // Parsed straight into size_t instead of through count_env, so a number too large for the
  // platform's size_t is refused rather than cut down.
  if (auto v = env("QUORLAN_RELAY_JOURNAL_MAX")) {
    std::size_t parsed = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), parsed);
    if (ec == std::errc() && end == v->data() + v->size() && !v->empty()) c.relay_journal_max = parsed;
  }
  c.relay_max_token_bytes = count_env("QUORLAN_RELAY_MAX_TOKEN_BYTES");
  c.relay_max_token_blobs = count_env("QUORLAN_RELAY_MAX_TOKEN_BLOBS");
  c.relay_max_bytes = count_env("QUORLAN_RELAY_MAX_BYTES");
  c.relay_max_connections = count_env("QUORLAN_RELAY_MAX_CONNECTIONS");
  c.relay_max_requests = count_env("QUORLAN_RELAY_MAX_REQUESTS");
  c.relay_max_address_connections = count_env("QUORLAN_RELAY_MAX_ADDRESS_CONNECTIONS");
  c.relay_frame_seconds = count_env("QUORLAN_RELAY_FRAME_SECONDS");
  c.relay_redis_replicas = count_env("QUORLAN_RELAY_REDIS_REPLICAS");
  if (auto v = utf8_env("QUORLAN_TOR_CONTROL"); v && !v->empty()) c.tor_control = std::string(*v);
  if (auto v = utf8_env("QUORLAN_TOR_TORRC"); v && !v->empty()) c.tor_torrc = std::string(*v);
  // Only the exact text "0" turns Tor off; an empty value leaves it on.
  if (auto v = env("QUORLAN_TOR")) c.tor_off = *v == "0";
  if (auto v = env("QUORLAN_RELAY_WATCH")) c.relay_watch = !(*v == "off" || *v == "0");
  c.relay_max_address_watches = count_env("QUORLAN_RELAY_MAX_ADDRESS_WATCHES");
  return c;
}

}  // namespace quorlan::cli
