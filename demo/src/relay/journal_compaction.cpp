// The compaction of the journal store (see journal_store.h): a thread of its own writes a new
// snapshot from the old snapshot and the closed segments, gives the open segment its base, puts
// the snapshot in place and frees the files it replaced a little at a time.
#include <sys/resource.h>
#include <unistd.h>

#include "relay/journal_files.h"
#include "relay/journal_store.h"

namespace quorlan::relay {

using namespace relay_store;  // the journal and snapshot codecs

void JournalStore::compact_loop() {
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

// Replay-cache entries still fresh move to the open segment before the closed ones go. A busy
// relay holds millions of them: they go in rounds of their own, a piece at a time, so that the
// requests' batches keep their turns in between.
Status JournalStore::record_fresh_seen(const std::vector<SeenEntry>& seen, std::uint64_t now) {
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
  return {};
}

Status JournalStore::compact(const std::vector<std::uint64_t>& inputs, std::uint64_t open, std::size_t& snapshot_size) {
  // The blobs stay in the buffers of the files read: they are copied once, into the new file.
  auto snap = read_whole(fs_, path_, "relay snapshot " + path_, true);
  if (!snap) return fail(snap.error());
  QueueViews queues = parse_snapshot_views(snap->view()).queues;
  std::vector<store::BufferResult> segments;
  segments.reserve(inputs.size());
  std::vector<SeenEntry> seen;
  for (std::uint64_t n : inputs) {
    auto seg = read_whole(fs_, segment_path(n), segment_path(n), false);
    if (!seg) return fail(seg.error());
    segments.push_back(std::move(*seg));
    replay_journal(segments.back().view(), queues, &seen);
  }
  const std::uint64_t now = clock_.now_seconds();
  for (auto it = queues.begin(); it != queues.end();) {
    std::erase_if(it->second, [&](const BlobView& b) { return now > b.arrival && now - b.arrival > ttl_; });
    it = it->second.empty() ? queues.erase(it) : std::next(it);
  }
  if (Status st = record_fresh_seen(seen, now); !st) return st;

  Digest base;
  {
    PieceWriter out(fs_, tmp_);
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
    store::OpenResult opened = fs_.open_write(p, store::OpenMode::Existing);
    Status st;
    if (!opened.file) {
      st = fail(errno_error(opened.error, p, "cannot open " + p));
    } else if (int e = opened.file->write_at(8, base); e != 0) {
      st = fail(errno_error(e, p, "cannot write " + p));
    } else if (opened.file->sync() != 0) {
      st = fail(errno_error(EIO, p, "cannot write " + p));
    }
    if (!st) {
      (void)fs_.remove(tmp_);
      return st;
    }
  }
  // The old snapshot stays linked under another name until it is freed gradually.
  (void)fs_.remove(old_);
  const bool kept = fs_.link(path_, old_) == 0;
  if (int e = fs_.rename(tmp_, path_); e != 0) {
    (void)fs_.remove(tmp_);
    if (kept) (void)fs_.remove(old_);
    return fail(errno_error(e, tmp_, "cannot rename " + tmp_));
  }
  (void)fs_.sync_dir(store::dir_of(path_));
  if (kept) remove_gradually(fs_, old_);
  for (std::uint64_t n : inputs) remove_gradually(fs_, segment_path(n));
  return {};
}

}  // namespace quorlan::relay
