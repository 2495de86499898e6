// The relay server's entry points. The service (relay/service.h) answers requests over a
// RelayStore; the listener (relay/listener.h) accepts connections and reads their frames; the
// journal's group commit (relay/commit_scheduler.h) and a sweeper every 600 s run on the same
// single-threaded runtime. With Redis the queues live there and the process holds no state.
#pragma once

#include <memory>
#include <vector>

#include "platform/clock.h"
#include "quorlan/result.h"
#include "relay/redis/cluster_slots.h"
#include "relay/relay_config.h"
#include "relay/relay_store.h"
#include "relay/service.h"

namespace quorlan::relay {

// Loads the store, binds, prints the banner and serves until the listener fails.
Status run_relay_server(RelayServerConfig config, std::unique_ptr<relay::RelayStore> store,
                        const platform::Clock& clock = platform::system_clock());
// Binds, prints the banner and serves with the queues in Redis (a single server or a cluster,
// found through `seeds`) until the listener fails. Holds no state of its own: any number of
// such processes can serve one user base.
Status run_redis_relay_server(RelayServerConfig config, std::vector<relay::redis::NodeAddress> seeds,
                              const platform::Clock& clock = platform::system_clock());

}  // namespace quorlan::relay
