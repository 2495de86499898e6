// Plaintext formats of the profile files: the contact list and one conversation history, with
// their all-or-nothing parsers; file-name and timestamp text helpers. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorlan/bytes.h"
#include "quorlan/identity.h"
#include "quorlan/secret.h"

namespace quorlan {

// Secret: every offline key of a contact derives from it. Wiped when dropped.
using PairwiseRoot = RoleKey<struct PairwiseRootRole>;

struct Contact {
  std::string name;
  PublicIdentity identity_key{};
  bool verified = false;
  std::optional<PairwiseRoot> pairwise_root;
  Contact copy() const { return {name, identity_key, verified, copy_secret(pairwise_root)}; }
  bool operator==(const Contact&) const = default;
};

// Ordered by the name's bytes (std::string compares as unsigned bytes via char_traits<char>
// only for ASCII, so an explicit byte comparator is used).
struct NameByteLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using ContactMap = std::map<std::string, Contact, NameByteLess>;

enum class Direction : std::uint8_t { Sent = 0, Received = 1 };

struct LogEntry {
  Direction direction = Direction::Sent;
  std::uint64_t timestamp_ms = 0;
  std::string text;
  bool operator==(const LogEntry&) const = default;
};

// Contacts plaintext: 0x01, then per contact: u16be n, name, key(32), verified, has_root, [root(32)].
Bytes serialize_contacts(const ContactMap& contacts);
std::optional<ContactMap> parse_contacts(ByteView plaintext);

// History plaintext: per entry: direction(1) timestamp(u64be) u32be m, text.
Bytes serialize_log(const std::vector<LogEntry>& entries);
std::optional<std::vector<LogEntry>> parse_log(ByteView plaintext);

// Every character that is not an ASCII letter or digit becomes one '_'.
std::string sanitize_name(std::string_view name);

// "YYYY-MM-DD HH:MM:SS UTC" from milliseconds since the epoch.
std::string format_utc(std::uint64_t timestamp_ms);

}  // namespace quorlan
