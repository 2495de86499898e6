// SHA-256 from OpenSSL's libcrypto: sha256() and Sha256 of quorlan/crypto.h.
#include <openssl/evp.h>

#include "quorlan/crypto.h"

namespace quorlan {

// SHA-256 comes from OpenSSL, which uses the processor's SHA instructions where it has them (the
// relay hashes every request and every journal record); the digest is the same.
namespace {

const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);  // fetched once, kept for the process
  if (md == nullptr) fatal("SHA-256 is not available from OpenSSL");
  return md;
}

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

void digest_init(EVP_MD_CTX* ctx) {
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) fatal("SHA-256 init failed");
}

void digest_update(EVP_MD_CTX* ctx, ByteView data) {
  if (!data.empty() && EVP_DigestUpdate(ctx, data.data(), data.size()) != 1) fatal("SHA-256 update failed");
}

Digest digest_final(EVP_MD_CTX* ctx) {
  Digest d;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, d.data(), &n) != 1 || n != d.size()) fatal("SHA-256 final failed");
  return d;
}

}  // namespace

Digest sha256(ByteView data) {
  thread_local DigestContext c;
  digest_init(c.ctx);
  digest_update(c.ctx, data);
  return digest_final(c.ctx);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { digest_init(ctx_); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(ByteView piece) { digest_update(ctx_, piece); }

Digest Sha256::finish() { return digest_final(ctx_); }

}  // namespace quorlan
