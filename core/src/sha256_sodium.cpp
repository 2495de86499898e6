// SHA-256 from libsodium: sha256() and Sha256 of quorlan/crypto.h, for builds without OpenSSL.
// The digests are the same; libsodium's SHA-256 is portable C, without the processor's SHA
// instructions.
#include <sodium.h>

#include "quorlan/crypto.h"

// The header names OpenSSL's context type; in this build it is libsodium's state.
struct evp_md_ctx_st {
  crypto_hash_sha256_state state;
};

namespace quorlan {

Digest sha256(ByteView data) {
  Digest d;
  crypto_hash_sha256(d.data(), nonnull_data(data), data.size());
  return d;
}

Sha256::Sha256() : ctx_(new evp_md_ctx_st) { crypto_hash_sha256_init(&ctx_->state); }

Sha256::~Sha256() {
  sodium_memzero(ctx_, sizeof *ctx_);
  delete ctx_;
}

void Sha256::update(ByteView piece) { crypto_hash_sha256_update(&ctx_->state, nonnull_data(piece), piece.size()); }

Digest Sha256::finish() {
  Digest d;
  crypto_hash_sha256_final(&ctx_->state, d.data());
  return d;
}

}  // namespace quorlan
