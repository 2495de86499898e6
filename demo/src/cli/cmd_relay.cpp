// The relay command: read the relay's configuration, pick its store and run the server.
#include <algorithm>

#include "cli/commands.h"
#include "platform/console.h"
#include "relay/redis/client.h"
#include "relay/relay_server.h"

namespace quorlan::cli {

Status cmd_relay(const Context& ctx, const CommandArgs& args) {
  const Config& c = ctx.config;
  relay::RelayServerConfig config;
  config.bind_address = args.at(0);
  config.ttl = c.relay_ttl;
  if (c.relay_key.warn_length) platform::err(kRelayKeyWarning);
  config.key = copy_secret(c.relay_key.key);
  config.difficulty = c.relay_pow;
  relay::RelayLimits& lim = config.limits;
  lim.token_bytes = c.relay_max_token_bytes.value_or(lim.token_bytes);
  lim.token_blobs = c.relay_max_token_blobs.value_or(lim.token_blobs);
  lim.total_bytes = c.relay_max_bytes.value_or(lim.total_bytes);
  lim.connections = c.relay_max_connections.value_or(lim.connections);
  lim.requests = c.relay_max_requests.value_or(lim.requests);
  lim.connections_per_address = c.relay_max_address_connections.value_or(lim.connections_per_address);
  lim.frame_seconds = c.relay_frame_seconds.value_or(lim.frame_seconds);
  lim.watches_per_address = c.relay_max_address_watches.value_or(lim.watches_per_address);
  config.watch = c.relay_watch;
  config.redis_replicas = static_cast<unsigned>(std::min<std::uint64_t>(c.relay_redis_replicas.value_or(0), 255));

  if (c.relay_redis_store) {
    auto seeds = relay::redis::parse_seed_list(c.relay_redis);
    if (!seeds) return fail(seeds.error().wrap("QUORLAN_RELAY_REDIS"));
    return relay::run_redis_relay_server(std::move(config), std::move(*seeds));
  }

  // The journal store is the default; the snapshot store rewrites the whole snapshot on every
  // change instead. The journal is compacted when it grows past its bound.
  std::unique_ptr<relay::RelayStore> store;
  if (c.relay_snapshot_store) {
    store = relay::make_snapshot_store(c.relay_data);
  } else {
    store =
        relay::make_journal_store(c.relay_data, c.relay_journal_max.value_or(relay::kDefaultCompactBytes), c.relay_ttl);
  }
  return relay::run_relay_server(std::move(config), std::move(store));
}

}  // namespace quorlan::cli
