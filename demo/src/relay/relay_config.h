// The relay server's configuration, filled by the relay command from the command line's config.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quorlan/relay_request.h"
#include "quorlan/relay_settings.h"

namespace quorlan::relay {

// What one client can make the relay hold. A deposit over a storage limit is refused with "Full".
struct RelayLimits {
  std::uint64_t token_bytes = 64ull << 20;     // stored blob bytes under one token
  std::uint64_t token_blobs = 10000;           // stored blobs under one token
  std::uint64_t total_bytes = 4ull << 30;      // stored blob bytes in all
  std::uint64_t connections = 1000;            // open connections; more are closed at once
  std::uint64_t connections_per_address = 64;  // open connections from one source address
  std::uint64_t requests = 10000;              // requests answered on one connection before closing it
  std::uint64_t frame_seconds = 5;             // for a frame to arrive in full once its header is in
  // Watches waiting at once from one source address (each holds one of its connections); one
  // more is refused with "Full". An app holds one or two.
  std::uint64_t watches_per_address = 8;
};

struct RelayServerConfig {
  std::string bind_address;  // as typed, "host:port"
  std::uint64_t ttl = relay::kDefaultTtl;
  std::optional<relay::RelayKey> key;
  unsigned difficulty = relay::kDefaultDifficulty;
  RelayLimits limits;
  // The Redis store: replicas that must confirm a deposit or a burning pull before it is answered.
  unsigned redis_replicas = 0;
  // Serve the watch request; when off, a watch is answered as an unknown request.
  bool watch = true;
};

}  // namespace quorlan::relay
