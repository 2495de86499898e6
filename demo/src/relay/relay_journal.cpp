// The segment writer of the journal store (see journal_store.h): records queued under the relay's
// lock, commit rounds that append a batch and cover it with one sync, segment switches, the setup
// that load() leaves to be written.
#include <algorithm>
#include <cerrno>

#include "relay/journal_files.h"
#include "relay/journal_store.h"

namespace quorlan::relay {

using namespace relay_store;  // the journal and snapshot codecs

namespace {

// Spares start small, so that a quiet relay writes little ahead, and double with each one taken.
constexpr std::size_t kSpareMin = 4u << 20;
constexpr std::size_t kSpareMax = 64u << 20;
// A segment without a reserve asks for a spare once this much of it is in use.
constexpr std::size_t kSpareAfter = 256u << 10;

}  // namespace

JournalStore::JournalStore(std::string path, std::size_t compact_bytes, std::uint64_t ttl, store::FileSystem& fs,
                           const platform::Clock& clock)
    : path_(std::move(path)),
      tmp_(temp_path_for(path_)),
      old_(with_extension(path_, "old")),
      journal_(with_extension(path_, "journal")),
      spare_(journal_ + ".spare"),
      compact_bytes_(compact_bytes),
      ttl_(ttl),
      fs_(fs),
      clock_(clock),
      next_spare_(kSpareMin) {}

JournalStore::~JournalStore() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  reserve_cv_.notify_all();
  if (compactor_.joinable()) compactor_.join();
  if (reserver_.joinable()) reserver_.join();
}

void JournalStore::start(Listener listener) {
  listener_ = std::move(listener);
  compactor_ = std::thread([this] { compact_loop(); });
  reserver_ = std::thread([this] { reserve_loop(); });
}

Recorded JournalStore::deposited(const Queues&, const relay::Token& token, const StoredBlob& blob,
                                 const SeenEntry& seen) {
  Bytes rec = encode_seen_record(seen);
  append(rec, encode_journal_record(JournalRecord::Deposit, token, &blob));
  return queue(std::move(rec));
}

Recorded JournalStore::pulled(const Queues& queues, const relay::Token& token, const SeenEntry& seen) {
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

void JournalStore::resume() {
  std::lock_guard lk(mu_);
  failed_ = false;
}

Status JournalStore::swept(const Queues&, bool dropped) {
  // Expiries are not journalled: a sweep that dropped blobs, or found records in the journal,
  // has a new snapshot written in the background.
  {
    std::lock_guard lk(mu_);
    if (setup_) return run_setup();
    if (dropped || journal_bytes_ > kJournalHeaderSize || !closed_.empty()) switch_wanted_ = true;
  }
  return {};  // the switch happens at the next commit()
}

void JournalStore::flush() {
  for (;;) {
    commit();
    std::unique_lock lk(mu_);
    done_cv_.wait(lk, [&] { return stop_ || !compacting_; });
    if (stop_ || (pending_.empty() && !switch_wanted_) || setup_) return;
  }
}

Recorded JournalStore::queue(Bytes rec) {
  std::lock_guard lk(mu_);
  Recorded r{++next_seq_, std::nullopt};
  // After a failure every record is dropped until the relay has undone what was dropped.
  if (!failed_) append(pending_, rec);
  return r;
}

Result<std::unique_ptr<store::WritableFile>> JournalStore::create_segment(std::uint64_t n, const Digest& base) {
  const std::string p = segment_path(n);
  if (Status st = write_new_file(fs_, p, encode_journal_header(base)); !st) return fail(st.error());
  (void)fs_.sync_dir(store::dir_of(p));
  store::OpenResult opened = fs_.open_write(p, store::OpenMode::Existing);
  if (!opened.file) return fail(errno_error(opened.error, p, "cannot open " + p));
  return std::move(opened.file);
}

void JournalStore::use_segment(std::unique_ptr<store::WritableFile> file, std::uint64_t n, std::size_t bytes,
                               std::size_t reserve) {
  segment_ = std::move(file);
  active_ = n;
  journal_bytes_ = bytes;
  reserve_end_ = reserve;
  spare_retry_at_ = 0;
}

Status JournalStore::write_spare(std::size_t size) {
  static const Bytes zeros(PieceWriter::kPiece, 0);
  PieceWriter w(fs_, spare_);
  w.put(encode_journal_header(kNoBase));
  for (std::size_t left = size - kJournalHeaderSize; left > 0;) {
    const std::size_t n = std::min(left, zeros.size());
    if (!w.put(ByteView(zeros).first(n))) break;
    left -= n;
  }
  return w.finish();
}

void JournalStore::reserve_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    reserve_cv_.wait(lk, [&] { return stop_ || spare_wanted_; });
    if (stop_) return;
    const std::size_t size = next_spare_;
    lk.unlock();
    // Zeros written ahead must never take the last free space from the records themselves: a
    // spare is only written while as much again stays free beside it.
    const bool written = fs_.free_bytes(store::dir_of(spare_)) / 2 >= size && write_spare(size).has_value();
    lk.lock();
    spare_wanted_ = false;
    if (written) {
      spare_size_ = size;
      next_spare_ = std::min(2 * size, kSpareMax);
    } else {
      spare_failed();  // a disk (nearly) full: the records themselves will say so
    }
  }
}

