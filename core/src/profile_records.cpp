// Contact list and history codecs.
//
// contacts  = 0x01 *contact
// contact   = u16be(n) name[n] identity_key[32] verified(0|1) has_root(0|1) [root[32] if has_root]
// history   = *entry
// entry     = direction(0|1) u64be(timestamp_ms) u32be(m) text[m]
// Names and texts are UTF-8. A parse succeeds only when it consumes the plaintext exactly.
#include "quorlan/profile_records.h"

#include <cstdio>
#include <cstring>

#include "quorlan/reader.h"

namespace quorlan {

bool NameByteLess::operator()(const std::string& a, const std::string& b) const {
  std::size_t n = std::min(a.size(), b.size());
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0;
  return a.size() < b.size();
}

Bytes serialize_contacts(const ContactMap& contacts) {
  // Sized up front: a reallocation would leave copies of the roots behind in freed memory.
  std::size_t size = 1;
  for (const auto& [name, c] : contacts) {
    if (name.size() <= 0xFFFF) size += 2 + name.size() + 32 + 2 + (c.pairwise_root ? 32 : 0);
  }
  Bytes out;
  out.reserve(size);
  out.push_back(0x01);
  for (const auto& [name, c] : contacts) {
    // A name the 2-byte length cannot carry would make the whole list unreadable: leave it out.
    if (name.size() > 0xFFFF) continue;
    put_u16be(out, static_cast<std::uint16_t>(name.size()));
    append(out, name);
    append(out, c.identity_key);
    out.push_back(c.verified ? 1 : 0);
    out.push_back(c.pairwise_root ? 1 : 0);
    if (c.pairwise_root) append(out, c.pairwise_root->view());
  }
  return out;
}

std::optional<ContactMap> parse_contacts(ByteView plaintext) {
  Reader r(plaintext);
  auto version = r.u8();
  if (!version || *version != 0x01) return std::nullopt;
  ContactMap map;
  while (!r.at_end()) {
    auto n = r.u16be();
    if (!n) return std::nullopt;
    auto name = r.bytes(*n);
    auto key = r.value<PublicIdentity>();
    auto verified = r.u8();
    if (!name || !key || !verified || !is_valid_utf8(*name) || *verified > 1) return std::nullopt;
    auto has_root = r.u8();
    if (!has_root || *has_root > 1) return std::nullopt;
    Contact c;
    c.name = to_string(*name);
    c.identity_key = *key;
    c.verified = *verified == 1;
    if (*has_root == 1) {
      auto root = r.bytes(32);
      if (!root) return std::nullopt;
      c.pairwise_root.emplace(*root);
    }
    map.insert_or_assign(c.name, std::move(c));
  }
  return map;
}

Bytes serialize_log(const std::vector<LogEntry>& entries) {
  // Sized up front: a reallocation would leave copies of the texts behind in freed memory.
  std::size_t size = 0;
  for (const auto& e : entries) size += 13 + e.text.size();
  Bytes out;
  out.reserve(size);
  for (const auto& e : entries) {
    out.push_back(static_cast<std::uint8_t>(e.direction));
    put_u64be(out, e.timestamp_ms);
    put_u32be(out, static_cast<std::uint32_t>(e.text.size()));
    append(out, e.text);
  }
  return out;
}

std::optional<std::vector<LogEntry>> parse_log(ByteView plaintext) {
  Reader r(plaintext);
  std::vector<LogEntry> entries;
  while (r.remaining() >= 13) {
    auto dir = r.u8();
    auto ts = r.u64be();
    auto m = r.u32be();
    if (*dir > 1) return std::nullopt;
    auto text = r.bytes(*m);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    entries.push_back({static_cast<Direction>(*dir), *ts, to_string(*text)});
  }
  if (!r.at_end()) return std::nullopt;
  return entries;
}

std::string sanitize_name(std::string_view name) {
  std::string out;
  ByteView b = as_bytes(name);
  for (std::size_t i = 0; i < b.size();) {
    std::uint8_t c = b[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('_');
    // One underscore per character: skip the continuation bytes of a multi-byte sequence.
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::size_t k = 1;
    while (k < len && i + k < b.size() && (b[i + k] & 0xC0) == 0x80) ++k;
    i += k;
  }
  return out;
}

std::string format_utc(std::uint64_t timestamp_ms) {
  std::int64_t secs = static_cast<std::int64_t>(timestamp_ms / 1000);
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Civil-from-days (proleptic Gregorian), valid for the whole u64 millisecond range.
  std::int64_t z = days + 719468;
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                static_cast<long long>(rem % 3600 / 60), static_cast<long long>(rem % 60));
  return buf;
}

}  // namespace quorlan
