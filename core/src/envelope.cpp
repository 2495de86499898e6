// Asynchronous chains and envelopes.
//
// Chain message:      0x01 ‖ n(u64be) ‖ AEAD(enc key, message nonce, ad = 0x01 ‖ n, plaintext)
// Envelope plaintext: L(u32be) ‖ flag(1) ‖ [prekey header(1136) if flag = 1] ‖ chain message ‖
//                     zero padding so that 4 + L + p is the next multiple of 256
// Envelope:           n(u64be) ‖ AEAD(envelope key, env nonce, ad = n(8), padded plaintext)
//
// Key schedule from a chain key ck: mk = mac(ck, "async/msg"), next ck = mac(ck, "async/chain"),
// enc key = mac(mk, "async/enc"), message nonce = nonce(mk, "async/nonce"); the prekey mix-in is
// ck = mac(ck, "async/pcs-mixin" ‖ id ‖ ss_x ‖ ss_k).
#include "quorlan/envelope.h"

#include <cstring>
#include <vector>

#include "quorlan/crypto.h"
#include "quorlan/labels.h"

namespace quorlan {
namespace {

// Encrypts messages for asynchronous delivery with a one-way key chain inside a padded outer
// envelope. Sealing optionally mixes prekey secrets into the chain, encrypts with the next message
// key, pads, and encrypts again under the fixed envelope key; opening reverses this and commits
// chain changes only once the inner message authenticates. Both ends must make the same chain
// steps and mix-ins, as each key depends on the previous one. The counter serves as message
// number, envelope number and nonce input, so it must not repeat.
Key32 message_key(const Key32& ck) { return labelled_key(ck.view(), labels::kAsyncMsg); }
Key32 next_chain_key(const Key32& ck) { return labelled_key(ck.view(), labels::kAsyncChain); }

// Both shared secrets and the prekey id feed the new chain key, so it cannot be computed from the
// old chain key alone.
Key32 pcs_mixin(const Key32& ck, const PrekeyId& id, const Key32& ss_x, const Key32& ss_k) {
  return labelled_key(ck.view(), labels::kAsyncPcsMixin, {id, ss_x.view(), ss_k.view()});
}

// These 9 bytes are sent in front of the ciphertext and also authenticated as associated data, so
// a changed number makes decryption fail.
ByteArray<9> chain_header(std::uint64_t n) {
  ByteArray<9> h{};
  h[0] = 0x01;
  ByteArray<8> nb = u64be(n);
  std::memcpy(h.data() + 1, nb.data(), 8);
  return h;
}

std::optional<Bytes> decrypt_with(const Key32& mk, std::uint64_t n, ByteView body) {
  Key32 key = labelled_key(mk.view(), labels::kAsyncEnc);
  Nonce nonce = labelled_nonce(mk.view(), labels::kAsyncNonce);
  return aead_decrypt(key.view(), nonce, chain_header(n), body);
}

// The envelope key stays the same from message to message, so the nonce is unique only as long as
// n is.
Nonce envelope_nonce(const Key32& envelope_key, ByteView n8) {
  return labelled_nonce(envelope_key.view(), labels::kEnvNonce, {n8});
}

// Flag, optional prekey header, chain header, text and tag. With an empty text that is 1 + 9 + 16
// = 26 bytes, or 1162 with the 1136-byte prekey header.
std::size_t inner_size(std::size_t plaintext_size, bool with_prekey) {
  return 1 + (with_prekey ? kPrekeyHeaderSize : 0) + kChainMessageHeaderSize + plaintext_size + kTagSize;
}

// Counts the 4-byte length field itself, so pass the inner size without it. An inner size of 26
// gives 30 and rounds up to 256; 252 gives exactly 256 and stays there; 253 needs 512.
std::size_t padded_size(std::size_t inner) {
  std::size_t framed = 4 + inner;
  return (framed + kEnvelopePadding - 1) / kEnvelopePadding * kEnvelopePadding;
}

}  // namespace

std::string_view async_error_name(AsyncError e) {
  switch (e) {
    case AsyncError::MalformedMessage: return "MalformedMessage";
    case AsyncError::MessageKeyUnavailable: return "MessageKeyUnavailable";
    case AsyncError::TooFarAhead: return "TooFarAhead";
    case AsyncError::DecryptFailed: return "DecryptFailed";
    case AsyncError::BadEnvelope: return "BadEnvelope";
    case AsyncError::PrekeyNotFound: return "PrekeyNotFound";
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return "BadEnvelope";
}

// An empty text without a prekey gives 8 + 256 + 16 = 280 bytes, and the size then grows only in
// steps of the padding.
std::size_t envelope_size(std::size_t plaintext_size, bool with_prekey) {
  return 8 + padded_size(inner_size(plaintext_size, with_prekey)) + kTagSize;
}

std::size_t max_envelope_plaintext(bool with_prekey) {
  // The padded plaintext must stay at or below kEnvelopeMaxSize - 8 - 16, i.e. 65280 (255 × 256).
  const std::size_t padded_limit = (kEnvelopeMaxSize - 8 - kTagSize) / kEnvelopePadding * kEnvelopePadding;
  // Without a prekey this is 65280 - 4 - 26 = 65250 bytes, and with one 65280 - 4 - 1162 = 64114.
  return padded_limit - 4 - inner_size(0, with_prekey);
}

// Each direction is keyed by its sender's public key. The peer calls this with own and contact
// swapped, so one end's sending side matches the other's receiving side.
ChannelSides init_sides(ByteView root, OwnKey own, ContactKey contact) {
  ChannelSides s;
  s.sending.envelope_key = labelled_key(root, labels::kMbxEnv, {own.key});
  s.sending.chain.chain_key = labelled_key(root, labels::kAsyncChainInit, {own.key});
  s.receiving.envelope_key = labelled_key(root, labels::kMbxEnv, {contact.key});
  s.receiving.chain.chain_key = labelled_key(root, labels::kAsyncChainInit, {contact.key});
  return s;
}

// Replaces the chain key and sets a reserved counter value as the closed mark. seal_envelope_from
// checks that mark, but chain_encrypt does not, so do not call it directly on a closed side.
void close_sending(SendingSide& side) {
  side.chain.chain_key = Key32();
  side.chain.counter = kClosedChainCounter;
}

bool sending_closed(const SendingSide& side) { return side.chain.counter == kClosedChainCounter; }

ByteArray<32> mailbox_location(ByteView root, const PublicIdentity& sender_key, HourSlot hour) {
  ByteArray<8> h = u64be(hour);
  return labelled_mac(root, labels::kMbxLoc, {sender_key, h});
}

// Uses one message key and moves the chain on by one step. The old chain key is overwritten, and
// this function hands back no key to recompute it.
Bytes chain_encrypt(AsyncChain& chain, ByteView plaintext) {
  Key32 mk = message_key(chain.chain_key);
  Key32 next = next_chain_key(chain.chain_key);
  Key32 key = labelled_key(mk.view(), labels::kAsyncEnc);
  Nonce nonce = labelled_nonce(mk.view(), labels::kAsyncNonce);
  const std::uint64_t n = chain.counter;
  ByteArray<9> header = chain_header(n);
  Bytes out(header.begin(), header.end());
  append(out, aead_encrypt(key.view(), nonce, header, plaintext));
  chain.chain_key = std::move(next);
  chain.counter = n + 1;
  return out;
}

// Numbers below the counter are served from skipped, and later ones advance the chain. An error
// leaves both chain and skipped as they were.
AsyncResult<SecretBytes> chain_decrypt(AsyncChain& chain, AsyncSkippedKeys& skipped, ByteView message) {
  if (message.size() < kChainMessageHeaderSize || message[0] != 0x01) {
    return std::unexpected(AsyncError::MalformedMessage);
  }
  const std::uint64_t n = get_u64be(message.subspan(1, 8));
  ByteView body = message.subspan(kChainMessageHeaderSize);

  if (n < chain.counter) {
    auto it = skipped.find(n);
    if (it == skipped.end()) return std::unexpected(AsyncError::MessageKeyUnavailable);
    auto pt = decrypt_with(it->second, n, body);
    if (!pt) return std::unexpected(AsyncError::DecryptFailed);
    // The key is removed only after it has worked, so a forged message cannot use it up. A second
    // copy of the genuine message then gets MessageKeyUnavailable.
    skipped.erase(it);
    return SecretBytes::take(*pt);
  }
  // n is not below the counter here, so the subtraction cannot wrap. The limit also bounds the
  // reserve and the loop below, because n comes from the message.
  if (n - chain.counter > kMaxAsyncSkip) return std::unexpected(AsyncError::TooFarAhead);

  // Walk a working copy up to n; nothing is committed unless message n authenticates.
  Key32 ck = chain.chain_key.copy();
  std::vector<std::pair<std::uint64_t, Key32>> passed;
  passed.reserve(static_cast<std::size_t>(n - chain.counter));
  for (std::uint64_t i = chain.counter; i < n; ++i) {
    passed.emplace_back(i, message_key(ck));
    ck = next_chain_key(ck);
  }
  Key32 mk = message_key(ck);
  auto pt = decrypt_with(mk, n, body);
  if (!pt) return std::unexpected(AsyncError::DecryptFailed);
  // With counter 5 and n = 8, the keys for 5, 6 and 7 are stored for late arrivals and the counter
  // becomes 9.
  for (auto& [i, k] : passed) skipped.insert_or_assign(i, std::move(k));
  chain.chain_key = next_chain_key(ck);
  chain.counter = n + 1;
  return SecretBytes::take(*pt);
}

// e32 and m32 are the encapsulation randomness and are used only with a bundle; they must be fresh
// for each call. The closed and size checks come first, so a refused plaintext leaves the chain
// unchanged.
Result<SealedEnvelope> seal_envelope_from(SendingSide& side, ByteView plaintext, const PrekeyBundle* bundle,
                                          ByteView e32, ByteView m32) {
  if (sending_closed(side)) return fail("the sending chain is closed");
  const bool with_prekey = bundle != nullptr;
  if (plaintext.size() > max_envelope_plaintext(with_prekey)) {
    return fail("a plaintext of " + std::to_string(plaintext.size()) + " bytes does not fit one envelope (at most " +
                std::to_string(max_envelope_plaintext(with_prekey)) + " bytes)");
  }
  Bytes padded;
  // Reserves the final padded size, so the buffer need not move while it fills and leave plaintext
  // in memory that the wipe below would miss.
  padded.reserve(padded_size(inner_size(plaintext.size(), with_prekey)));
  put_u32be(padded, 0);  // L, filled in below
  if (with_prekey) {
    PrekeyEncapsulation e = encapsulate_to_bundle_from(*bundle, e32, m32);
    // Must happen before chain_encrypt, because open_envelope mixes the same secrets in before it
    // derives the message key.
    side.chain.chain_key = pcs_mixin(side.chain.chain_key, e.header.prekey_id, e.ss_x, e.ss_k);
    padded.push_back(0x01);
    put_prekey_header(padded, e.header);
  } else {
    padded.push_back(0x00);
  }
  // Read before chain_encrypt raises the counter, so the envelope carries the same number as the
  // chain message inside it.
  const std::uint64_t n = side.chain.counter;
  append(padded, chain_encrypt(side.chain, plaintext));
  const auto L = static_cast<std::uint32_t>(padded.size() - 4);
  ByteArray<8> len8 = u64be(L);
  // L fits in 32 bits, so its big-endian form is the last four of the eight bytes.
  std::memcpy(padded.data(), len8.data() + 4, 4);
  // padded_size adds the length field again: a 100-byte text without a prekey has L = 126, which
  // gives 130 and then 256.
  padded.resize(padded_size(L), 0);

  ByteArray<8> n8 = u64be(n);
  SealedEnvelope out;
  out.number = n;
  out.bytes.assign(n8.begin(), n8.end());
  append(out.bytes, aead_encrypt(side.envelope_key.view(), envelope_nonce(side.envelope_key, n8), n8, padded));
  secure_wipe(padded.data(), padded.size());
  return out;
}

Result<SealedEnvelope> seal_envelope(SendingSide& side, ByteView plaintext, const PrekeyBundle* bundle) {
  SecretArray<32> e, m;
  if (bundle != nullptr) {
    random_fill(e.span());
    random_fill(m.span());
  }
  return seal_envelope_from(side, plaintext, bundle, e.view(), m.view());
}

// Peels the outer layer, then passes the inner message to chain_decrypt. consumed may be null, and
// is written only when a prekey envelope opens successfully.
AsyncResult<SecretBytes> open_envelope(ReceivingSide& side, ByteView envelope,
                                       std::optional<ConsumedPrekey>* consumed) {
  if (envelope.size() < kEnvelopeMinSize || envelope.size() > kEnvelopeMaxSize) {
    return std::unexpected(AsyncError::BadEnvelope);
  }
  ByteView n8 = envelope.first(8);
  auto decrypted =
      aead_decrypt(side.envelope_key.view(), envelope_nonce(side.envelope_key, n8), n8, envelope.subspan(8));
  if (!decrypted) return std::unexpected(AsyncError::BadEnvelope);
  SecretBytes pt = SecretBytes::take(*decrypted);
  ByteView p = pt.view();
  if (p.size() < 4) return std::unexpected(AsyncError::BadEnvelope);
  // Held in 64 bits so that 4 + L cannot wrap for a large length.
  const std::uint64_t L = get_u32be(p);
  // Rejecting L = 0 also guarantees that inner[0] exists.
  if (L == 0 || 4 + L > p.size()) return std::unexpected(AsyncError::BadEnvelope);
  ByteView inner = p.subspan(4, static_cast<std::size_t>(L));

  const std::uint8_t flag = inner[0];
  if (flag == 0x00) return chain_decrypt(side.chain, side.skipped_keys, inner.subspan(1));
  if (flag != 0x01) return std::unexpected(AsyncError::BadEnvelope);

  if (inner.size() < 1 + kPrekeyHeaderSize) return std::unexpected(AsyncError::BadEnvelope);
  auto header = parse_prekey_header(inner.subspan(1, kPrekeyHeaderSize));
  if (!header) return std::unexpected(AsyncError::BadEnvelope);
  auto secrets = decapsulate_prekey(side.prekeys, *header);
  if (!secrets) return std::unexpected(AsyncError::PrekeyNotFound);

  // The mix-in changes the chain key before anything has authenticated under it, so the attempt
  // runs on copies. If decryption fails, the real chain, the skipped keys and the prekey all
  // remain.
  AsyncChain work;
  work.chain_key = pcs_mixin(side.chain.chain_key, header->prekey_id, secrets->ss_x, secrets->ss_k);
  work.counter = side.chain.counter;
  AsyncSkippedKeys work_skipped = copy_secrets(side.skipped_keys);
  auto result = chain_decrypt(work, work_skipped, inner.subspan(1 + kPrekeyHeaderSize));
  if (!result) return result;
  side.chain = std::move(work);
  side.skipped_keys = std::move(work_skipped);
  // The expiry has to be read before consume_prekey is called, since it is looked up in the same
  // store.
  if (consumed != nullptr) {
    *consumed = ConsumedPrekey{header->prekey_id, side.prekeys.find(header->prekey_id)->expires_at};
  }
  consume_prekey(side.prekeys, header->prekey_id);
  return result;
}

}  // namespace quorlan
