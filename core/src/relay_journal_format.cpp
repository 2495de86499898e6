// The relay journal's byte format (grammar in relay_journal_format.h).
#include "quorlan/relay_journal_format.h"

#include <algorithm>
#include <cstring>

#include "quorlan/framing.h"
#include "quorlan/reader.h"

namespace quorlan::relay_store {

namespace {

constexpr std::string_view kMagic = "QRLYJNL1";
// type, token, arrival and a blob that came in one request frame: no record the relay writes is
// longer, so a longer length field is damage, not a write torn by a crash.
constexpr std::size_t kMaxRecordLength = 1 + 32 + 8 + MAX_FRAME_PAYLOAD;

}  // namespace

Bytes encode_journal_header(const Digest& base) {
  Bytes h;
  append(h, kMagic);
  append(h, base);
  return h;
}

// The size test comes first because both comparisons read the header bytes. A journal whose base
// digest differs belongs to another base and is refused.
bool journal_applies_to(ByteView journal, const Digest& base) {
  return journal.size() >= kJournalHeaderSize && std::memcmp(journal.data(), kMagic.data(), kMagic.size()) == 0 &&
         std::memcmp(journal.data() + kMagic.size(), base.data(), base.size()) == 0;
}

// The length counts the type byte and the body, but not itself or the check. A 32-byte body gives
// length 33 and 4 + 33 + kJournalCheckSize bytes in all. The check covers the length field too.
Bytes frame_journal_record(std::uint8_t type, ByteView body) {
  Bytes r;
  r.reserve(4 + 1 + body.size() + kJournalCheckSize);
  put_u32be(r, static_cast<std::uint32_t>(1 + body.size()));
  r.push_back(type);
  append(r, body);
  Digest check = sha256(r);
  r.insert(r.end(), check.begin(), check.begin() + kJournalCheckSize);
  return r;
}

Bytes encode_journal_record(JournalRecord type, const relay::Token& token, const StoredBlob* blob,
                            std::optional<std::uint32_t> kept) {
  Bytes body;
  body.reserve(32 + (blob ? 8 + blob->data.size() : 0) + (kept ? 4 : 0));
  append(body, token.bytes());
  if (blob) {
    put_u64be(body, blob->arrival);
    append(body, blob->data);
  }
  if (kept) put_u32be(body, *kept);
  return frame_journal_record(static_cast<std::uint8_t>(type), body);
}

Bytes encode_seen_record(const SeenEntry& seen) {
  Bytes body;
  body.reserve(32 + 8);
  append(body, seen.first.bytes());
  put_u64be(body, seen.second);
  return frame_journal_record(static_cast<std::uint8_t>(JournalRecord::Seen), body);
}

namespace {

template <typename Q>
JournalReplay replay_into(ByteView journal, Q& queues, std::vector<SeenEntry>* seen) {
  JournalReplay out;
  if (journal.size() < kJournalHeaderSize) return out;
  out.good_end = kJournalHeaderSize;
  Reader r(journal.subspan(kJournalHeaderSize));
  while (!r.at_end()) {
    const std::size_t start = r.offset();
    auto len = r.u32be();
    if (!len || *len == 0) break;
    if (*len > kMaxRecordLength) {
      out.damaged = true;
      break;
    }
    auto body = r.bytes(*len);
    auto check = r.bytes(kJournalCheckSize);
    if (!body || !check) break;  // torn tail
    Digest want = sha256(journal.subspan(kJournalHeaderSize + start, 4 + std::size_t{*len}));
    if (std::memcmp(want.data(), check->data(), kJournalCheckSize) != 0) {
      // Zeros after it are space written ahead that the torn write did not reach.
      ByteView rest = r.rest();
      out.damaged = std::any_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b != 0; });
      break;
    }
    Reader b(*body);
    auto type = b.u8();
    auto token = b.array<32>();
    bool ok = false;
    if (type == static_cast<std::uint8_t>(JournalRecord::Deposit) && token) {
      auto arrival = b.u64be();
      if (arrival) {
        queues[*token].push_back(make_blob<typename Q::mapped_type::value_type>(b.rest(), *arrival));
        ok = true;
      }
    } else if (type == static_cast<std::uint8_t>(JournalRecord::Pull) && token && b.at_end()) {
      queues.erase(*token);
      ok = true;
    } else if (type == static_cast<std::uint8_t>(JournalRecord::Seen) && token) {
      auto timestamp = b.u64be();
      if (timestamp && b.at_end()) {
        if (seen) seen->emplace_back(*token, *timestamp);
        ok = true;
      }
    } else if (type == static_cast<std::uint8_t>(JournalRecord::PartialPull) && token) {
      auto kept = b.u32be();
      if (kept && b.at_end()) {
        // What the relay kept is the tail of the queue it held, whatever it had dropped unrecorded
        // (expired blobs) before it.
        if (auto it = queues.find(*token); it != queues.end()) {
          auto& q = it->second;
          if (q.size() > *kept) q.erase(q.begin(), q.end() - static_cast<std::ptrdiff_t>(*kept));
          if (q.empty()) queues.erase(it);
        }
        ok = true;
      }
    }
    if (!ok) {  // a valid check over an unknown record: written by something else, stop here
      out.damaged = true;
      break;
    }
    out.good_end = kJournalHeaderSize + r.offset();
  }
  return out;
}

}  // namespace

JournalReplay replay_journal(ByteView journal, Queues& queues, std::vector<SeenEntry>* seen) {
  return replay_into(journal, queues, seen);
}

JournalReplay replay_journal(ByteView journal, QueueViews& queues, std::vector<SeenEntry>* seen) {
  return replay_into(journal, queues, seen);
}

}  // namespace quorlan::relay_store
