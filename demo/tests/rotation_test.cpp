// Identity rotation on real files: the announced identity is saved before any contact hears of
// it, a run cut short resumes with the same key, and offline channels follow the keys. Each test
// has its own temporary directory and Profile on a file system that can be told to fail.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/rotation.h"
#include "faulty_file_system.h"
#include "quorlan/channel_record.h"
#include "quorlan/crypto.h"
#include "store/channel_store.h"
#include "store/next_identity.h"
#include "store/profile.h"
#include "testing.h"

namespace quorlan {
namespace {

namespace fs = std::filesystem;
using Fault = testing_fs::FaultyFileSystem::Op;

Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

template <typename T>
T run(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

// An address on loopback where nothing listens: every relay request fails to connect.
std::string refusing_address() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

class Rotation : public fixtures::ProfileTest {
 protected:
  Rotation() : ProfileTest("quorlan-rotation", &platform::system_clock()) {}
  void SetUp() override {
    ProfileTest::SetUp();
    auto id = store::load_or_create_identity(p());
    ASSERT_TRUE(id);
    first_key_ = id->public_key;
  }
  PublicIdentity current_key() const { return store::load_or_create_identity(p())->public_key; }
  std::optional<PublicIdentity> announced_key() const {
    auto next = store::load_next_identity(p());
    EXPECT_TRUE(next);
    if (!next || !*next) return std::nullopt;
    return (*next)->public_key;
  }
  Result<app::RotationOutcome> rotate(const std::string& relay_addr = "127.0.0.1:9") const {
    net::RelayClient relay(relay_addr, net::RelaySettings{});
    return run(app::rotate_identity(p(), relay));
  }

  PublicIdentity first_key_{};
};

TEST_F(Rotation, AnnouncedIdentityIsSavedFirstAndTakenOnLast) {
  // Saving the announced identity fails: nothing else happens.
  disk_.fail_nth(Fault::Rename, 1, ENOSPC);
  auto r = rotate();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full().find("cannot save " + p().next_identity_path()), std::string::npos) << r.error().full();
  EXPECT_FALSE(fs::exists(p().next_identity_path()));
  EXPECT_EQ(current_key(), first_key_);

  // Replacing the identity file fails: the error is reported and the announced key is kept.
  disk_.fail_nth(Fault::Rename, 2, EIO);
  r = rotate();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full().find("cannot save " + p().identity_path()), std::string::npos) << r.error().full();
  EXPECT_EQ(current_key(), first_key_);
  auto announced = announced_key();
  ASSERT_TRUE(announced);
  struct stat st {};
  ASSERT_EQ(::stat(p().next_identity_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next run takes on that same key.
  disk_.clear();
  r = rotate();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(r->resumed);
  EXPECT_EQ(r->notified, 0u);
  EXPECT_EQ(r->new_fingerprint, fingerprint(*announced));
  EXPECT_EQ(current_key(), *announced);
  EXPECT_FALSE(fs::exists(p().next_identity_path()));

  // A later rotation is a new one with a new key.
  r = rotate();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->resumed);
  EXPECT_NE(current_key(), *announced);
}

TEST_F(Rotation, LeftoverOfAFinishedRotationIsNotAnnouncedAgain) {
  // A finished rotation whose announced-identity file stayed behind names the current identity.
  auto id = store::load_or_create_identity(p());
  ASSERT_TRUE(store::save_next_identity(p(), *id));
  auto r = rotate();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->resumed);
  EXPECT_NE(current_key(), first_key_);
  EXPECT_FALSE(fs::exists(p().next_identity_path()));
}

TEST_F(Rotation, FailedAnnouncementKeepsTheIdentityAndTheAnnouncedKey) {
  ContactMap contacts;
  const PublicIdentity peer = identity_from_seed(filled(32, 0x42)).public_key;
  contacts.emplace("peer", Contact{"peer", peer, true, PairwiseRoot(filled(32, 0x07))});
  ASSERT_TRUE(store::save_contacts(p(), contacts));
  const std::string relay = refusing_address();
  ASSERT_FALSE(rotate(relay));
  auto announced = announced_key();
  ASSERT_TRUE(announced);
  ASSERT_FALSE(rotate(relay));
  EXPECT_EQ(announced_key(), announced) << "a resumed run announces the same key";
  EXPECT_EQ(current_key(), first_key_);
}

// What each side keeps of a channel when one identity key changes.
TEST(CarryChannelOver, TheDirectionOfTheUnchangedKeyGoesOn) {
  const Bytes root = filled(32, 0x5C);
  const PublicIdentity own = identity_from_seed(filled(32, 0xA1)).public_key;
  const PublicIdentity own2 = identity_from_seed(filled(32, 0xA2)).public_key;
  const PublicIdentity contact = identity_from_seed(filled(32, 0xB1)).public_key;
  const PublicIdentity contact2 = identity_from_seed(filled(32, 0xB2)).public_key;
  const std::uint64_t now = 1'800'000'000;
  const Identity signer = identity_from_seed(filled(32, 0xA1));

  auto used = [&] {
    OfflineChannel c = fresh_channel(root, OwnKey(own), ContactKey(contact));
    c.sending.chain.counter = 7;
    c.sending.chain.chain_key = Key32(filled(32, 0x11));
    c.receiving.chain.counter = 5;
    c.receiving.chain.chain_key = Key32(filled(32, 0x22));
    c.outbox.push_back(OutboxEntry{filled(300, 1), 6, false});
    generate_prekeys(c.receiving.prekeys, signer, 2, now + kPrekeyLifetimeSeconds);
    generate_prekeys(c.receiving.prekeys, signer, 2, now + kPrekeyLifetimeSeconds - 3600);
    return c;
  };
  auto expiries = [](const OfflineChannel& c) {
    std::multiset<std::uint64_t> e;
    for (const auto& [id, s] : c.receiving.prekeys) e.insert(s.expires_at);
    return e;
  };
  const OfflineChannel before = used();
  const OfflineChannel fresh_own2 = fresh_channel(root, OwnKey(own2), ContactKey(contact));
  const OfflineChannel fresh_contact2 = fresh_channel(root, OwnKey(own), ContactKey(contact2));
  const std::uint64_t limit = now + store::kRotatedPrekeyGraceSeconds;

  // Own key changed: the own direction restarts under the new key; the contact's goes on.
  OfflineChannel a = store::carry_channel_over(used(), root, own, own2, contact, now);
  EXPECT_EQ(a.sending.chain.counter, 0u);
  EXPECT_TRUE(ct_equal(a.sending.chain.chain_key.view(), fresh_own2.sending.chain.chain_key.view()));
  EXPECT_TRUE(ct_equal(a.sending.envelope_key.view(), fresh_own2.sending.envelope_key.view()));
  EXPECT_TRUE(a.outbox.empty());
  EXPECT_EQ(a.receiving.chain.counter, 5u);
  EXPECT_TRUE(ct_equal(a.receiving.chain.chain_key.view(), before.receiving.chain.chain_key.view()));
  EXPECT_EQ(a.receiving.prekeys.size(), 4u);
  EXPECT_EQ(expiries(a), (std::multiset<std::uint64_t>{limit - 3600, limit - 3600, limit, limit}))
      << "batches stay apart and end within the grace period";

  // Contact key changed: the own direction goes on (never restarting its counter), the
  // contact's restarts under its new key.
  OfflineChannel b = store::carry_channel_over(used(), root, own, own, contact2, now);
  EXPECT_EQ(b.sending.chain.counter, 7u);
  EXPECT_TRUE(ct_equal(b.sending.chain.chain_key.view(), before.sending.chain.chain_key.view()));
  ASSERT_EQ(b.outbox.size(), 1u);
  EXPECT_EQ(b.outbox[0].number, 6u);
  EXPECT_EQ(b.receiving.chain.counter, 0u);
  EXPECT_TRUE(ct_equal(b.receiving.chain.chain_key.view(), fresh_contact2.receiving.chain.chain_key.view()));
  EXPECT_TRUE(ct_equal(b.receiving.envelope_key.view(), fresh_contact2.receiving.envelope_key.view()));
  EXPECT_EQ(expiries(b), expiries(before));
}

}  // namespace
}  // namespace quorlan
