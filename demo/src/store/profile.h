// The profile store: file names, the per-process device key, the identity, the contact list with
// trust-on-first-use pinning, and conversation histories. Every operation reads the whole file,
// works in memory and writes it back atomically; only the device key is cached (thread-safe).
#pragma once

#include <string>
#include <vector>

#include "quorlan/identity.h"
#include "quorlan/profile_records.h"
#include "quorlan/secret.h"

namespace quorlan::profile {

// QUORLAN_PROFILE when set to valid UTF-8 (empty included), otherwise "default".
std::string profile_name();
// "quorlan-{profile}-{kind}.bin"
std::string profile_file_path(std::string_view kind);
// "quorlan-{profile}-history-{sanitised contact}.bin"
std::string history_file_path(std::string_view contact);

// Loaded or created on first use, then kept for the life of the process.
const Key32& device_key();

// Opens a sealed profile file. A file that exists but does not open is kept aside (renamed
// with an ".unreadable-<seconds>" suffix) so that the next save cannot destroy it.
std::optional<SecretBytes> open_profile_file(const std::string& path, std::string_view context);
// Seals and atomically replaces a profile file; failures are ignored (returns false).
bool seal_profile_file(const std::string& path, std::string_view context, ByteView plaintext);

Identity load_or_create_identity();

ContactMap load_contacts();
void save_contacts(const ContactMap& contacts);
// Trust on first use; prints its outcome on standard output.
void pin_contact(const std::string& name, const PublicIdentity& key, const PairwiseRoot& root);

struct MessageLog {
  std::string path;
  std::vector<LogEntry> entries;
};
MessageLog load_log(std::string_view contact);
void append_to_log(MessageLog& log, Direction direction, std::string_view text);

std::uint64_t now_ms();

}  // namespace quorlan::profile
