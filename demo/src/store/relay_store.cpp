// Relay snapshot codec and the whole-file snapshot store.
//
// snapshot = count(u32be) record*count
// record   = token(32) arrival(u64be) length(u32be) blob(length)
#include "store/relay_store.h"

#include "quorlan/reader.h"
#include "store/files.h"

namespace quorlan::relay_store {

std::size_t blob_count(const Queues& queues) {
  std::size_t n = 0;
  for (const auto& [token, q] : queues) n += q.size();
  return n;
}

Bytes encode_snapshot(const Queues& queues) {
  // Starts with the 4-byte count; a record adds 32 + 8 + 4 = 44 bytes before its blob. Two blobs
  // of 10 and 20 bytes make 4 + 54 + 64 = 122.
  std::size_t total = 4;
  std::size_t count = 0;
  for (const auto& [token, q] : queues) {
    for (const auto& b : q) total += 44 + b.data.size();
    count += q.size();
  }
  Bytes out;
  out.reserve(total);
  put_u32be(out, static_cast<std::uint32_t>(count));
  for (const auto& [token, q] : queues) {
    for (const auto& b : q) {
      append(out, token);
      put_u64be(out, b.arrival);
      put_u32be(out, static_cast<std::uint32_t>(b.data.size()));
      append(out, b.data);
    }
  }
  return out;
}

SnapshotContents parse_snapshot(ByteView file) {
  SnapshotContents out;
  Reader r(file);
  auto count = r.u32be();
  if (!count) {
    // An empty file is a complete snapshot with no records, while one of 1 to 3 bytes is too short
    // for the count and is incomplete.
    out.complete = file.empty();
    return out;
  }
  for (std::uint32_t i = 0; i < *count; ++i) {
    // Works on a copy of the reader and moves `r` forward only after a whole record was read, so a
    // cut record leaves no trace in the result. The loop stops at the first such record, which
    // also bounds the work when the count is far larger than the file.
    Reader rec = r;
    auto token = rec.array<32>();
    auto arrival = rec.u64be();
    auto len = rec.u32be();
    if (!token || !arrival || !len) break;
    auto body = rec.bytes(*len);
    if (!body) break;
    out.queues[*token].push_back(StoredBlob{Bytes(body->begin(), body->end()), *arrival});
    ++out.restored;
    r = rec;
  }
  // Both tests are needed: a count of 3 with the third record cut gives restored = 2, and bytes
  // left after the last counted record fail at_end().
  out.complete = out.restored == *count && r.at_end();
  return out;
}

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
  // The records read before the damage stay in out.queues. They are returned only if the original
  // could be moved aside; otherwise the load fails.
  if (!c.complete) {
    auto aside = files::keep_aside(path, "damaged");
    if (!aside) return fail(aside.error().wrap("cannot keep the damaged relay snapshot " + path + " aside"));
    out.notes.push_back("[relay] WARNING: snapshot " + path + " was damaged; restored " +
                        std::to_string(c.restored) + " record(s), original kept as " + *aside);
  }
  return out;
}

// Rewrites the complete snapshot on every deposit, pull and sweep, ignoring the token, blob and
// flag that say what changed. `queues` must therefore already hold the state after the change.
class SnapshotStore final : public RelayStore {
 public:
  // path_ is declared before tmp_ and so initialized first; swapping the two members would compute
  // the temporary name from an unset path.
  explicit SnapshotStore(std::string path) : path_(std::move(path)), tmp_(temp_path_for(path_)) {}

  const std::string& path() const override { return path_; }
  Result<Loaded> load() override { return load_snapshot(path_); }
  Status deposited(const Queues& queues, const relay::Token&, const StoredBlob&) override { return persist(queues); }
  Status pulled(const Queues& queues, const relay::Token&) override { return persist(queues); }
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
