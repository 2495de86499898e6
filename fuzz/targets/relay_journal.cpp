// Fuzz entry: the relay journal's header check and record replay (a file that a crash may have
// torn or a disk may have damaged).
//
// Input: mode byte, then
//   mode 0: the whole journal file (header checked against a fixed base, replayed when it applies);
//   mode 1: record bytes after a valid header;
//   mode 2: a stream the entry turns into records with valid checks, so that the record bodies
//           behind the check are fuzzed too:
//             op(1) ... : 0x00-0x3f any type(1) len(u16) body  — framed as given
//                         0x40-0x7f deposit: token(1) arrival(u64) len(u16) blob
//                         0x80-0xbf burning pull: token(1)
//                         0xc0-0xdf partial pull: token(1) kept(u16)
//                         0xe0-0xff raw: len(u16) bytes, appended unframed
// Invariants: replay stops inside the file; no empty queue is left behind; replaying exactly the
// accepted prefix gives the same queues with nothing damaged (what the store keeps after cutting a
// torn tail); a journal made only of well-formed records replays completely to the state those
// operations describe.
#include "common/input.h"
#include "common/relay_queues.h"
#include "quorlan/relay_journal_format.h"

using namespace quorlan;
using namespace quorlan::relay_store;

namespace {

const Digest kBase = [] {
  Digest d;
  Bytes p = fuzz::pattern(0x5a, d.size());
  std::copy(p.begin(), p.end(), d.begin());
  return d;
}();

relay::Token token_for(std::uint8_t index) {
  ByteArray<32> t;
  t.fill(static_cast<std::uint8_t>(0xa0 + index % 4));
  return relay::Token(t);
}

// Builds mode 2 journals; `model` follows the well-formed operations, `exact` turns false once
// anything else was written.
struct Built {
  Bytes journal = encode_journal_header(kBase);
  Queues model;
  bool exact = true;
};

Built build(fuzz::Input& in) {
  Built b;
  while (!in.empty()) {
    const std::uint8_t op = in.u8();
    if (op < 0x40) {
      const std::uint8_t type = in.u8();
      ByteView body = in.bytes(in.u16());
      append(b.journal, frame_journal_record(type, body));
      b.exact = false;
    } else if (op < 0x80) {
      const relay::Token token = token_for(in.u8());
      StoredBlob blob;
      blob.arrival = in.u64();
      ByteView data = in.bytes(in.u16());
      blob.data.assign(data.begin(), data.end());
      append(b.journal, encode_journal_record(JournalRecord::Deposit, token, &blob));
      b.model[token.bytes()].push_back(std::move(blob));
    } else if (op < 0xc0) {
      const relay::Token token = token_for(in.u8());
      append(b.journal, encode_journal_record(JournalRecord::Pull, token));
      b.model.erase(token.bytes());
    } else if (op < 0xe0) {
      const relay::Token token = token_for(in.u8());
      const std::uint32_t kept = in.u16();
      append(b.journal, encode_journal_record(JournalRecord::PartialPull, token, nullptr, kept));
      if (auto it = b.model.find(token.bytes()); it != b.model.end()) {
        Queue& q = it->second;
        if (q.size() > kept) q.erase(q.begin(), q.end() - static_cast<std::ptrdiff_t>(kept));
        if (q.empty()) b.model.erase(it);
      }
    } else {
      append(b.journal, in.bytes(in.u16()));
      b.exact = false;
    }
  }
  return b;
}

void check_replay(ByteView journal) {
  Queues queues;
  const JournalReplay rep = replay_journal(journal, queues);
  if (journal.size() < kJournalHeaderSize) {
    FUZZ_CHECK(rep.good_end == 0 && !rep.damaged && queues.empty());
    return;
  }
  FUZZ_CHECK(rep.good_end >= kJournalHeaderSize && rep.good_end <= journal.size());
  for (const auto& [token, q] : queues) FUZZ_CHECK(!q.empty());

  Queues again;
  const JournalReplay prefix = replay_journal(journal.first(rep.good_end), again);
  FUZZ_CHECK(prefix.good_end == rep.good_end && !prefix.damaged);
  FUZZ_CHECK(fuzz::same_queues(queues, again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  switch (in.u8() % 3) {
    case 0: {
      ByteView file = in.rest();
      if (journal_applies_to(file, kBase)) {
        FUZZ_CHECK(file.size() >= kJournalHeaderSize);
        check_replay(file);
      }
      break;
    }
    case 1: {
      Bytes journal = encode_journal_header(kBase);
      FUZZ_CHECK(journal.size() == kJournalHeaderSize && journal_applies_to(journal, kBase));
      append(journal, in.rest());
      check_replay(journal);
      break;
    }
    default: {
      Built b = build(in);
      check_replay(b.journal);
      if (b.exact) {
        Queues queues;
        const JournalReplay rep = replay_journal(b.journal, queues);
        FUZZ_CHECK(!rep.damaged && rep.good_end == b.journal.size());
        FUZZ_CHECK(fuzz::same_queues(queues, b.model));
      }
      break;
    }
  }
  return 0;
}
