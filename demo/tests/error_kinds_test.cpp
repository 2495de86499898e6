// The kinds callers act on, where they arise: a profile file operation that fails is an I/O error
// naming the file and errno under the same text as before; an offline send without a prekey is
// told by its kind to the command line and to the page; a taken page address by its kind.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <boost/asio/thread_pool.hpp>

#include "api/routes.h"
#include "api/server.h"
#include "app/offline.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "faulty_file_system.h"
#include "net/run_to_completion.h"
#include "platform/clock.h"
#include "store/files.h"
#include "store/invite_store.h"
#include "store/onboarding_store.h"
#include "store/profile.h"

namespace quorlan {
namespace {

namespace fs = std::filesystem;
using Op = testing_fs::FaultyFileSystem::Op;

// A socket bound to a loopback port: listening (the port is taken) or closed again once the
// port is known (nothing answers there).
struct LoopbackPort {
  explicit LoopbackPort(bool listen) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    if (listen) {
      EXPECT_EQ(::listen(fd, 1), 0);
    } else {
      ::close(fd);
      fd = -1;
    }
  }
  ~LoopbackPort() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::string address;
};

template <typename T>
Status status_of(const Result<T>& r) {
  if (r) return {};
  return fail(r.error());
}

class ErrorKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quorlan-kinds-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    profile_.emplace("t", dir_.string(), disk_, clock_);
    profile_->set_warning_sink([](std::string_view) {});
    ASSERT_TRUE(store::load_or_create_identity(p()));
    const PublicIdentity bob = *PublicIdentity::from(Bytes(32, 0x42));
    ByteArray<32> root;
    root.fill(7);
    ASSERT_TRUE(store::pin_contact(p(), "bob", bob, PairwiseRoot(root)));
  }
  void TearDown() override { fs::remove_all(dir_); }

  store::Profile& p() { return *profile_; }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  testing_fs::FaultyFileSystem disk_;
  platform::ManualClock clock_{1767323045678ULL};
  std::optional<store::Profile> profile_;
};

TEST_F(ErrorKinds, FailedProfileFileOperationsAreIoErrorsWithTheirTexts) {
  const std::string contacts = at("quorlan-t-contacts.bin");
  const std::string invites = p().invites_path();
  const std::string awaiting = store::awaiting_path(p());
  ASSERT_TRUE(store::write_file_atomic(invites, Bytes(40, 0x5a)));  // does not open: kept aside on load
  struct Case {
    Op op;
    int err;
    std::function<Status()> run;
    std::string full;
    std::string path;  // the file whose call failed; a save fails on its temporary sibling
  };
  const Case cases[] = {
      {Op::Open, EACCES, [&] { return status_of(store::load_contacts(p())); },
       "cannot read " + contacts + ": Permission denied", contacts},
      {Op::Write, ENOSPC,
       [&] {
         const PublicIdentity carol = *PublicIdentity::from(Bytes(32, 0x43));
         ByteArray<32> root;
         root.fill(8);
         return status_of(store::pin_contact(p(), "carol", carol, PairwiseRoot(root)));
       },
       "cannot save " + contacts + ": No space left on device", contacts + ".tmp-"},
      {Op::Rename, EXDEV, [&] { return status_of(store::load_pending_invites(p())); },
       "cannot keep " + invites + " aside: Invalid cross-device link", invites},
      {Op::Unlink, EIO, [&] { return store::save_awaiting(p(), {}); },
       "cannot remove " + awaiting + ": Input/output error", awaiting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full);
    disk_.fail_nth(c.op, 1, c.err);
    Status st = c.run();
    disk_.clear();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().full(), c.full);
    EXPECT_EQ(st.error().kind(), ErrorKind::Io);
    EXPECT_EQ(st.error().error_number(), c.err);
    EXPECT_TRUE(st.error().path().starts_with(c.path)) << st.error().path();
  }
}

// No relay answers, so no prekey is found: the send is refused with its kind, and each front end
// says so in its own words; other refusals reach them unchanged.
TEST_F(ErrorKinds, NoPrekeySendIsToldByItsKind) {
  const LoopbackPort nobody(false);
  net::RelaySettings relay_settings;
  relay_settings.difficulty = 1;
  relay_settings.pow_threads = 1;
  const net::RelayClient relay(nobody.address, relay_settings);

  auto sent = net::run_to_completion(app::offline_send(p(), relay, "bob", "hello", false));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind(), ErrorKind::NoPrekey);
  EXPECT_EQ(sent.error().full(),
            "no_prekey: 'bob' must come online to publish prekeys (or send with reduced security)");

  cli::Config config;
  config.relay_pow = 1;
  cli::CommandArgs args;
  args.operands = {nobody.address, "bob", "hello"};
  Status st = cli::cmd_offline_send(cli::Context{config, p()}, args);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().full(),
            "no one-time prekey available for 'bob' — post-compromise security cannot be guaranteed. Ask them to "
            "come online, or re-run with --force-no-pcs.");
  args.operands = {nobody.address, "zed", "hello"};  // any other refusal passes through as it is
  st = cli::cmd_offline_send(cli::Context{config, p()}, args);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().full(), "unknown contact 'zed'");

  boost::asio::thread_pool workers(1);
  api::ProfileLocks locks;
  app::Arrivals arrivals;
  api::Api api{p(), api::ApiSettings{nobody.address, relay_settings, nullptr}, locks, workers.get_executor(), arrivals};
  auto post = [&](std::string body) {
    return net::run_to_completion(api::handle(api, "POST", "/api/offline/send", std::move(body)));
  };
  api::Reply reply = post("bob\n0\nhello");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"need_pcs":true,"contact":"bob"})");
  reply = post("zed\n0\nhello");
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.body, R"({"error":"unknown contact 'zed'"})");
  workers.join();
}

TEST_F(ErrorKinds, TakenPageAddressIsAddressInUse) {
  const LoopbackPort taken(true);
  auto server = api::GuiServer::bind(taken.address, p(), api::ApiSettings{});
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error().kind(), ErrorKind::AddressInUse);
  EXPECT_EQ(server.error().full(), "cannot bind " + taken.address + ": Address already in use");

  auto invalid = api::GuiServer::bind("no port here", p(), api::ApiSettings{});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind(), ErrorKind::Other);
  EXPECT_EQ(invalid.error().full(), "cannot bind no port here: invalid socket address");
}

}  // namespace
}  // namespace quorlan
