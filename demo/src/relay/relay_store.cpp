// The whole-file snapshot store (the snapshot codec is quorlan/relay_snapshot.h).
#include "relay/relay_store.h"

#include "store/files.h"

namespace quorlan::relay_store {

std::string temp_path_for(const std::string& path) {
  auto slash = path.rfind('/');
  std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  auto dot = path.rfind('.');
  // A leading dot starts a hidden name, not an extension; "." and ".." have none either.
  bool has_ext = dot != std::string::npos && dot > name_start && path.substr(name_start) != "..";
  std::string tmp = (has_ext ? path.substr(0, dot) : path) + ".tmp";
  return tmp == path ? path + ".tmp" : tmp;  // a snapshot named "*.tmp" must not be its own temporary
}

namespace {

// Reads and parses the snapshot. A damaged file is kept aside so the first persist cannot
// overwrite what could not be read.
Result<Loaded> load_snapshot(const std::string& path) {
  Loaded out;
  auto file = files::read_file(path);
  if (file.status == files::ReadStatus::NotFound) return out;
  if (file.status == files::ReadStatus::Failed)
    return fail(Error(files::errno_text(file.error)).wrap("cannot read relay snapshot " + path));
  SnapshotContents c = parse_snapshot(file.data);
  out.queues = std::move(c.queues);
  out.restored = c.restored;
  if (!c.complete) {
    auto aside = files::keep_aside(path, "damaged");
    if (!aside) return fail(aside.error().wrap("cannot keep the damaged relay snapshot " + path + " aside"));
    out.notes.push_back("[relay] WARNING: snapshot " + path + " was damaged; restored " +
                        std::to_string(c.restored) + " record(s), original kept as " + *aside);
  }
  return out;
}

class SnapshotStore final : public RelayStore {
 public:
  explicit SnapshotStore(std::string path) : path_(std::move(path)), tmp_(temp_path_for(path_)) {}

  const std::string& path() const override { return path_; }
  Result<Loaded> load() override { return load_snapshot(path_); }
  // The snapshot holds no replay-cache entries (its format has no room for them).
  bool keeps_replay_cache() const override { return false; }
  Recorded deposited(const Queues& queues, const relay::Token&, const StoredBlob&, const SeenEntry&) override {
    return {0, persist(queues)};
  }
  Recorded pulled(const Queues& queues, const relay::Token&, const SeenEntry&) override { return {0, persist(queues)}; }
  Status swept(const Queues& queues, bool) override { return persist(queues); }

 private:
  Status persist(const Queues& queues) { return files::write_file_atomic(path_, encode_snapshot(queues), tmp_); }

  std::string path_;
  std::string tmp_;
};

}  // namespace

std::unique_ptr<RelayStore> make_snapshot_store(std::string path) {
  return std::make_unique<SnapshotStore>(std::move(path));
}

}  // namespace quorlan::relay_store
