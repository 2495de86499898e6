// The journal store: the snapshot plus append-only journal segments beside it, so that a deposit or
// a burning pull costs one small append however much is stored, and one sync covers every record
// that arrived while the previous sync ran.
//
// The byte formats and the rules that tie segments to snapshots are described with their codec in
// quorlan/relay_journal_format.h.
//
// Threads: the caller queues encoded records under its own state lock and calls commit() once
// the requests that arrived together are queued: it appends them, syncs once and reports. A
// compactor thread writes new snapshots from files only (the old snapshot and the closed
// segments), so requests are never held while a snapshot is written. Segments are switched
// between two batches.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "relay/relay_store.h"
#include "store/files.h"
#include "store/clock.h"

namespace quorlan::relay_store {

namespace {

using relay::Token;

Error errno_error(int err, std::string context) { return Error(files::errno_text(err)).wrap(std::move(context)); }

// The path with its extension replaced by `ext`; never the path itself or its temporary.
std::string with_extension(const std::string& path, std::string_view ext) {
  std::string tmp = temp_path_for(path);  // "<stem>.tmp"
  std::string out = tmp.substr(0, tmp.size() - 3) + std::string(ext);
  return out == path || out == tmp ? path + "." + std::string(ext) : out;
}

std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void sync_dir(const std::string& path) {
  int fd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] int r = ::fsync(fd);
  ::close(fd);
}

Status write_all(int fd, ByteView data, const std::string& what) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno, "cannot write " + what));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A new file written piece by piece, each piece pushed to disk before the next, so that its dirty
// pages never pile up: a journal sync that has to wait for the file system's own journal would
// otherwise wait for all of them. Synced at the end; the directory is not synced.
class PieceWriter {
 public:
  static constexpr std::size_t kPiece = 1u << 20;

  explicit PieceWriter(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) st_ = fail(errno_error(errno, "cannot create " + path_));
  }
  ~PieceWriter() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());  // not finished
    }
  }
  // False once a write failed; the failure is in finish().
  bool put(ByteView piece) {
    for (std::size_t off = 0; st_ && off < piece.size(); off += kPiece) {
      const std::size_t n = std::min(kPiece, piece.size() - off);
      st_ = write_all(fd_, piece.subspan(off, n), path_);
      if (st_ && (size_ > 0 || n == kPiece))
        ::sync_file_range(fd_, static_cast<off_t>(size_), static_cast<off_t>(n),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      size_ += n;
    }
    return st_.has_value();
  }
  // Syncs and closes the file; on failure it is removed.
  Status finish() {
    if (st_ && ::fdatasync(fd_) != 0) st_ = fail(errno_error(errno, "cannot sync " + path_));
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!st_) ::unlink(path_.c_str());
    return st_;
  }
  std::size_t size() const { return size_; }

 private:
  std::string path_;
  int fd_ = -1;
  Status st_;
  std::size_t size_ = 0;
};

// A whole file in one buffer, read straight into it: the compactor's inputs can be large, so no
// zero-filling and no copy on the way. A missing file reads as empty when `missing_ok`; errors
// name `what`.
struct FileBuffer {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
  ByteView view() const { return {bytes.get(), size}; }
};
Result<FileBuffer> read_whole(const std::string& path, const std::string& what, bool missing_ok) {
  FileBuffer out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (missing_ok && errno == ENOENT) return out;
    return fail(errno_error(errno, "cannot read " + what));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(errno_error(err, "cannot read " + what));
  }
  const std::size_t want = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  out.bytes.reset(new (std::nothrow) std::uint8_t[std::max<std::size_t>(want, 1)]);
  if (!out.bytes) {
    ::close(fd);
    return fail(Error("out of memory").wrap("cannot read " + what));
  }
  while (out.size < want) {
    ssize_t n = ::read(fd, out.bytes.get() + out.size, std::min<std::size_t>(want - out.size, 1u << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(errno_error(err, "cannot read " + what));
    }
    if (n == 0) break;
    out.size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return out;
}

// Creates `path` (replacing a leftover) with `data`, synced; the directory is not synced.
Status write_new_file(const std::string& path, ByteView data) {
  PieceWriter w(path);
  w.put(data);
  return w.finish();
}

// Removes a file that may be large a few MiB at a time, from its end. Freeing a large file at once
// (on a file system that discards freed blocks) keeps the disk busy for tens of milliseconds, and
// every journal sync waits meanwhile; in small steps the syncs get their turn in between.
void remove_gradually(const std::string& path) {
  constexpr off_t kStep = 4 << 20;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      for (off_t size = st.st_size; size > kStep;) {
        size -= kStep;
        if (::ftruncate(fd, size) != 0) break;
      }
    }
    ::close(fd);
  }
  ::unlink(path.c_str());
}

