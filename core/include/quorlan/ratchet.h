// SessionRatchet: the double ratchet of a live chat (X25519 ratchet keys, HKDF root chain, HMAC
// symmetric chains, a bounded store of skipped message keys). Pure; a state is a value and is
// not synchronised — the chat holds it behind one lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "quorlan/bytes.h"
#include "quorlan/hybrid.h"
#include "quorlan/secret.h"

namespace quorlan {

// The most message keys one receive may derive ahead of a receiving chain's position.
inline constexpr std::uint32_t MAX_SKIP = 256;
// The most skipped keys kept in total; the oldest are dropped first.
inline constexpr std::size_t kMaxSkippedKeys = 2000;
inline constexpr std::size_t kRatchetHeaderSize = 40;

using ChainKey = RoleKey<struct ChainKeyRole>;
using MessageKey = RoleKey<struct MessageKeyRole>;
using RootKey = RoleKey<struct RootKeyRole>;

struct X25519KeyPair {
  X25519Secret secret;  // clamped scalar
  X25519Public public_key{};
  X25519KeyPair copy() const { return {secret.copy(), public_key}; }
};
// The key pair of a 32-byte scalar (clamped here).
X25519KeyPair x25519_key_pair_from(ByteView x32);

// header = dh(32) || u32be pn || u32be n
struct RatchetHeader {
  X25519Public dh{};
  std::uint32_t pn = 0;
  std::uint32_t n = 0;
  bool operator==(const RatchetHeader&) const = default;
};
ByteArray<kRatchetHeaderSize> encode_ratchet_header(const RatchetHeader& h);
// nullopt unless exactly 40 bytes.
std::optional<RatchetHeader> parse_ratchet_header(ByteView b);

struct SkippedId {
  X25519Public dh{};
  std::uint32_t n = 0;
  auto operator<=>(const SkippedId&) const = default;
};

// Skipped message keys, with insertion order so the oldest can be dropped at the bound.
struct SkippedKeys {
  struct Slot {
    MessageKey key;
    std::uint64_t seq = 0;
    Slot copy() const { return {key.copy(), seq}; }
  };
  std::map<SkippedId, Slot> by_id;
  std::map<std::uint64_t, SkippedId> by_age;
  std::uint64_t next_seq = 0;
  SkippedKeys copy() const { return {copy_secrets(by_id), by_age, next_seq}; }

  std::size_t size() const { return by_id.size(); }
  bool contains(const SkippedId& id) const { return by_id.contains(id); }
  // Inserts or replaces; drops the oldest entries beyond kMaxSkippedKeys.
  void put(const SkippedId& id, MessageKey key);
  void erase(const SkippedId& id);
};

struct SessionRatchet {
  X25519KeyPair dh_self;
  RootKey root_key;
  SkippedKeys skipped;
  std::uint32_t send_count = 0;
  std::uint32_t recv_count = 0;
  std::uint32_t prev_send_count = 0;
  std::optional<X25519Public> dh_remote;
  std::optional<ChainKey> send_chain;
  std::optional<ChainKey> recv_chain;
  // A second, independent state (for a decryption attempt, or to test what two copies do).
  SessionRatchet copy() const {
    return {dh_self.copy(), root_key.copy(),         skipped.copy(),         send_count, recv_count, prev_send_count,
            dh_remote,      copy_secret(send_chain), copy_secret(recv_chain)};
  }
};

struct RatchetMessage {
  RatchetHeader header;
  Bytes ciphertext;  // ciphertext || 16-byte tag
};

// Initiator: able to send at once. `x32` is the scalar of its first ratchet key pair.
SessionRatchet ratchet_init_initiator_from(const Key32& ss, const X25519Public& peer_pub, ByteView x32);
SessionRatchet ratchet_init_initiator(const Key32& ss, const X25519Public& peer_pub);
// Responder: can send only after its first successful receive.
SessionRatchet ratchet_init_responder(const Key32& ss, X25519KeyPair own_pair);

bool ratchet_can_send(const SessionRatchet& state);

// Stops the process when there is no sending chain (check ratchet_can_send first).
RatchetMessage ratchet_encrypt(SessionRatchet& state, ByteView ad_prefix, ByteView plaintext);

// Decrypts one message. The state changes only when the message authenticates; a failure
// (skip beyond MAX_SKIP, no receiving chain, bad tag) leaves it exactly as it was.
// `next_dh32` is the scalar of the fresh key pair used if the message starts a DH ratchet step
// (an empty view draws it from the OS random source).
std::optional<Bytes> ratchet_decrypt_from(SessionRatchet& state, const RatchetHeader& header, ByteView ad_prefix,
                                          ByteView ciphertext, ByteView next_dh32);
std::optional<Bytes> ratchet_decrypt(SessionRatchet& state, const RatchetHeader& header, ByteView ad_prefix,
                                     ByteView ciphertext);

// Key schedule pieces, exposed for tests and benchmarks.
std::pair<RootKey, ChainKey> kdf_root(const RootKey& rk, const Key32& dh_out);
std::pair<ChainKey, MessageKey> kdf_chain(const ChainKey& ck);

}  // namespace quorlan
