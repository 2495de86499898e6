// Seed generator: writes real encodings produced by this code base, in each fuzz entry's input
// layout, to <corpus dir>/<target>/seed-<n>. Run by hand after a format or layout change:
//   build/fuzz/make_seeds fuzz/corpus
// The live-session and relay seeds are made here; the offline-channel ones in
// make_seeds_async.cpp and the contact-discovery ones in make_seeds_invite.cpp (the groups of
// headers are kept in separate translation units).
#include "make_seeds.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/session.h"
#include "quorlan/mailbox.h"
#include "quorlan/relay_journal_format.h"
#include "quorlan/relay_pow.h"
#include "quorlan/relay_replay.h"
#include "quorlan/relay_request.h"
#include "quorlan/relay_settings.h"

namespace quorlan::fuzz {

// Turns the library's own encoders, fed with fixed patterns, into corpus files. Control runs from
// main through the seed groups one after another, all sharing one SeedWriter; a group composes a
// byte string, often with Builder, and hands it over here. The file number comes from a counter
// kept per target, so the order of calls decides which seed gets which name. A rerun replaces
// files of the same name and leaves higher-numbered leftovers in place. Many seeds are
// deliberately cut, reordered or mislabelled variants of a genuine encoding.
void SeedWriter::write(const std::string& target, ByteView bytes) {
  std::filesystem::path dir = std::filesystem::path(root_) / target;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / ("seed-" + std::to_string(next_[target]++)), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

namespace {

// Lays out one frame as op byte, 16-bit length with the high byte first, then payload: op 0x01
// with "abc" gives 01 00 03 61 62 63. The payload must stay within 65535 bytes for the length to
// describe it.
Bytes frame_op(std::uint8_t op, ByteView payload) {
  return Builder{}.u8(op).u16(static_cast<std::uint16_t>(payload.size())).bytes(payload).out;
}

// Runs one handshake between the fixed identities to obtain genuine messages, in the order they
// depend on each other: Hello, AuthReply, Confirm. The first byte of a seed picks the role, and
// frames follow it.
void handshake_seeds(SeedWriter& w) {
  HandshakeResponder responder = fixed_responder();
  ChatFrame hello = responder.hello();
  HandshakeInitiator initiator;
  auto reply = initiator.on_hello_from(hello, initiator_identity(), kInitiatorE, kInitiatorM);
  auto done = responder.on_auth_reply(*reply, responder_identity());
  // Responder role: the real AuthReply, as is and re-signed by the target.
  w.write("handshake", Builder{}.u8(0).bytes(frame_op(0x01, reply->payload)).out);
  // The same op with its top bit set: 0x01 | 0x80. The Confirm below is varied likewise, from 0x42
  // to 0xC2.
  w.write("handshake", Builder{}.u8(0).bytes(frame_op(0x81, reply->payload)).out);
  w.write("handshake", Builder{}.u8(0).bytes(frame_op(0x00, reply->payload)).out);  // wrong kind
  // Initiator role: the real Hello then the real Confirm; the Confirm first; the Hello twice.
  w.write("handshake",
          Builder{}.u8(1).bytes(frame_op(0x00, hello.payload)).bytes(frame_op(0x42, done->confirm.payload)).out);
  w.write("handshake",
          Builder{}.u8(1).bytes(frame_op(0x00, hello.payload)).bytes(frame_op(0xC2, done->confirm.payload)).out);
  w.write("handshake",
          Builder{}.u8(1).bytes(frame_op(0x42, done->confirm.payload)).bytes(frame_op(0x00, hello.payload)).out);
  w.write("handshake", Builder{}
                           .u8(1)
                           .bytes(frame_op(0x00, hello.payload))
                           .bytes(frame_op(0x00, hello.payload))
                           .bytes(frame_op(0x42, done->confirm.payload))
                           .out);
  // A genuine run with input randomness.
  w.write("handshake", Builder{}.u8(2).bytes(pattern(1, 96)).text("hi").out);
}

void chat_session_seeds(SeedWriter& w) {
  // Appends a send step: side, one-byte length, text. Side 0 with "hello" gives 00 05 and the five
  // letters, so a text must stay under 256 bytes.
  auto send = [](Builder& b, std::uint8_t side, std::string_view text) {
    b.u8(side).u8(static_cast<std::uint8_t>(text.size())).text(text);
  };
  {  // In order, both ways.
    Builder b;
    send(b, 0, "hello");
    b.u8(2).u8(0);
    send(b, 1, "hi back");
    b.u8(3).u8(0);
    w.write("chat_session", b.out);
  }
  {  // Out of order across a ratchet step, with a replay.
    Builder b;
    send(b, 0, "one");
    send(b, 0, "two");
    send(b, 1, "reply");
    b.u8(3).u8(0);
    send(b, 0, "three");
    // Four deliveries with operands 2, 0, 1, 1: "three" arrives first, then the older "one" and
    // "two", and "two" once more as the replay.
    b.u8(2).u8(2).u8(2).u8(0).u8(2).u8(1).u8(2).u8(1);
    w.write("chat_session", b.out);
  }
  {  // A real payload from elsewhere as a hostile one, and altered deliveries.
    SessionPair p = make_session_pair();
    Bytes foreign = seal_chat_payload(p.initiator, encode_text_record("foreign"));
    // One flipped bit keeps the size and shape of a real payload while its bytes no longer match
    // what was sealed.
    foreign[5] ^= 1;
    Builder b;
    b.u8(4).u16(static_cast<std::uint16_t>(foreign.size())).bytes(foreign);
    send(b, 1, "x");
    b.u8(7).u8(0).u16(3).u8(0x80);
    b.u8(7).u8(0).u16(45).u8(0x01);
    // This plain delivery follows the hostile and altered ones, so the session is asked for a
    // genuine message after it has met bad input.
    b.u8(3).u8(0);
    b.u8(5).u16(40).bytes(Bytes(40, 0));
    w.write("chat_session", b.out);
  }
}

void chat_record_seeds(SeedWriter& w) {
  w.write("chat_records", encode_text_record("hello"));
  // Two-byte and four-byte UTF-8 sequences.
  w.write("chat_records", encode_text_record("h\xC3\xA9llo \xF0\x9F\x91\x8B"));
  w.write("chat_records", encode_file_header("report.pdf", 12345));
  // A name with non-ASCII letters, separators and a ".." component, to exercise the handling of
  // file names.
  w.write("chat_records", encode_file_header("r\xC3\xA9sum\xC3\xA9 \xE2\x9C\x93/../x.txt", 1));
  Bytes trailing = encode_file_header("a", 0);
  // One byte beyond a complete header, so that a reader which ignores leftovers can be told from
  // one that refuses them.
  trailing.push_back(0xFF);
  w.write("chat_records", trailing);
  w.write("chat_records", encode_file_chunk(pattern(3, 64)));
  w.write("chat_records", encode_file_end());
  // The length says 5, but a single byte follows.
  w.write("chat_records", Bytes{0x01, 0x00, 0x00, 0x00, 0x05, 'a'});
  w.write("chat_records", Bytes{0x04, 0x00});
}

void relay_seeds(SeedWriter& w) {
  std::vector<Bytes> blobs{pattern(1, 3), Bytes{}, pattern(2, 40)};
  w.write("blob_list", relay::encode_blob_list(std::span<const Bytes>(blobs)));
  w.write("blob_list", relay::encode_blob_list(std::span<const Bytes>(blobs.data(), 1)));
  w.write("blob_list", relay::encode_blob_list(std::span<const Bytes>()));
  Bytes truncated = relay::encode_blob_list(std::span<const Bytes>(blobs));
  // The last blob is 40 bytes long, so losing 7 cuts into its data while the list still announces
  // all of it.
  truncated.resize(truncated.size() - 7);
  w.write("blob_list", truncated);
  Bytes overcount = relay::encode_blob_list(std::span<const Bytes>(blobs));
  // The list holds three blobs; this makes its count claim nine.
  overcount[3] = 9;
  w.write("blob_list", overcount);

  constexpr std::uint64_t kRelayNow = 1'800'000'000;  // the entry's fixed clock
  const relay::Token token(to_array<32>(pattern(0x70, 32)));
  ByteArray<8> nonce = to_array<8>(pattern(0x71, 8));
  relay::RelayKey key{ByteView(pattern(0x5A, 32))};
  // Token, nonce and body stay the same for each request, so seeds differ just by operation, key,
  // difficulty and time. A null key builds a request without one.
  auto req = [&](relay::Op op, const relay::RelayKey* k, unsigned difficulty, std::uint64_t ts) {
    return *relay::build_request(op, token, as_bytes("opaque blob"), k, difficulty, ts, nonce);
  };
  for (relay::Op op : {relay::Op::Deposit, relay::Op::Pull, relay::Op::Peek}) {
    std::uint8_t kind = relay::request_kind(op);
    w.write("relay_request", Builder{}.u8(kind).u8(0).bytes(req(op, nullptr, 0, kRelayNow)).out);
    // The flags byte describes how the request was built: bit 0 for the key, the difficulty from
    // bit 2 up. Here 0x01 | (4 << 2) is 0x11, matching the key and difficulty 4 passed to req.
    w.write("relay_request", Builder{}.u8(kind).u8(0x01 | (4 << 2)).bytes(req(op, &key, 4, kRelayNow + 10)).out);
  }
  // Bit 0 announces a key although the request was built without one.
  w.write("relay_request", Builder{}.u8(10).u8(0x03).bytes(req(relay::Op::Deposit, nullptr, 0, kRelayNow)).out);
  // Stamped 400 seconds before the entry's clock, to exercise the treatment of old requests.
  w.write("relay_request", Builder{}.u8(10).u8(0).bytes(req(relay::Op::Deposit, nullptr, 0, kRelayNow - 400)).out);
  w.write("relay_request", Builder{}.u8(12).u8(0).bytes(pattern(9, 87)).out);
  // With 0x20 set, the input carries loose parts in place of an encoded request: one byte, the
  // 32-byte token, the 8-byte nonce and the body. The flags come to 0x2C, with difficulty 3.
  w.write("relay_request",
          Builder{}.u8(10).u8(0x20 | (3 << 2)).u8(5).bytes(token.bytes()).bytes(nonce).text("opaque blob").out);
  w.write("relay_request", Builder{}.u8(11).u8(0x21 | (2 << 2)).u8(0xF0).bytes(token.bytes()).bytes(nonce).out);

  const std::string hex = to_hex(pattern(0x5A, 32));
  w.write("relay_env", Builder{}.u8(0).text(hex).out);
  w.write("relay_env", Builder{}.u8(0).text(" \t" + hex + "\n").out);
  // The same key between Unicode spaces, U+00A0 and U+2003, where the seed above uses ASCII
  // whitespace.
  w.write("relay_env", Builder{}.u8(0).text("\xC2\xA0" + hex + "\xE2\x80\x83").out);
  // 63 digits and a two-byte letter make 64 characters but 65 bytes, which separates the two ways
  // of measuring length.
  w.write("relay_env", Builder{}.u8(0).text(hex.substr(0, 63) + "\xC3\xA9").out);
  w.write("relay_env", Builder{}.u8(0).text("abc").out);
  // 256 is one more than 8 bits can hold; the sign and the empty text try the number parser's
  // edges.
  for (std::string_view v : {"20", "+255", "256", "0", "-1", ""}) w.write("relay_env", Builder{}.u8(1).text(v).out);
  // The second value is the largest 64-bit number and the third is one above it, which must not
  // wrap to 0.
  for (std::string_view v : {"1209600", "18446744073709551615", "18446744073709551616", "+0", "1e3"})
    w.write("relay_env", Builder{}.u8(2).text(v).out);

  Key32 box = mailbox::box_key(mailbox::queue_secret("correct horse battery staple"));
  Nonce n = to_array<12>(pattern(0x72, 12));
  w.write("mailbox_blob", Builder{}.u8(0).bytes(mailbox::seal_message(box, n, as_bytes("meet at noon"))).out);
  // Carries the nonce and the plain text unsealed, unlike the seed above.
  w.write("mailbox_blob", Builder{}.u8(1).bytes(n).text("meet at noon").out);
  // 11 bytes are one short of the 12-byte nonce.
  w.write("mailbox_blob", Builder{}.u8(0).bytes(pattern(4, 11)).out);

  relay_store::Queues queues;
  queues[token.bytes()].push_back(relay_store::StoredBlob{pattern(5, 20), kRelayNow});
  queues[token.bytes()].push_back(relay_store::StoredBlob{Bytes{}, kRelayNow + 1});
  // Encoded before the second queue is added, so this seed has one queue holding a normal and an
  // empty blob.
  w.write("relay_snapshot", relay_store::encode_snapshot(queues));
  queues[to_array<32>(pattern(0x73, 32))].push_back(relay_store::StoredBlob{pattern(6, 5), kRelayNow + 2});
  Bytes snapshot = relay_store::encode_snapshot(queues);
  w.write("relay_snapshot", snapshot);
  snapshot.resize(snapshot.size() - 3);  // a torn last record
  w.write("relay_snapshot", snapshot);
  w.write("relay_snapshot", relay_store::encode_snapshot({}));

  // Journal: header with the entry's fixed base, then real records; also torn, and as op streams.
  using relay_store::JournalRecord;
  const Bytes base = pattern(0x5A, 32);
  const relay_store::StoredBlob blob{pattern(7, 24), kRelayNow};
  Bytes records = relay_store::encode_journal_record(JournalRecord::Deposit, token, &blob);
  append(records, relay_store::encode_journal_record(JournalRecord::Deposit, token, &blob));
  // Takes one blob from a queue that has received two, so replay must leave the other.
  append(records, relay_store::encode_journal_record(JournalRecord::PartialPull, token, nullptr, 1));
  // Names a token that has no deposit in this journal.
  append(records,
         relay_store::encode_journal_record(JournalRecord::Pull, relay::Token(to_array<32>(pattern(0x73, 32)))));
  append(records, relay_store::encode_seen_record({relay::RequestId(to_array<32>(pattern(0x74, 32))), kRelayNow}));
  Bytes journal = relay_store::encode_journal_header(to_array<32>(base));
  append(journal, records);
  w.write("relay_journal", Builder{}.u8(0).bytes(journal).out);
  // Tears the final record, the seen one, and leaves those before it whole.
  journal.resize(journal.size() - 5);
  w.write("relay_journal", Builder{}.u8(0).bytes(journal).out);
  // The records alone, without the header.
  w.write("relay_journal", Builder{}.u8(1).bytes(records).out);
  // An op stream in place of encoded records. An 0x40 step has a selector, 64-bit time, 16-bit
  // length and data: "abc" and an empty blob under 1, "de" under 2. The later steps are shorter,
  // carrying a selector and at most a 16-bit number and a byte.
  w.write("relay_journal", Builder{}
                               .u8(2)
                               .u8(0x40)
                               .u8(1)
                               .u64(kRelayNow)
                               .u16(3)
                               .text("abc")
                               .u8(0x40)
                               .u8(1)
                               .u64(kRelayNow + 1)
                               .u16(0)
                               .u8(0x40)
                               .u8(2)
                               .u64(kRelayNow + 2)
                               .u16(2)
                               .text("de")
                               .u8(0xC0)
                               .u8(1)
                               .u16(1)
                               .u8(0x80)
                               .u8(2)
                               .u8(0x00)
                               .u8(3)
                               .u16(1)
                               .u8(0)
                               .out);
}

}  // namespace
}  // namespace quorlan::fuzz

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <corpus dir>\n");
    return 2;
  }
  // One writer must serve all the groups: a second would start its counters afresh and overwrite
  // seeds of any target both wrote to.
  quorlan::fuzz::SeedWriter w(argv[1]);
  quorlan::fuzz::handshake_seeds(w);
  quorlan::fuzz::chat_session_seeds(w);
  quorlan::fuzz::chat_record_seeds(w);
  quorlan::fuzz::relay_seeds(w);
  quorlan::fuzz::write_async_seeds(w);
  quorlan::fuzz::write_invite_seeds(w);
  return 0;
}