std::uint64_t unix_now() {
  return system_clock().now_seconds();
}

const Digest kNoBase{};

class JournalStore final : public RelayStore {
 public:
  JournalStore(std::string path, std::size_t compact_bytes, std::uint64_t ttl)
      : path_(std::move(path)),
        tmp_(temp_path_for(path_)),
        old_(with_extension(path_, "old")),
        journal_(with_extension(path_, "journal")),
        compact_bytes_(compact_bytes),
        ttl_(ttl) {}

  ~JournalStore() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (compactor_.joinable()) compactor_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& path() const override { return path_; }

  Result<Loaded> load() override;

  void start(Listener listener) override {
    listener_ = std::move(listener);
    compactor_ = std::thread([this] { compact_loop(); });
  }

  Recorded deposited(const Queues&, const Token& token, const StoredBlob& blob, const SeenEntry& seen) override {
    Bytes rec = encode_seen_record(seen);
    append(rec, encode_journal_record(JournalRecord::Deposit, token, &blob));
    return queue(std::move(rec));
  }
  Recorded pulled(const Queues& queues, const Token& token, const SeenEntry& seen) override {
    Bytes rec = encode_seen_record(seen);
    auto it = queues.find(token);
    if (it == queues.end()) {
      append(rec, encode_journal_record(JournalRecord::Pull, token));
    } else {
      append(rec, encode_journal_record(JournalRecord::PartialPull, token, nullptr,
                                        static_cast<std::uint32_t>(it->second.size())));
    }
    return queue(std::move(rec));
  }
  void resume() override {
    std::lock_guard lk(mu_);
    failed_ = false;
  }
  Status swept(const Queues&, bool dropped) override {
    // Expiries are not journalled: a sweep that dropped blobs, or found records in the journal,
    // has a new snapshot written in the background.
    {
      std::lock_guard lk(mu_);
      if (setup_) return run_setup();
      if (dropped || journal_bytes_ > kJournalHeaderSize || !closed_.empty()) switch_wanted_ = true;
    }
    return {};  // the switch happens at the next commit()
  }
  void flush() override {
    for (;;) {
      commit();
      std::unique_lock lk(mu_);
      done_cv_.wait(lk, [&] { return stop_ || !compacting_; });
      if (stop_ || (pending_.empty() && !switch_wanted_) || setup_) return;
    }
  }

 private:
  std::string segment_path(std::uint64_t n) const { return n == 0 ? journal_ : journal_ + "." + std::to_string(n); }

  Recorded queue(Bytes rec) {
    std::lock_guard lk(mu_);
    Recorded r{++next_seq_, std::nullopt};
    // After a failure every record is dropped until the relay has undone what was dropped.
    if (!failed_) append(pending_, rec);
    return r;
  }

