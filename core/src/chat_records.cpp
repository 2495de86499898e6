// Chat records and the chat message payload.
//
// record      = 0x00 text
//             | 0x01 u32be k name[k] u64be size (trailing bytes ignored)
//             | 0x02 chunk bytes
//             | 0x03
// payload     = dh(32) u32be pn u32be n  ciphertext||tag      (kind-4 frame)
// ad          = "quorlan/chat" || first 40 payload bytes
#include "quorlan/chat_records.h"

#include "quorlan/labels.h"
#include "quorlan/reader.h"

namespace quorlan {

// Builds and reads tagged chat records, and carries plaintext through the session ratchet. On the
// way out, an encode function puts a type byte before the content, and seal_chat_payload encrypts
// the bytes it is given and puts the ratchet header in front. On the way in, open_chat_payload
// cuts the header off and decrypts, and parse_chat_record picks the record type from the first
// plaintext byte. The two layers do not call each other, so the caller joins them.
Bytes encode_text_record(std::string_view text) {
  Bytes out;
  out.reserve(1 + text.size());
  out.push_back(chat_record::kText);
  append(out, text);
  return out;
}

Bytes encode_file_header(std::string_view name, std::uint64_t size) {
  Bytes out;
  out.push_back(chat_record::kFileHeader);
  put_u32be(out, static_cast<std::uint32_t>(name.size()));
  append(out, name);
  put_u64be(out, size);
  return out;
}

Bytes encode_file_chunk(ByteView data) {
  Bytes out;
  out.reserve(1 + data.size());
  out.push_back(chat_record::kFileChunk);
  append(out, data);
  return out;
}

Bytes encode_file_end() { return Bytes{chat_record::kFileEnd}; }

// Gives nullopt for empty input, an unknown type byte or a file header that is cut short. A lone
// 0x00 byte still parses, as a text record with nothing after the tag.
std::optional<ChatRecord> parse_chat_record(ByteView plaintext) {
  Reader r(plaintext);
  auto type = r.u8();
  if (!type) return std::nullopt;
  switch (*type) {
    case chat_record::kText: return TextRecord{utf8_lossy(r.rest())};
    case chat_record::kFileHeader: {
      auto k = r.u32be();
      if (!k) return std::nullopt;
      auto name = r.bytes(*k);
      if (!name) return std::nullopt;
      auto size = r.u64be();
      if (!size) return std::nullopt;
      return FileHeaderRecord{utf8_lossy(*name), *size};
    }
    case chat_record::kFileChunk: return FileChunkRecord{r.rest()};
    case chat_record::kFileEnd: return FileEndRecord{};
    default: return std::nullopt;
  }
}

// Keeps ASCII letters, digits, '-', '.' and '_', and turns any other character into one '_', so
// "a/b é.txt" becomes "recv-a_b__.txt". The prefix keeps the result from being empty, "." or "..".
std::string received_file_name(std::string_view name) {
  std::string out = "recv-";
  for (std::size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (keep) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    // Skip the continuation bytes of a multi-byte character (the name is valid UTF-8 here).
    ++i;
    while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

Bytes seal_chat_payload(SessionRatchet& ratchet, ByteView plaintext) {
  RatchetMessage m = ratchet_encrypt(ratchet, as_bytes(labels::kChat), plaintext);
  auto h = encode_ratchet_header(m.header);
  Bytes payload;
  payload.reserve(h.size() + m.ciphertext.size());
  append(payload, h);
  append(payload, m.ciphertext);
  return payload;
}

OpenedChat open_chat_payload(SessionRatchet& ratchet, ByteView payload) {
  OpenedChat out;
  // The split below needs a full header; a shorter payload returns with the status that out was
  // constructed with, and the ratchet is not touched.
  if (payload.size() < kRatchetHeaderSize) return out;
  RatchetHeader h = *parse_ratchet_header(payload.first(kRatchetHeaderSize));
  auto pt = ratchet_decrypt(ratchet, h, as_bytes(labels::kChat), payload.subspan(kRatchetHeaderSize));
  if (!pt) {
    out.status = OpenedChat::Status::Undecryptable;
    return out;
  }
  out.status = OpenedChat::Status::Opened;
  out.plaintext = std::move(*pt);
  return out;
}

}  // namespace quorlan
