// The segment writer of the journal store (see journal_store.h): records queued under the relay's
// lock, commit rounds that append a batch and cover it with one sync, segment switches, the setup
// that load() leaves to be written.
#include <algorithm>
#include <cerrno>

#include "relay/journal_files.h"
#include "relay/journal_store.h"

namespace quorlan::relay {

using namespace relay_store;  // the journal and snapshot codecs

JournalStore::JournalStore(std::string path, std::size_t compact_bytes, std::uint64_t ttl, store::FileSystem& fs,
                           const platform::Clock& clock)
    : path_(std::move(path)),
      tmp_(temp_path_for(path_)),
      old_(with_extension(path_, "old")),
      journal_(with_extension(path_, "journal")),
      compact_bytes_(compact_bytes),
      ttl_(ttl),
      fs_(fs),
      clock_(clock) {}

JournalStore::~JournalStore() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (compactor_.joinable()) compactor_.join();
}

void JournalStore::start(Listener listener) {
  listener_ = std::move(listener);
  compactor_ = std::thread([this] { compact_loop(); });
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
  store::OpenResult opened = fs_.open_write(p, store::OpenMode::Append);
  if (!opened.file) return fail(errno_error(opened.error, p, "cannot open " + p));
  return std::move(opened.file);
}

void JournalStore::use_segment(std::unique_ptr<store::WritableFile> file, std::uint64_t n, std::size_t bytes) {
  segment_ = std::move(file);
  active_ = n;
  journal_bytes_ = bytes;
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
  if (int e = (*file)->write(s.seen); e != 0) st = fail(errno_error(e, p, "cannot write " + p));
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
  const bool written = st.has_value();
  if (st) {
    const int e = segment_ ? segment_->write(batch) : EBADF;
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

Status JournalStore::switch_segment() {
  std::uint64_t old;
  {
    std::lock_guard lk(mu_);
    old = active_;
  }
  auto file = create_segment(old + 1, kNoBase);
  if (!file) return fail(file.error());
  std::lock_guard lk(mu_);
  use_segment(std::move(*file), old + 1, kJournalHeaderSize);
  closed_.push_back(old);
  return {};
}

std::string journal_path_for(const std::string& path) { return with_extension(path, "journal"); }

std::unique_ptr<RelayStore> make_journal_store(std::string path, std::size_t compact_bytes, std::uint64_t ttl,
                                               store::FileSystem& fs, const platform::Clock& clock) {
  return std::make_unique<JournalStore>(std::move(path), compact_bytes, ttl, fs, clock);
}

}  // namespace quorlan::relay
