// The plaintext records of a live chat (text, file header, file chunk, file end), the saved name
// of a received file, and the chat message payload of a kind-4 frame (ratchet header || sealed
// record, associated data "quorlan/chat" || header). Pure; thread-safe apart from the ratchet
// passed in, which the caller must hold exclusively.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quorlan/bytes.h"
#include "quorlan/ratchet.h"

namespace quorlan {

namespace chat_record {
inline constexpr std::uint8_t kText = 0x00;
inline constexpr std::uint8_t kFileHeader = 0x01;
inline constexpr std::uint8_t kFileChunk = 0x02;
inline constexpr std::uint8_t kFileEnd = 0x03;
}  // namespace chat_record

inline constexpr std::size_t kFileChunkSize = 8192;
// The largest plaintext a chat message can carry in one frame (65536 - 40 - 16).
inline constexpr std::size_t kMaxChatPlaintext = 65480;

struct TextRecord {
  std::string text;  // decoded leniently
};
struct FileHeaderRecord {
  std::string name;  // decoded leniently, not yet sanitised
  std::uint64_t size = 0;
};
struct FileChunkRecord {
  ByteView data;  // points into the parsed plaintext
};
struct FileEndRecord {};
using ChatRecord = std::variant<TextRecord, FileHeaderRecord, FileChunkRecord, FileEndRecord>;

Bytes encode_text_record(std::string_view text);
Bytes encode_file_header(std::string_view name, std::uint64_t size);
Bytes encode_file_chunk(ByteView data);
Bytes encode_file_end();

// nullopt for what the receiver ignores: an empty plaintext, an unknown type, a short header.
std::optional<ChatRecord> parse_chat_record(ByteView plaintext);

// "recv-" + the name with every character other than an ASCII letter, digit, '-', '.' or '_'
// replaced by one '_' (a multi-byte character counts as one).
std::string received_file_name(std::string_view name);

// Encrypts one record with the ratchet (which must be able to send) into a kind-4 payload.
Bytes seal_chat_payload(SessionRatchet& ratchet, ByteView plaintext);

struct OpenedChat {
  enum class Status { Ignored, Undecryptable, Opened } status = Status::Ignored;
  Bytes plaintext;
};
// Ignored when the payload is shorter than a ratchet header.
OpenedChat open_chat_payload(SessionRatchet& ratchet, ByteView payload);

}  // namespace quorlan
