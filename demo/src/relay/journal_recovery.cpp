// The recovery reader of the journal store (see journal_store.h): load() reads the snapshot and
// the chain of segments based on it, keeps damaged files aside, and leaves what must be written
// before the first record as the setup.
#include "relay/journal_files.h"
#include "relay/journal_store.h"

namespace quorlan::relay {

using namespace relay_store;  // the journal and snapshot codecs

Result<Loaded> JournalStore::load() {
  Loaded out;
  // An old snapshot a compaction was still freeing: the snapshot that replaced it is in place.
  (void)fs_.remove(old_);
  (void)fs_.remove(spare_);  // written ahead, never used
  auto snap = fs_.read(path_);
  if (snap.status == store::ReadStatus::Failed)
    return fail(errno_error(snap.error, path_, "cannot read relay snapshot " + path_));
  SnapshotContents c = parse_snapshot(snap.data);
  out.queues = std::move(c.queues);
  const Digest base = sha256(snap.data);
  snapshot_bytes_ = snap.data.size();
  snap.data = Bytes();
  bool rewrite = false;  // the state must be written out as a new snapshot before serving
  if (!c.complete) {
    auto aside = fs_.keep_aside(path_, "damaged", clock_.now_seconds());
    if (!aside) return fail(aside.error().wrap("cannot keep the damaged relay snapshot " + path_ + " aside"));
    out.notes.push_back("[relay] WARNING: snapshot " + path_ + " was damaged; restored " + std::to_string(c.restored) +
                        " record(s), original kept as " + *aside);
    rewrite = true;
  }

  auto listed = list_segments(fs_, journal_);
  if (!listed) return fail(listed.error());
  const auto segments = std::move(*listed);
  auto keep_aside = [&](const std::string& p) {
    auto aside = fs_.keep_aside(p, "damaged", clock_.now_seconds());
    if (aside) out.notes.push_back("[relay] WARNING: journal " + p + " was damaged; kept as " + *aside);
  };
  std::uint64_t last = segments.empty() ? 0 : segments.rbegin()->first;
  std::vector<std::uint64_t> chain;
  std::size_t last_good_end = 0;
  bool chain_found = false;
  std::optional<std::uint64_t> expected;
  for (const auto& [n, p] : segments) {
    if (expected && n != *expected) break;  // a gap ends the chain
    auto j = fs_.read(p);
    if (j.status == store::ReadStatus::Failed) return fail(errno_error(j.error, p, "cannot read relay journal " + p));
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

  if (!rewrite && !chain.empty() && chain.back() == last && last_good_end >= kJournalHeaderSize) {
    // Go on writing the last segment of this snapshot's chain, after its last whole record; the
    // segments before it in the chain wait for a compaction.
    const std::string p = segment_path(last);
    store::OpenResult opened = fs_.open_write(p, store::OpenMode::Existing);
    if (opened.file && opened.file->truncate(last_good_end) == 0) {
      use_segment(std::move(opened.file), last, last_good_end);
      closed_.assign(chain.begin(), chain.end() - 1);
      switch_wanted_ = !closed_.empty();
      for (const auto& [n, sp] : segments)
        if (n < chain.front()) (void)fs_.remove(sp);
      return out;
    }
  }
  Setup setup;
  setup.segment = last + 1;
  for (const auto& [n, p] : segments) setup.remove.push_back(p);
  if (!rewrite && segments.empty() && snap.status == store::ReadStatus::Ok) {
    setup.base = base;  // a snapshot alone: the first segment follows it
  } else {
    // Anything else (no snapshot yet, several segments, an interrupted compaction, damage): the
    // state becomes a new snapshot with a fresh segment after it.
    setup.snapshot = encode_snapshot(out.queues);
    setup.base = sha256(*setup.snapshot);
    const std::uint64_t now = clock_.now_seconds();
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

}  // namespace quorlan::relay
