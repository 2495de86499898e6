// Public values have types of their own and secrets do not copy by accident. Most of this is
// checked by the compiler: a call that swaps an identity key and an X25519 key, or passes plain
// bytes where a key is expected, must not compile.
#include <gtest/gtest.h>

#include <map>
#include <type_traits>

#include "quorlan/envelope.h"
#include "quorlan/hybrid.h"
#include "quorlan/identity.h"
#include "quorlan/invite.h"
#include "quorlan/public_value.h"
#include "quorlan/ratchet.h"
#include "quorlan/secret.h"

namespace quorlan {
namespace {

// One kind of public value never stands in for another, nor do bytes for any of them; making one
// from bytes is explicit.
static_assert(!std::is_constructible_v<PublicIdentity, X25519Public>);
static_assert(!std::is_constructible_v<X25519Public, PublicIdentity>);
static_assert(!std::is_constructible_v<PublicIdentity, ByteView>);
static_assert(!std::is_convertible_v<ByteArray<32>, PublicIdentity>);
static_assert(!std::is_convertible_v<ByteArray<32>, X25519Public>);
static_assert(std::is_constructible_v<PublicIdentity, ByteArray<32>>);
static_assert(!std::is_assignable_v<PublicIdentity&, X25519Public>);

// Swapping an identity key and an X25519 key in a call does not compile, either way round.
static_assert(std::is_invocable_v<decltype(&x25519), const X25519Secret&, const X25519Public&>);
static_assert(!std::is_invocable_v<decltype(&x25519), const X25519Secret&, const PublicIdentity&>);
static_assert(!std::is_invocable_v<decltype(&x25519), const X25519Secret&, ByteView>);
static_assert(std::is_invocable_v<decltype(&verify_signature), const PublicIdentity&, ByteView, ByteView>);
static_assert(!std::is_invocable_v<decltype(&verify_signature), const X25519Public&, ByteView, ByteView>);
static_assert(!std::is_invocable_v<decltype(&verify_signature), ByteView, ByteView, ByteView>);
static_assert(std::is_invocable_v<decltype(&invite_signed_message), const PublicIdentity&, const X25519Public&,
                                  const MlKemPublic&>);
static_assert(!std::is_invocable_v<decltype(&invite_signed_message), const X25519Public&, const PublicIdentity&,
                                   const MlKemPublic&>);
static_assert(!std::is_invocable_v<decltype(&ratchet_init_initiator), const Key32&, const PublicIdentity&>);
static_assert(!std::is_invocable_v<decltype(&identity_code), const X25519Public&, const X25519Public&>);
static_assert(!std::is_invocable_v<decltype(&hybrid_encapsulate), const MlKemPublic&>);
// The roles of a contact pair take identity keys only.
static_assert(std::is_constructible_v<OwnKey, PublicIdentity>);
static_assert(!std::is_constructible_v<OwnKey, X25519Public>);
static_assert(!std::is_constructible_v<ContactKey, ByteView>);

// Secrets move; a copy is asked for by name.
static_assert(!std::is_copy_constructible_v<Key32>);
static_assert(!std::is_copy_assignable_v<Key32>);
static_assert(std::is_nothrow_move_constructible_v<Key32>);
static_assert(!std::is_copy_constructible_v<RootKey>);
static_assert(!std::is_copy_constructible_v<SecretArray<kMlKemSecretSize>>);
static_assert(requires(const Key32& k) {
  { k.copy() } -> std::same_as<Key32>;
});
static_assert(requires(const ChainKey& k) {
  { k.copy() } -> std::same_as<ChainKey>;
});
// ... and so do the values that hold them.
static_assert(!std::is_copy_constructible_v<HybridSecretKey>);
static_assert(!std::is_copy_constructible_v<SessionRatchet>);
static_assert(!std::is_copy_constructible_v<ReceivingSide>);
static_assert(!std::is_copy_constructible_v<Invite>);
static_assert(!std::is_copy_constructible_v<std::optional<PairwiseRoot>>);

TEST(PublicValue, ComesFromExactlyItsSizeAndReadsBackTheSameBytes) {
  Bytes b(32);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  auto k = PublicIdentity::from(b);
  ASSERT_TRUE(k);
  EXPECT_EQ(Bytes(k->begin(), k->end()), b);
  EXPECT_EQ(to_hex(*k), to_hex(b));
  for (std::size_t n : {0, 31, 33}) EXPECT_FALSE(PublicIdentity::from(Bytes(n, 1))) << n;
  EXPECT_FALSE(MlKemPublic::from(Bytes(32, 1)));
  EXPECT_EQ(PublicIdentity{}, PublicIdentity(ByteArray<32>{}));
}

TEST(PublicValue, OrdersByBytesAsAMapKey) {
  auto key = [](std::uint8_t first, std::uint8_t last) {
    ByteArray<32> a{};
    a[0] = first;
    a[31] = last;
    return PublicIdentity(a);
  };
  std::map<PublicIdentity, int> m{{key(2, 0), 3}, {key(1, 9), 2}, {key(1, 0), 1}};
  std::vector<int> order;
  for (const auto& [k, v] : m) order.push_back(v);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_LT(key(0, 0xFF), key(0xFF, 0));
}

TEST(SecretArray, CopyIsIndependentAndAMoveWipesItsSource) {
  Key32 a(Bytes(32, 0x5A));
  Key32 b = a.copy();
  EXPECT_EQ(a, b);
  b[0] ^= 1;
  EXPECT_EQ(a[0], 0x5A);
  Key32 c = std::move(a);
  EXPECT_EQ(c[0], 0x5A);
  EXPECT_EQ(a, Key32());  // NOLINT(bugprone-use-after-move): the source is wiped
  std::optional<ChainKey> none;
  EXPECT_FALSE(copy_secret(none));
  std::map<int, Key32> keys;
  keys.emplace(1, c.copy());
  EXPECT_EQ(copy_secrets(keys).at(1), c);
}

}  // namespace
}  // namespace quorlan
