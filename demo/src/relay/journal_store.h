// The journal store: the snapshot plus append-only journal segments beside it, so that a deposit or
// a burning pull costs one small append however much is stored, and one sync covers every record
// that arrived while the previous sync ran.
//
// The byte formats and the rules that tie segments to snapshots are described with their codec in
// quorlan/relay_journal_format.h. Its work is in three files: the segment writer (queueing,
// commit rounds, segment switches: relay_journal.cpp), the recovery reader (load():
// journal_recovery.cpp) and the compaction (journal_compaction.cpp). Every file effect goes
// through the FileSystem it is given, and every reading of the time through its platform::Clock.
//
// Threads: the caller queues encoded records under its own state lock and calls commit() once
// the requests that arrived together are queued: it appends them, syncs once and reports. A
// compactor thread writes new snapshots from files only (the old snapshot and the closed
// segments), so requests are never held while a snapshot is written. Segments are switched
// between two batches.
//
// Spare segments: a sync of records written over blocks that are already written costs the disk
// one flush; a sync of records that make the file longer costs a commit of the file system's own
// journal as well, two to three times as long. A reserver thread therefore writes the next segment
// ahead of need ("<journal>.spare": a header with no base, then zeros, synced), and a busy
// segment that is full rolls over onto it between two batches, without a compaction. A segment
// without a reserve (the first, or one made while no spare was ready) is written at its end as
// before. Loading removes a leftover spare; recovery reads the zeros as the end of the records.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "relay/relay_store.h"
#include "store/files.h"

namespace quorlan::relay {

inline const Digest kNoBase{};

class JournalStore final : public RelayStore {
 public:
  JournalStore(std::string path, std::size_t compact_bytes, std::uint64_t ttl, store::FileSystem& fs,
               const platform::Clock& clock);
  ~JournalStore() override;

  const std::string& path() const override { return path_; }
  Result<Loaded> load() override;
  void start(Listener listener) override;
  Recorded deposited(const Queues&, const relay::Token& token, const StoredBlob& blob, const SeenEntry& seen) override;
  Recorded pulled(const Queues& queues, const relay::Token& token, const SeenEntry& seen) override;
  void resume() override;
  Status swept(const Queues&, bool dropped) override;
  void flush() override;
  void commit() override;

 private:
  std::string segment_path(std::uint64_t n) const { return n == 0 ? journal_ : journal_ + "." + std::to_string(n); }

  Recorded queue(Bytes rec);
  // Creates segment `n` with `base`, synced, and opens it for appending.
  Result<std::unique_ptr<store::WritableFile>> create_segment(std::uint64_t n, const Digest& base);
  // Makes `file` the open segment `n`, `bytes` of it in use and `reserve` written (under mu_).
  void use_segment(std::unique_ptr<store::WritableFile> file, std::uint64_t n, std::size_t bytes,
                   std::size_t reserve = 0);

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
  Status run_setup();
  // Writes `snap` as the snapshot: temporary file, sync, rename, sync of the directory.
  Status replace_snapshot(ByteView snap);
  // Closes the open segment and opens the next one with no base yet (the spare when one is ready).
  Status switch_segment();
  // Renames the ready spare to segment `n`, synced in its folder, and opens it; null when there is
  // no spare or it could not be taken (the spare is dropped then).
  struct Spare {
    std::unique_ptr<store::WritableFile> file;
    std::size_t size = 0;
  };
  Spare take_spare(std::uint64_t n);
  // Writes a spare of `size` bytes.
  Status write_spare(std::size_t size);
  // Whether the next batch should roll over onto the spare; under mu_.
  bool roll_wanted(std::size_t batch) const;
  // Asks the reserver for a spare once the open segment is past half its reserve; under mu_.
  void want_spare();
  // A spare could not be written or taken: asked again once the open segment has doubled; under mu_.
  void spare_failed();
  void reserve_loop();

  void compact_loop();
  // A new snapshot from the snapshot file and the closed segments `inputs` (in order), based
  // under the open segment `open`.
  Status compact(const std::vector<std::uint64_t>& inputs, std::uint64_t open, std::size_t& snapshot_size);
  // Moves the replay-cache entries still fresh at `now` from `seen` to the open segment, in rounds
  // of their own (part of a compaction).
  Status record_fresh_seen(const std::vector<SeenEntry>& seen, std::uint64_t now);

  std::string path_, tmp_, old_, journal_, spare_;
  std::size_t compact_bytes_;
  std::uint64_t ttl_;
  store::FileSystem& fs_;
  const platform::Clock& clock_;

  std::mutex commit_mu_;  // one writing round at a time; taken before mu_, never under it
  std::mutex mu_;
  std::condition_variable cv_;       // wakes the compactor
  std::condition_variable done_cv_;  // settled records, finished compactions
  std::condition_variable reserve_cv_;  // wakes the reserver
  Bytes pending_;
  std::uint64_t next_seq_ = 0;  // last sequence number given out
  std::uint64_t settled_ = 0;   // last sequence number reported
  bool failed_ = false;         // a failure was reported and the relay has not resumed yet
  std::uint64_t failures_ = 0;
  bool broken_ = false;  // the open segment has a tail that could not be cut off
  bool stop_ = false;
  bool switch_wanted_ = false;
  bool compacting_ = false;
  std::vector<std::uint64_t> closed_;  // closed segments not yet in the snapshot, in order
  std::uint64_t active_ = 0;           // number of the open segment
  std::size_t snapshot_bytes_ = 0;
  std::size_t journal_bytes_ = 0;                 // bytes of the open segment in use
  std::size_t reserve_end_ = 0;                   // the open segment's written size (0: none ahead)
  std::size_t rolled_bytes_ = 0;                  // in segments rolled over since the last switch
  bool spare_wanted_ = false;                     // the reserver has work
  std::size_t spare_retry_at_ = 0;                // after a spare failed: asked again at this use
  std::size_t spare_size_ = 0;                    // size of the ready spare (0: none)
  std::size_t next_spare_ = 0;                    // size of the next spare to write
  std::unique_ptr<store::WritableFile> segment_;  // the open segment
  std::optional<Setup> setup_;
  std::thread compactor_;
  std::thread reserver_;
};

}  // namespace quorlan::relay