void JournalStore::want_spare() {
  if (spare_wanted_ || spare_size_ > 0 || !reserver_.joinable()) return;
  if (journal_bytes_ < std::max({kSpareAfter, reserve_end_ / 2, spare_retry_at_})) return;
  spare_wanted_ = true;
  reserve_cv_.notify_one();
}

void JournalStore::spare_failed() { spare_retry_at_ = 2 * std::max(journal_bytes_, kSpareAfter); }

bool JournalStore::roll_wanted(std::size_t batch) const {
  return spare_size_ > 0 && journal_bytes_ + batch > reserve_end_;
}

JournalStore::Spare JournalStore::take_spare(std::uint64_t n) {
  Spare s;
  {
    std::lock_guard lk(mu_);
    std::swap(s.size, spare_size_);
  }
  if (s.size == 0) return s;
  // Records acknowledged in the segment must not come back under the spare's name after a crash.
  const std::string p = segment_path(n);
  auto dropped = [&](const std::string& name) {
    (void)fs_.remove(name);
    std::lock_guard lk(mu_);
    spare_failed();
    return Spare{};
  };
  if (fs_.rename(spare_, p) != 0) return dropped(spare_);
  store::OpenResult opened;
  if (fs_.sync_dir(store::dir_of(p)) == 0) opened = fs_.open_write(p, store::OpenMode::Existing);
  if (!opened.file) return dropped(p);
  s.file = std::move(opened.file);
  return s;
}

Status JournalStore::run_setup() {
  Setup& s = *setup_;
  if (s.snapshot) {
    if (Status st = replace_snapshot(*s.snapshot); !st) return st;
    snapshot_bytes_ = s.snapshot->size();
    s.snapshot.reset();
  }
  auto file = create_segment(s.segment, s.base);
  if (!file) return fail(file.error());
  const std::string p = segment_path(s.segment);
  Status st;
  if (int e = (*file)->write_at(kJournalHeaderSize, s.seen); e != 0) st = fail(errno_error(e, p, "cannot write " + p));
  if (st) {
    if (int e = (*file)->sync(); e != 0) st = fail(errno_error(e, p, "cannot sync " + p));
  }
  if (!st) {
    file->reset();
    (void)fs_.remove(p);
    return st;
  }
  use_segment(std::move(*file), s.segment, kJournalHeaderSize + s.seen.size());
  for (const auto& old : s.remove) (void)fs_.remove(old);
  setup_.reset();
  return {};
}

Status JournalStore::replace_snapshot(ByteView snap) {
  if (Status st = write_new_file(fs_, tmp_, snap); !st) return st;
  if (int e = fs_.rename(tmp_, path_); e != 0) {
    (void)fs_.remove(tmp_);
    return fail(errno_error(e, tmp_, "cannot rename " + tmp_));
  }
  (void)fs_.sync_dir(store::dir_of(path_));
  return {};
}

// One round of writing: a segment switch when one is wanted, then everything queued as one
// batch covered by one sync, then the report. Called by the relay's event loop once the
// requests that arrived together are queued (so one sync covers all of them), by the compactor,
// and by flush(); one round at a time.
void JournalStore::commit() {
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
  if (st && segment_ && !broken_) {
    // A full segment rolls over onto the spare; its records wait for the next compaction.
    std::uint64_t next = 0;
    {
      std::lock_guard g(mu_);
      if (roll_wanted(batch.size())) next = active_ + 1;
    }
    if (next != 0) {
      if (Spare spare = take_spare(next); spare.file) {
        std::lock_guard g(mu_);
        closed_.push_back(active_);
        rolled_bytes_ += journal_bytes_;
        use_segment(std::move(spare.file), next, kJournalHeaderSize, spare.size);
      }
    }
  }
  const bool written = st.has_value();
  if (st) {
    const int e = segment_ ? segment_->write_at(journal_bytes_, batch) : EBADF;
    if (e != 0) st = fail(errno_error(e, segment_path(active_), "cannot write " + segment_path(active_)));
  }
  if (st) {
    if (int e = segment_->sync(); e != 0)
      st = fail(errno_error(e, segment_path(active_), "cannot sync " + segment_path(active_)));
  }
  if (!st && written && (!segment_ || segment_->truncate(journal_bytes_) != 0)) broken_ = true;

  lk.lock();
  if (st) {
    journal_bytes_ += batch.size();
    if (rolled_bytes_ + journal_bytes_ > std::max(snapshot_bytes_, compact_bytes_)) switch_wanted_ = true;
    want_spare();
  } else {
    reserve_end_ = 0;  // cut off with the failed write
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

Status JournalStore::switch_segment() {
  std::uint64_t old;
  {
    std::lock_guard lk(mu_);
    old = active_;
  }
  Spare spare = take_spare(old + 1);
  if (!spare.file) {
    auto file = create_segment(old + 1, kNoBase);
    if (!file) return fail(file.error());
    spare.file = std::move(*file);
  }
  std::lock_guard lk(mu_);
  use_segment(std::move(spare.file), old + 1, kJournalHeaderSize, spare.size);
  closed_.push_back(old);
  rolled_bytes_ = 0;
  return {};
}

std::string journal_path_for(const std::string& path) { return with_extension(path, "journal"); }

std::unique_ptr<RelayStore> make_journal_store(std::string path, std::size_t compact_bytes, std::uint64_t ttl,
                                               store::FileSystem& fs, const platform::Clock& clock) {
  return std::make_unique<JournalStore>(std::move(path), compact_bytes, ttl, fs, clock);
}

}  // namespace quorlan::relay