  // The segments present beside the snapshot, by number.
  std::map<std::uint64_t, std::string> list_segments() const {
    std::map<std::uint64_t, std::string> out;
    const std::string prefix = base_name(journal_);
    DIR* d = ::opendir(dir_of(journal_).c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == prefix) {
        out[0] = journal_;
        continue;
      }
      if (!name.starts_with(prefix) || name.size() <= prefix.size() + 1 || name[prefix.size()] != '.') continue;
      std::string_view num = name.substr(prefix.size() + 1);
      if (num.size() > 18 || !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      std::uint64_t n = std::stoull(std::string(num));
      if (n > 0) out[n] = segment_path(n);
    }
    ::closedir(d);
    return out;
  }

  // Creates segment `n` with `base`, synced, and opens it for appending.
  Result<int> create_segment(std::uint64_t n, const Digest& base) {
    const std::string p = segment_path(n);
    if (Status st = write_new_file(p, encode_journal_header(base)); !st) return fail(st.error());
    sync_dir(p);
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return fail(errno_error(errno, "cannot open " + p));
    return fd;
  }
  // Makes `fd` the open segment `n` (under mu_).
  void use_segment(int fd, std::uint64_t n, std::size_t bytes) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    active_ = n;
    journal_bytes_ = bytes;
  }

  // What load() found must be written before the first record: a new snapshot (when the state
  // is not exactly the snapshot file), a first segment based on it with the replay-cache entries
  // still fresh, then the old segments go. Retried before each batch while it fails (a full
  // disk, a missing directory); records are refused meanwhile. Called under mu_ or before start().
  struct Setup {
    std::optional<Bytes> snapshot;
    Digest base{};
    std::uint64_t segment = 1;
    Bytes seen;
    std::vector<std::string> remove;
  };
  Status run_setup() {
    Setup& s = *setup_;
    if (s.snapshot) {
      if (Status st = replace_snapshot(*s.snapshot); !st) return st;
      snapshot_bytes_ = s.snapshot->size();
      s.snapshot.reset();
    }
    auto fd = create_segment(s.segment, s.base);
    if (!fd) return fail(fd.error());
    Status st = write_all(*fd, s.seen, segment_path(s.segment));
    if (st && ::fdatasync(*fd) != 0) st = fail(errno_error(errno, "cannot sync " + segment_path(s.segment)));
    if (!st) {
      ::close(*fd);
      ::unlink(segment_path(s.segment).c_str());
      return st;
    }
    use_segment(*fd, s.segment, kJournalHeaderSize + s.seen.size());
    for (const auto& p : s.remove) ::unlink(p.c_str());
    setup_.reset();
    return {};
  }

  // Writes `snap` as the snapshot: temporary file, sync, rename, sync of the directory.
  Status replace_snapshot(ByteView snap) {
    if (Status st = write_new_file(tmp_, snap); !st) return st;
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp_.c_str());
      return fail(errno_error(err, "cannot rename " + tmp_));
    }
    sync_dir(path_);
    return {};
  }

  // One round of writing: a segment switch when one is wanted, then everything queued as one
  // batch covered by one sync, then the report. Called by the relay's event loop once the
  // requests that arrived together are queued (so one sync covers all of them), by the compactor,
  // and by flush(); one round at a time.
  void commit() override {
    std::lock_guard round(commit_mu_);
    std::unique_lock lk(mu_);
    if (switch_wanted_ && !compacting_ && !setup_) {
      switch_wanted_ = false;
      lk.unlock();
      Status st = switch_segment();
      lk.lock();
      if (st) {
        compacting_ = true;
        cv_.notify_all();
      } else if (listener_.warning) {
        lk.unlock();
        listener_.warning(st);
        lk.lock();
      }
    }
    if (pending_.empty()) {
      done_cv_.notify_all();
      return;
    }
    Bytes batch;
    batch.swap(pending_);
    std::uint64_t through = next_seq_;
    const bool broken = broken_ && !compacting_;
    Status st;
    if (setup_) st = run_setup();
    lk.unlock();

    if (st && broken_) {
      // The open segment holds bytes that could not be cut off: continue in a new one.
      st = broken ? switch_segment() : fail(Error("journal segment unusable during compaction"));
      if (st) {
        std::lock_guard g(mu_);
        broken_ = false;
        switch_wanted_ = false;
        compacting_ = true;
        cv_.notify_all();
      }
    }
    const bool written = st.has_value();
    if (st) st = write_all(fd_, batch, segment_path(active_));
    if (st && ::fdatasync(fd_) != 0) st = fail(errno_error(errno, "cannot sync " + segment_path(active_)));
    if (!st && written && ::ftruncate(fd_, static_cast<off_t>(journal_bytes_)) != 0) broken_ = true;

    lk.lock();
    if (st) {
      journal_bytes_ += batch.size();
      if (journal_bytes_ > std::max(snapshot_bytes_, compact_bytes_)) switch_wanted_ = true;
    } else {
      failed_ = true;
      ++failures_;
      pending_.clear();
      through = next_seq_;
    }
    settled_ = through;
    lk.unlock();
    if (listener_.settled) listener_.settled(through, st);
    lk.lock();
    done_cv_.notify_all();
  }

  // Closes the open segment and opens the next one with no base yet.
  Status switch_segment() {
    std::uint64_t old;
    {
      std::lock_guard lk(mu_);
      old = active_;
    }
    auto fd = create_segment(old + 1, kNoBase);
    if (!fd) return fail(fd.error());
    std::lock_guard lk(mu_);
    use_segment(*fd, old + 1, kJournalHeaderSize);
    closed_.push_back(old);
    return {};
  }

  void compact_loop() {
    // Compaction yields the processor to the threads that answer requests.
    [[maybe_unused]] int r = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || compacting_; });
      if (stop_) return;
      std::vector<std::uint64_t> inputs = closed_;
      const std::uint64_t open = active_;
      lk.unlock();
      std::size_t snapshot_size = 0;
      Status st = compact(inputs, open, snapshot_size);
      if (!st && listener_.warning) listener_.warning(st);
      lk.lock();
      if (st) {
        closed_.erase(closed_.begin(), closed_.begin() + static_cast<std::ptrdiff_t>(inputs.size()));
        snapshot_bytes_ = snapshot_size;
      }
      compacting_ = false;
      done_cv_.notify_all();
      cv_.notify_all();
    }
  }

  // A new snapshot from the snapshot file and the closed segments `inputs` (in order), based
  // under the open segment `open`.
  Status compact(const std::vector<std::uint64_t>& inputs, std::uint64_t open, std::size_t& snapshot_size) {
    // The blobs stay in the buffers of the files read: they are copied once, into the new file.
    auto snap = read_whole(path_, "relay snapshot " + path_, true);
    if (!snap) return fail(snap.error());
    QueueViews queues = parse_snapshot_views(snap->view()).queues;
    std::vector<FileBuffer> segments;
    segments.reserve(inputs.size());
    std::vector<SeenEntry> seen;
    for (std::uint64_t n : inputs) {
      auto seg = read_whole(segment_path(n), segment_path(n), false);
      if (!seg) return fail(seg.error());
      segments.push_back(std::move(*seg));
      replay_journal(segments.back().view(), queues, &seen);
    }
    const std::uint64_t now = unix_now();
    for (auto it = queues.begin(); it != queues.end();) {
      std::erase_if(it->second, [&](const BlobView& b) { return now > b.arrival && now - b.arrival > ttl_; });
      it = it->second.empty() ? queues.erase(it) : std::next(it);
    }
    // Replay-cache entries still fresh move to the open segment before the closed ones go. A busy
    // relay holds millions of them: they go in rounds of their own, a piece at a time, so that the
    // requests' batches keep their turns in between.
    constexpr std::size_t kSeenPiece = 256 << 10;
    Bytes fresh;
    auto record_fresh = [&]() -> Status {
      std::unique_lock lk(mu_);
      const std::uint64_t failures = failures_;
      if (failed_) return fail(Error("journal unavailable"));
      append(pending_, fresh);
      fresh.clear();
      const std::uint64_t seq = ++next_seq_;
      lk.unlock();
      commit();
      lk.lock();
      done_cv_.wait(lk, [&] { return stop_ || settled_ >= seq; });
      if (stop_) return fail(Error("stopped"));
      if (failures_ != failures) return fail(Error("journal unavailable"));
      return {};
    };
    for (const auto& e : seen) {
      const std::uint64_t d = e.second > now ? e.second - now : now - e.second;
      if (d > relay::kReplayRetention) continue;
      append(fresh, encode_seen_record(e));
      if (fresh.size() >= kSeenPiece) {
        if (Status st = record_fresh(); !st) return st;
      }
    }
    if (!fresh.empty()) {
      if (Status st = record_fresh(); !st) return st;
    }

    Digest base;
    {
      PieceWriter out(tmp_);
      Sha256 hash;
      encode_snapshot(queues, PieceWriter::kPiece, [&](ByteView piece) {
        hash.update(piece);
        return out.put(piece);
      });
      queues = QueueViews();
      segments.clear();
      snap->bytes.reset();
      if (Status st = out.finish(); !st) return st;
      snapshot_size = out.size();
      base = hash.finish();
    }
    // The open segment gets its base before the snapshot it names is in place.
    {
      const std::string p = segment_path(open);
      int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
      Status st;
      if (fd < 0) {
        st = fail(errno_error(errno, "cannot open " + p));
      } else {
        ssize_t n = ::pwrite(fd, base.data(), base.size(), 8);
        if (n != static_cast<ssize_t>(base.size()) || ::fdatasync(fd) != 0)
          st = fail(errno_error(n < 0 ? errno : EIO, "cannot write " + p));
        ::close(fd);
      }
      if (!st) {
        ::unlink(tmp_.c_str());
        return st;
      }
    }
    // The old snapshot stays linked under another name until it is freed gradually.
    ::unlink(old_.c_str());
    const bool kept = ::link(path_.c_str(), old_.c_str()) == 0;
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp_.c_str());
      if (kept) ::unlink(old_.c_str());
      return fail(errno_error(err, "cannot rename " + tmp_));
    }
    sync_dir(path_);
    if (kept) remove_gradually(old_);
    for (std::uint64_t n : inputs) remove_gradually(segment_path(n));
    return {};
  }

  std::string path_, tmp_, old_, journal_;
  std::size_t compact_bytes_;
  std::uint64_t ttl_;

  std::mutex commit_mu_;  // one writing round at a time; taken before mu_, never under it
  std::mutex mu_;
  std::condition_variable cv_;       // wakes the compactor
  std::condition_variable done_cv_;  // settled records, finished compactions
  Bytes pending_;
  std::uint64_t next_seq_ = 0;  // last sequence number given out
  std::uint64_t settled_ = 0;   // last sequence number reported
  bool failed_ = false;         // a failure was reported and the relay has not resumed yet
  std::uint64_t failures_ = 0;
  bool broken_ = false;         // the open segment has a tail that could not be cut off
  bool stop_ = false;
  bool switch_wanted_ = false;
  bool compacting_ = false;
  std::vector<std::uint64_t> closed_;  // closed segments not yet in the snapshot, in order
  std::uint64_t active_ = 0;           // number of the open segment
  std::size_t snapshot_bytes_ = 0;
  std::size_t journal_bytes_ = 0;  // size of the open segment
  int fd_ = -1;
  std::optional<Setup> setup_;
  std::thread compactor_;
};

