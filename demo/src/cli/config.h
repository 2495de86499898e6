// The configuration of one run: every QUORLAN_* environment variable, read once by the entry
// point and handed to the commands. Nothing else reads the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorlan/relay_settings.h"

namespace quorlan::cli {

// Printed when QUORLAN_RELAY_KEY is set to a value that is not 64 characters long.
inline constexpr std::string_view kRelayKeyWarning = "relay key must be 64 hex chars (32 bytes); ignoring.";

struct Config {
  // QUORLAN_PROFILE when set to valid UTF-8 (empty included), otherwise "default".
  std::string profile = "default";
  // QUORLAN_STRICT set to valid UTF-8 other than "" or "0": the direct transports are refused.
  bool strict = false;
  // QUORLAN_RELAY_KEY; warn_length asks the front end to print kRelayKeyWarning when a
  // command uses the relay settings.
  relay::RelayKeySetting relay_key;
  // QUORLAN_RELAY_POW and QUORLAN_RELAY_TTL, parsed by the relay protocol's readers.
  unsigned relay_pow = relay::kDefaultDifficulty;
  std::uint64_t relay_ttl = relay::kDefaultTtl;
  // QUORLAN_RELAY: the relay the graphical interface uses; none when unset, not valid UTF-8 or
  // empty.
  std::optional<std::string> relay;
  // QUORLAN_RELAY_DATA when set to valid UTF-8, otherwise "relay-store.bin".
  std::string relay_data = "relay-store.bin";
  // QUORLAN_RELAY_STORE=snapshot: the relay rewrites its whole snapshot on every change instead
  // of keeping a journal.
  bool relay_snapshot_store = false;
  // QUORLAN_RELAY_STORE=redis: the queues live in Redis, reached through the seed nodes of
  // QUORLAN_RELAY_REDIS ("host:port[,host:port…]").
  bool relay_redis_store = false;
  std::string relay_redis;
  // QUORLAN_RELAY_JOURNAL_MAX: a decimal byte count bounding the journal before compaction;
  // unset or not a number: nullopt (the store's default).
  std::optional<std::size_t> relay_journal_max;
  // QUORLAN_RELAY_MAX_TOKEN_BYTES, _MAX_TOKEN_BLOBS, _MAX_BYTES, _MAX_CONNECTIONS,
  // _MAX_REQUESTS: decimal counts; unset or not a number: nullopt (the relay's defaults).
  std::optional<std::uint64_t> relay_max_token_bytes, relay_max_token_blobs, relay_max_bytes, relay_max_connections,
      relay_max_requests;
  // QUORLAN_RELAY_MAX_ADDRESS_CONNECTIONS (open connections from one source address),
  // QUORLAN_RELAY_FRAME_SECONDS (for a request frame to arrive in full once its header is in) and
  // QUORLAN_RELAY_REDIS_REPLICAS (replicas that must confirm a write of the Redis store): decimal
  // counts; unset or not a number: nullopt (the relay's defaults).
  std::optional<std::uint64_t> relay_max_address_connections, relay_frame_seconds, relay_redis_replicas;
  // QUORLAN_RELAY_WATCH: "off" (or "0") makes the relay answer watches as an unknown request.
  bool relay_watch = true;
  // QUORLAN_RELAY_MAX_ADDRESS_WATCHES: watches waiting at once from one source address.
  std::optional<std::uint64_t> relay_max_address_watches;

  // QUORLAN_TOR_CONTROL: the control port ("host:port") of a running tor to use for the Tor
  // transport; QUORLAN_TOR_TORRC: a file of configuration lines for the program's own tor
  // (bridges, or a private network). None when unset, not valid UTF-8 or empty.
  std::optional<std::string> tor_control, tor_torrc;
  // QUORLAN_TOR=0: the Tor transport is turned off for this run (nothing starts or asks a tor).
  bool tor_off = false;

  static Config from_environment();
};

}  // namespace quorlan::cli
