// The whole-file snapshot store (the snapshot codec is quorlan/relay_snapshot.h).
#include "relay/relay_store.h"

#include <chrono>

#include "store/files.h"

namespace quorlan::relay {

using namespace relay_store;  // the journal and snapshot codecs

namespace {

// The path with its extension replaced by `ext`.
std::string with_extension(const std::string& path, const std::string& ext) {
  auto slash = path.rfind('/');
  std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  auto dot = path.rfind('.');
  // A leading dot starts a hidden name, not an extension; "." and ".." have none either.
  bool has_ext = dot != std::string::npos && dot > name_start && path.substr(name_start) != "..";
  std::string out = (has_ext ? path.substr(0, dot) : path) + "." + ext;
  return out == path ? path + "." + ext : out;  // a snapshot named "*.tmp" must not be its own temporary
}

}  // namespace

std::string temp_path_for(const std::string& path) { return with_extension(path, "tmp"); }
std::string seen_path_for(const std::string& path) { return with_extension(path, "seen"); }

namespace {

// Reads and parses the snapshot. A damaged file is kept aside so the first persist cannot
// overwrite what could not be read.
Result<Loaded> load_snapshot(const std::string& path) {
  Loaded out;
  auto file = store::read_file(path);
  if (file.status == store::ReadStatus::NotFound) return out;
  if (file.status == store::ReadStatus::Failed)
    return fail(Error::io(path, file.error, "cannot read relay snapshot " + path));
  SnapshotContents c = parse_snapshot(file.data);
  out.queues = std::move(c.queues);
  out.restored = c.restored;
  if (!c.complete) {
    auto aside = store::keep_aside(path, "damaged");
    if (!aside) return fail(aside.error().wrap("cannot keep the damaged relay snapshot " + path + " aside"));
    out.notes.push_back("[relay] WARNING: snapshot " + path + " was damaged; restored " + std::to_string(c.restored) +
                        " record(s), original kept as " + *aside);
  }
  return out;
}

class SnapshotStore final : public RelayStore {
 public:
  explicit SnapshotStore(std::string path)
      : path_(std::move(path)),
        tmp_(temp_path_for(path_)),
        seen_path_(seen_path_for(path_)),
        seen_tmp_(seen_path_ + ".tmp") {}

  const std::string& path() const override { return path_; }
  Result<Loaded> load() override {
    auto loaded = load_snapshot(path_);
    if (!loaded) return loaded;
    // The replay cache, as far as whole records go (the snapshot's format has no room for it).
    auto file = store::read_file(seen_path_);
    if (file.status == store::ReadStatus::Failed)
      return fail(Error::io(seen_path_, file.error, "cannot read relay replay cache " + seen_path_));
    if (file.status != store::ReadStatus::NotFound && journal_applies_to(file.data, Digest{})) {
      Queues none;
      replay_journal(file.data, none, &seen_);
    }
    loaded->seen = seen_;
    return loaded;
  }
  // The change's replay-cache entry is written first: a crash in between leaves a request that
  // was never answered refused, never one that was answered open to a replay.
  Recorded deposited(const Queues& queues, const relay::Token&, const StoredBlob&, const SeenEntry& seen) override {
    if (auto st = remember(seen); !st) return {0, st};
    return {0, persist(queues)};
  }
  Recorded pulled(const Queues& queues, const relay::Token&, const SeenEntry& seen) override {
    if (auto st = remember(seen); !st) return {0, st};
    return {0, persist(queues)};
  }
  Status swept(const Queues& queues, bool) override { return persist(queues); }

 private:
  Status persist(const Queues& queues) { return store::write_file_atomic(path_, encode_snapshot(queues), tmp_); }

  // Keeps the entries still inside the freshness window (and a second more), adds `entry` and
  // rewrites the file.
  Status remember(const SeenEntry& entry) {
    const std::uint64_t now = platform::system_clock().now_seconds();
    std::erase_if(seen_, [now](const SeenEntry& e) {
      return (e.second > now ? e.second - now : now - e.second) > relay::kFreshnessWindow + 1;
    });
    seen_.push_back(entry);
    Bytes file = encode_journal_header(Digest{});
    for (const auto& e : seen_) {
      Bytes record = encode_seen_record(e);
      file.insert(file.end(), record.begin(), record.end());
    }
    return store::write_file_atomic(seen_path_, file, seen_tmp_);
  }

  std::string path_;
  std::string tmp_;
  std::string seen_path_;
  std::string seen_tmp_;
  std::vector<SeenEntry> seen_;
};

}  // namespace

std::unique_ptr<RelayStore> make_snapshot_store(std::string path) {
  return std::make_unique<SnapshotStore>(std::move(path));
}

}  // namespace quorlan::relay
