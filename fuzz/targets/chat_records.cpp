// Fuzz entry: the decrypted chat record parser and the saved-name rule for received files.
// Whatever parses re-encodes to the bytes it came from (text and names when they were valid
// UTF-8; a file header up to its size field, trailing bytes being ignored).
#include <variant>

#include "common/input.h"
#include "quorlan/chat_records.h"

using namespace quorlan;

namespace {

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void check_saved_name(const std::string& name) {
  std::string saved = received_file_name(name);
  FUZZ_CHECK(saved.starts_with("recv-"));
  for (char c : saved.substr(5)) {
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_');
  }
  FUZZ_CHECK(saved.size() - 5 == code_points(name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  auto rec = parse_chat_record(in);
  if (!rec) {
    FUZZ_CHECK(size == 0 || in[0] > chat_record::kFileEnd || in[0] == chat_record::kFileHeader);
    return 0;
  }
  FUZZ_CHECK(size > 0);
  ByteView body = in.subspan(1);
  if (auto* t = std::get_if<TextRecord>(&*rec)) {
    FUZZ_CHECK(in[0] == chat_record::kText && is_valid_utf8(as_bytes(t->text)));
    if (is_valid_utf8(body)) FUZZ_CHECK(encode_text_record(t->text) == Bytes(in.begin(), in.end()));
  } else if (auto* h = std::get_if<FileHeaderRecord>(&*rec)) {
    FUZZ_CHECK(in[0] == chat_record::kFileHeader && is_valid_utf8(as_bytes(h->name)));
    std::uint32_t k = get_u32be(body);
    if (is_valid_utf8(body.subspan(4, k))) {
      Bytes again = encode_file_header(h->name, h->size);
      FUZZ_CHECK(again.size() <= size && std::equal(again.begin(), again.end(), in.begin()));
    }
    check_saved_name(h->name);
  } else if (auto* c = std::get_if<FileChunkRecord>(&*rec)) {
    FUZZ_CHECK(in[0] == chat_record::kFileChunk);
    FUZZ_CHECK(encode_file_chunk(c->data) == Bytes(in.begin(), in.end()));
  } else {
    FUZZ_CHECK(in[0] == chat_record::kFileEnd);
  }
  return 0;
}
