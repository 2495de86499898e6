// The Windows build keeps the relay's queues in the snapshot store alone: the journal store's
// segment files, gradual removal and ranged syncs are written for POSIX file systems. A relay
// started without QUORLAN_RELAY_SNAPSHOT_STORE runs on the snapshot store here.
#include "relay/relay_store.h"

namespace quorlan::relay {

std::unique_ptr<RelayStore> make_journal_store(std::string path, std::size_t, std::uint64_t, store::FileSystem&,
                                               const platform::Clock&) {
  return make_snapshot_store(std::move(path));
}

}  // namespace quorlan::relay
