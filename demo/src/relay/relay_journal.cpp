// The journal store: the unchanged snapshot plus an append-only journal beside it, so that a
// deposit or a burning pull costs one small synced append however much is stored.
//
// The byte format is described with its codec in quorlan/relay_journal_format.h.
//
// Start-up loads the snapshot and replays the journal when its base is that snapshot. Replay stops
// at the first incomplete record (a write torn by a crash) or at a record whose check fails; the
// journal is then cut back to the last whole record. Compaction writes a fresh snapshot, syncs
// and renames it, then atomically replaces the journal with an empty one based on the new
// snapshot. A crash between those two renames leaves an old journal whose base no longer matches;
// its records are already in the new snapshot, so it is ignored.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "store/files.h"
#include "relay/relay_store.h"

namespace quorlan::relay_store {

namespace {

using relay::Token;

Status errno_status(std::string context) { return fail(Error(files::errno_text(errno)).wrap(std::move(context))); }

// The path with its extension replaced by `ext`; never the path itself or its temporary.
std::string with_extension(const std::string& path, std::string_view ext) {
  std::string tmp = temp_path_for(path);  // "<stem>.tmp"
  std::string out = tmp.substr(0, tmp.size() - 3) + std::string(ext);
  return out == path || out == tmp ? path + "." + std::string(ext) : out;
}

class JournalStore final : public RelayStore {
 public:
  JournalStore(std::string path, std::size_t compact_bytes)
      : path_(std::move(path)),
        tmp_(temp_path_for(path_)),
        journal_(with_extension(path_, "journal")),
        journal_tmp_(with_extension(path_, "journal-tmp")),
        compact_bytes_(compact_bytes) {}
  ~JournalStore() override { close_journal(); }

  const std::string& path() const override { return path_; }

  Result<Loaded> load() override {
    Loaded out;
    auto snap = files::read_file(path_);
    if (snap.status == files::ReadStatus::Failed)
      return fail(Error(files::errno_text(snap.error)).wrap("cannot read relay snapshot " + path_));
    SnapshotContents c = parse_snapshot(snap.data);
    out.queues = std::move(c.queues);
    const Digest base = sha256(snap.data);
    snapshot_bytes_ = snap.data.size();
    snap.data = Bytes();
    if (!c.complete) {
      auto aside = files::keep_aside(path_, "damaged");
      if (!aside) return fail(aside.error().wrap("cannot keep the damaged relay snapshot " + path_ + " aside"));
      out.notes.push_back("[relay] WARNING: snapshot " + path_ + " was damaged; restored " +
                          std::to_string(c.restored) + " record(s), original kept as " + *aside);
      must_compact_ = true;
    }

    auto j = files::read_file(journal_);
    if (j.status == files::ReadStatus::Failed)
      return fail(Error(files::errno_text(j.error)).wrap("cannot read relay journal " + journal_));
    if (j.status == files::ReadStatus::NotFound) {
      must_compact_ = true;
    } else if (!journal_applies_to(j.data, base)) {
      // Not a journal of this snapshot: left over from a compaction that had already renamed the
      // new snapshot into place, or torn while being created. Its effects are in the snapshot.
      if (!c.complete && j.data.size() > kJournalHeaderSize) keep_journal_aside(out);
      must_compact_ = true;
    } else {
      JournalReplay rep = replay_journal(j.data, out.queues);
      if (rep.damaged) {
        keep_journal_aside(out);
        must_compact_ = true;
      } else if (rep.good_end < j.data.size()) {
        // A torn last record: cut it off so the next append follows a whole record.
        if (::truncate(journal_.c_str(), static_cast<off_t>(rep.good_end)) != 0) must_compact_ = true;
      }
      journal_bytes_ = rep.good_end;
      if (!must_compact_ && !open_journal()) must_compact_ = true;
    }
    out.restored = blob_count(out.queues);
    return out;
  }

  Status deposited(const Queues& queues, const Token& token, const StoredBlob& blob) override {
    return record(queues, encode_journal_record(JournalRecord::Deposit, token, &blob));
  }
  Status pulled(const Queues& queues, const Token& token) override {
    auto it = queues.find(token);
    if (it == queues.end()) return record(queues, encode_journal_record(JournalRecord::Pull, token));
    return record(queues, encode_journal_record(JournalRecord::PartialPull, token, nullptr,
                                              static_cast<std::uint32_t>(it->second.size())));
  }
  Status swept(const Queues& queues, bool dropped) override {
    // Expiries are not journalled: a sweep that dropped blobs writes a fresh snapshot.
    if (dropped || must_compact_ || journal_bytes_ > kJournalHeaderSize) return compact(queues);
    return {};
  }

 private:
  Status record(const Queues& queues, const Bytes& rec) {
    if (must_compact_ || fd_ < 0) return compact(queues);
    if (Status st = append_synced(rec); !st) {
      // Whatever part was written is cut off again, and the next change rewrites everything: the
      // journal lacks a change the queues have, and later records (a partial pull keeps the tail
      // of a queue) must apply to the queues as they are.
      [[maybe_unused]] int cut = ::ftruncate(fd_, static_cast<off_t>(journal_bytes_));
      must_compact_ = true;
      return st;
    }
    journal_bytes_ += rec.size();
    if (journal_bytes_ > std::max(snapshot_bytes_, compact_bytes_)) return compact(queues);
    return {};
  }

  Status append_synced(const Bytes& rec) {
    std::size_t done = 0;
    while (done < rec.size()) {
      ssize_t n = ::write(fd_, rec.data() + done, rec.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_status("cannot append to " + journal_);
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fdatasync(fd_) != 0) return errno_status("cannot sync " + journal_);
    return {};
  }

  Status compact(const Queues& queues) {
    must_compact_ = true;
    Bytes snap = encode_snapshot(queues);
    const Digest base = sha256(snap);
    if (Status st = files::write_file_atomic(path_, snap, tmp_); !st) return st;
    snapshot_bytes_ = snap.size();
    snap = Bytes();
    close_journal();
    if (Status st = files::write_file_atomic(journal_, encode_journal_header(base), journal_tmp_); !st) return st;
    journal_bytes_ = kJournalHeaderSize;
    if (!open_journal()) return errno_status("cannot open " + journal_);
    must_compact_ = false;
    return {};
  }

  bool open_journal() {
    close_journal();
    fd_ = ::open(journal_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    return fd_ >= 0;
  }
  void close_journal() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void keep_journal_aside(Loaded& out) {
    auto aside = files::keep_aside(journal_, "damaged");
    if (aside) out.notes.push_back("[relay] WARNING: journal " + journal_ + " was damaged; kept as " + *aside);
  }

  std::string path_, tmp_, journal_, journal_tmp_;
  std::size_t compact_bytes_;
  std::size_t snapshot_bytes_ = 0;
  std::size_t journal_bytes_ = 0;
  bool must_compact_ = false;
  int fd_ = -1;
};

}  // namespace

std::string journal_path_for(const std::string& path) { return with_extension(path, "journal"); }

std::unique_ptr<RelayStore> make_journal_store(std::string path, std::size_t compact_bytes) {
  return std::make_unique<JournalStore>(std::move(path), compact_bytes);
}

}  // namespace quorlan::relay_store