Result<Loaded> JournalStore::load() {
  Loaded out;
  // An old snapshot a compaction was still freeing: the snapshot that replaced it is in place.
  ::unlink(old_.c_str());
  auto snap = files::read_file(path_);
  if (snap.status == files::ReadStatus::Failed)
    return fail(errno_error(snap.error, "cannot read relay snapshot " + path_));
  SnapshotContents c = parse_snapshot(snap.data);
  out.queues = std::move(c.queues);
  const Digest base = sha256(snap.data);
  snapshot_bytes_ = snap.data.size();
  snap.data = Bytes();
  bool rewrite = false;  // the state must be written out as a new snapshot before serving
  if (!c.complete) {
    auto aside = files::keep_aside(path_, "damaged");
    if (!aside) return fail(aside.error().wrap("cannot keep the damaged relay snapshot " + path_ + " aside"));
    out.notes.push_back("[relay] WARNING: snapshot " + path_ + " was damaged; restored " +
                        std::to_string(c.restored) + " record(s), original kept as " + *aside);
    rewrite = true;
  }

  const auto segments = list_segments();
  auto keep_aside = [&](const std::string& p) {
    auto aside = files::keep_aside(p, "damaged");
    if (aside) out.notes.push_back("[relay] WARNING: journal " + p + " was damaged; kept as " + *aside);
  };
  std::uint64_t last = segments.empty() ? 0 : segments.rbegin()->first;
  std::vector<std::uint64_t> chain;
  std::size_t last_good_end = 0;
  bool chain_found = false;
  std::optional<std::uint64_t> expected;
  for (const auto& [n, p] : segments) {
    if (expected && n != *expected) break;  // a gap ends the chain
    auto j = files::read_file(p);
    if (j.status == files::ReadStatus::Failed) return fail(errno_error(j.error, "cannot read relay journal " + p));
    if (!chain_found) {
      if (!journal_applies_to(j.data, base) || base == kNoBase) continue;
      chain_found = true;
    }
    chain.push_back(n);
    expected = n + 1;
    JournalReplay rep = replay_journal(j.data, out.queues, &out.seen);
    last_good_end = rep.good_end;
    if (rep.damaged) {
      keep_aside(p);
      rewrite = true;
      break;
    }
  }
  if (!chain_found && !segments.empty()) {
    // No segment of this snapshot: left over from a compaction that had renamed its snapshot into
    // place, or torn while being created. Their effects are in the snapshot.
    if (!c.complete) {
      for (const auto& [n, p] : segments) keep_aside(p);
    }
    rewrite = true;
  }
  out.restored = blob_count(out.queues);

  if (!rewrite && chain.size() == 1 && chain[0] == last && last_good_end >= kJournalHeaderSize) {
    // Go on appending to the one segment of this snapshot, after its last whole record.
    const std::string p = segment_path(last);
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(last_good_end)) == 0) {
      use_segment(fd, last, last_good_end);
      for (const auto& [n, sp] : segments)
        if (n != last) ::unlink(sp.c_str());
      return out;
    }
    if (fd >= 0) ::close(fd);
  }
  Setup setup;
  setup.segment = last + 1;
  for (const auto& [n, p] : segments) setup.remove.push_back(p);
  if (!rewrite && segments.empty() && snap.status == files::ReadStatus::Ok) {
    setup.base = base;  // a snapshot alone: the first segment follows it
  } else {
    // Anything else (no snapshot yet, several segments, an interrupted compaction, damage): the
    // state becomes a new snapshot with a fresh segment after it.
    setup.snapshot = encode_snapshot(out.queues);
    setup.base = sha256(*setup.snapshot);
    const std::uint64_t now = unix_now();
    for (const auto& e : out.seen) {
      if ((e.second > now ? e.second - now : now - e.second) <= relay::kReplayRetention)
        append(setup.seen, encode_seen_record(e));
    }
  }
  setup_ = std::move(setup);
  // A failure here (a full disk, a missing directory) is not fatal: deposits are refused until
  // it succeeds, and the first sweep reports it.
  [[maybe_unused]] Status st = run_setup();
  return out;
}

}  // namespace

std::string journal_path_for(const std::string& path) { return with_extension(path, "journal"); }

std::unique_ptr<RelayStore> make_journal_store(std::string path, std::size_t compact_bytes, std::uint64_t ttl) {
  return std::make_unique<JournalStore>(std::move(path), compact_bytes, ttl);
}

}  // namespace quorlan::relay_store
