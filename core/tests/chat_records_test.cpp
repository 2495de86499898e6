// Chat records, received file names and the chat message payload.
#include "quorlan/chat_records.h"

#include <gtest/gtest.h>

#include "quorlan/crypto.h"
#include "quorlan/framing.h"
#include "quorlan/labels.h"

namespace quorlan {
namespace {

TEST(ChatRecords, EncodeLayouts) {
  EXPECT_EQ(encode_text_record("hi"), (Bytes{0x00, 'h', 'i'}));
  // The header is the type byte, the name length as four big-endian bytes, the name, then the size
  // as eight. 20000 is 0x4E20, hence the last two bytes.
  EXPECT_EQ(encode_file_header("a.b", 20000), (Bytes{0x01, 0, 0, 0, 3, 'a', '.', 'b', 0, 0, 0, 0, 0, 0, 0x4E, 0x20}));
  EXPECT_EQ(encode_file_chunk(Bytes{9, 8}), (Bytes{0x02, 9, 8}));
  EXPECT_EQ(encode_file_end(), (Bytes{0x03}));
}

TEST(ChatRecords, ParseAcceptsWhatTheReceiverUses) {
  // 0xFF can't occur in UTF-8. The record is still accepted, with U+FFFD in place of that byte.
  auto text = parse_chat_record(Bytes{0x00, 'o', 0xFF, 'k'});
  ASSERT_TRUE(text && std::holds_alternative<TextRecord>(*text));
  EXPECT_EQ(std::get<TextRecord>(*text).text, "o\xEF\xBF\xBDk");

  Bytes header = encode_file_header("n.txt", 7);
  header.push_back(0xAA);  // trailing bytes after the size are ignored
  auto h = parse_chat_record(header);
  ASSERT_TRUE(h && std::holds_alternative<FileHeaderRecord>(*h));
  EXPECT_EQ(std::get<FileHeaderRecord>(*h).name, "n.txt");
  EXPECT_EQ(std::get<FileHeaderRecord>(*h).size, 7u);

  // The type byte alone is a valid chunk that carries no data, not a malformed record.
  auto chunk = parse_chat_record(Bytes{0x02});
  ASSERT_TRUE(chunk && std::holds_alternative<FileChunkRecord>(*chunk));
  EXPECT_TRUE(std::get<FileChunkRecord>(*chunk).data.empty());
  auto end = parse_chat_record(Bytes{0x03, 1, 2});
  EXPECT_TRUE(end && std::holds_alternative<FileEndRecord>(*end));
}

TEST(ChatRecords, ParseIgnoresMalformed) {
  Bytes header = encode_file_header("name", 1);
  // Without its last byte the size field has only seven of its eight bytes.
  Bytes short_header(header.begin(), header.end() - 1);
  // The name length claims 0xFFFFFFFF bytes where nine follow. The length has to be checked
  // against what is left, since adding it to an offset in 32 bits would wrap around.
  Bytes huge_k{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 'x', 0, 0, 0, 0, 0, 0, 0, 0};
  for (const Bytes& b : {Bytes{}, Bytes{0x04}, Bytes{0xFF, 1}, Bytes{0x01, 0, 0, 0}, short_header, huge_k}) {
    EXPECT_FALSE(parse_chat_record(b).has_value()) << to_hex(b);
  }
}

TEST(ChatRecords, ReceivedFileNames) {
  struct Case {
    std::string_view in, out;
  };
  // Path separators become underscores while dots stay, so the result is a single path component.
  // Replacement goes by character, not by byte: the two bytes of the accented letter and the four
  // of the emoji each give one underscore.
  for (Case c : {Case{"report.pdf", "recv-report.pdf"}, Case{"../../evil.txt", "recv-.._.._evil.txt"},
                 Case{"a b\\c", "recv-a_b_c"}, Case{"caf\xC3\xA9-1_x", "recv-caf_-1_x"},
                 Case{"\xF0\x9F\x93\x8C", "recv-_"}, Case{"", "recv-"}, Case{"/etc/passwd", "recv-_etc_passwd"}}) {
    EXPECT_EQ(received_file_name(c.in), c.out) << c.in;
  }
}

struct Peers {
  SessionRatchet a, b;
};
// Both ends start from the same random secret. The initiator needs the responder's public key, so
// it is set up first, before the key pair is moved into the responder.
Peers peers() {
  Key32 ss(random_array<32>());
  X25519KeyPair rp = x25519_key_pair_from(random_array<32>());
  Peers p;
  p.a = ratchet_init_initiator(ss, rp.public_key);
  p.b = ratchet_init_responder(ss, std::move(rp));
  return p;
}

TEST(ChatPayload, LayoutAndAssociatedData) {
  Peers p = peers();
  Bytes payload = seal_chat_payload(p.a, {});
  // 40 bytes of header, no ciphertext and a 16-byte tag make 56.
  ASSERT_EQ(payload.size(), 56u);  // header, empty plaintext, tag
  RatchetHeader h = *parse_ratchet_header(ByteView(payload).first(40));
  EXPECT_EQ(h.dh, p.a.dh_self.public_key);
  EXPECT_EQ(h.n, 0u);

  // The associated data is "quorlan/chat" || header: a bare ratchet decrypt with it opens.
  SessionRatchet copy = p.b.copy();
  // Decryption advances a ratchet, so this check spends a copy and leaves p.b able to open the
  // same payload below.
  EXPECT_TRUE(ratchet_decrypt(copy, h, as_bytes(labels::kChat), ByteView(payload).subspan(40)).has_value());

  auto opened = open_chat_payload(p.b, payload);
  EXPECT_EQ(opened.status, OpenedChat::Status::Opened);
  EXPECT_TRUE(opened.plaintext.empty());
}

TEST(ChatPayload, ShortIgnoredTamperedUndecryptable) {
  Peers p = peers();
  Bytes payload = seal_chat_payload(p.a, encode_text_record("hello"));
  // 39 bytes can't hold the 40-byte header, so the payload is ignored rather than reported as
  // undecryptable.
  EXPECT_EQ(open_chat_payload(p.b, ByteView(payload).first(39)).status, OpenedChat::Status::Ignored);
  // The record "hello" is 6 bytes, so the payload is 40 + 6 + 16 = 62. Index 0 lies in the ratchet
  // key, 33 and 39 in the rest of the header, 45 is the last ciphertext byte and 61 the last of
  // the tag.
  for (std::size_t i : {std::size_t{0}, std::size_t{33}, std::size_t{39}, std::size_t{45}, payload.size() - 1}) {
    Bytes bad = payload;
    bad[i] ^= 0x80;
    EXPECT_EQ(open_chat_payload(p.b, bad).status, OpenedChat::Status::Undecryptable) << i;
  }
  // The untouched payload still opens, which shows that the failed attempts didn't use up its key
  // or move the ratchet.
  auto ok = open_chat_payload(p.b, payload);
  ASSERT_EQ(ok.status, OpenedChat::Status::Opened);
  EXPECT_EQ(ok.plaintext, encode_text_record("hello"));
}

TEST(ChatPayload, LargestPlaintextFillsOneFrame) {
  Peers p = peers();
  // The equality means that one more plaintext byte would no longer fit in a frame.
  Bytes payload = seal_chat_payload(p.a, Bytes(kMaxChatPlaintext, 'x'));
  EXPECT_EQ(payload.size(), MAX_FRAME_PAYLOAD);
}

}  // namespace
}  // namespace quorlan
