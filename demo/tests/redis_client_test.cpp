/*
 * Drives the Redis client from a blocking test thread while its coroutines run on a background
 * io_context thread, first against one server and then against a cluster of three primaries. A
 * separate synchronous hiredis connection inspects or reconfigures single nodes without the client
 * being told, which is how the redirections are provoked. In each test the servers are declared
 * first, then the thread, then the client, so destruction runs the other way and the client goes
 * while its executor still exists.
 */
#include "relay/redis/client.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <set>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "redis_servers.h"

namespace quorlan::relay::redis {
namespace {

namespace asio = boost::asio;
using quorlan::testing::RedisCluster;
using quorlan::testing::RedisServer;

// The process id keeps parallel runs apart, and leftovers under the same path are deleted. Two
// servers alive at once in one process therefore need different names, or the second call would
// wipe the first one's directory.
std::filesystem::path temp_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("quorlan-redis-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  return dir;
}

// A direct synchronous connection, to look at one node behind the client's back.
struct Direct {
  explicit Direct(std::uint16_t port) : c(redisConnect("127.0.0.1", port)) {}
  ~Direct() { redisFree(c); }
  Reply run(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> argl;
    for (const auto& a : args) {
      argv.push_back(a.data());
      argl.push_back(a.size());
    }
    // Lengths are passed next to the pointers, so arguments may hold spaces or zero bytes. The
    // pointers refer to the strings in args, which outlive this call.
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), argl.data()));
    // hiredis returns null when the connection itself fails. Turning that into an error reply lets
    // callers compare str or integer and fail the check instead of dereferencing null.
    if (r == nullptr) return Reply{Reply::Type::error, "connection lost"};
    Reply out = to_reply(*r);
    freeReplyObject(r);
    return out;
  }
  redisContext* c;
};

// Members are initialised in declaration order: the context first, then the guard that keeps run()
// from returning while there is no work, and last the thread that calls run(). Moving thread_ up
// would start it on members not yet built.
class Runner {
 public:
  Runner() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Runner() {
    guard_.reset();
    // Stopping makes run() return even if handlers are still pending. The join has to follow,
    // because destroying a joinable std::thread terminates the program.
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  template <class T>
  T run(asio::awaitable<T> step) {
    // Blocks the caller until the coroutine ends and rethrows what it threw. Called on the
    // runner's own thread it would wait for itself forever.
    return asio::co_spawn(io_, std::move(step), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Tries prefix0, prefix1 and so on until one hashes to the slot, about 16384 tries on average.
// There is no upper bound, so a prefix with a non-empty hash tag such as "{a}" would loop forever
// unless the tag already hashes to that slot.
std::string key_in_slot(std::uint16_t slot, const std::string& prefix) {
  for (int i = 0;; ++i) {
    std::string k = prefix + std::to_string(i);
    if (key_slot(k) == slot) return k;
  }
}

TEST(RedisClient, SingleServerServesEverySlot) {
  RedisServer server(false, temp_dir("single"));
  Runner runner;
  Client client(runner.executor(), {{{"127.0.0.1", server.port()}}, std::chrono::milliseconds(5000)});
  auto primaries = runner.run(client.primaries());
  ASSERT_TRUE(primaries) << primaries.error().message();
  ASSERT_EQ(primaries->size(), 1u);
  for (std::string key : {"a", "b", "{tok}x"}) {
    auto set = runner.run(client.command(key, {"SET", key, "v-" + key}));
    ASSERT_TRUE(set) << set.error().message();
    auto get = runner.run(client.command(key, {"GET", key}));
    ASSERT_TRUE(get);
    EXPECT_EQ(get->str, "v-" + key);
  }
  // A Redis error reply is a reply, not a failure.
  auto wrong = runner.run(client.command("a", {"LPUSH", "a", "x"}));
  // Key "a" holds a string from the loop above, so LPUSH is answered with a wrong-type error.
  ASSERT_TRUE(wrong);
  EXPECT_TRUE(wrong->is_error());
}

TEST(RedisClient, UnreachableAndStalledServersAreErrorsNotHangs) {
  Runner runner;
  {
    Client nobody(runner.executor(),
                  {{{"127.0.0.1", quorlan::testing::free_loopback_port()}}, std::chrono::milliseconds(2000)});
    auto r = runner.run(nobody.command("k", {"GET", "k"}));
    ASSERT_FALSE(r);
  }
  RedisServer server(false, temp_dir("stall"));
  Client client(runner.executor(), {{{"127.0.0.1", server.port()}}, std::chrono::milliseconds(500)});
  // A successful SET first shows the server was reachable, so the later failure comes from the
  // pause alone.
  ASSERT_TRUE(runner.run(client.command("k", {"SET", "k", "1"})));
  server.pause();
  auto stalled = runner.run(client.command("k", {"GET", "k"}));
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().message().find("timed out"), std::string::npos) << stalled.error().message();
  server.resume();
  // The same client object must work again after its timeout, without being rebuilt.
  auto again = runner.run(client.command("k", {"GET", "k"}));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->str, "1");
}

TEST(RedisClient, ClusterRoutesBySlotAndFollowsRedirections) {
  RedisCluster cluster(temp_dir("cluster"));
  auto& nodes = cluster.nodes();
  Runner runner;
  // One node is given as seed; the client has to learn of the other two from it.
  Client client(runner.executor(), {{{"127.0.0.1", nodes[0]->port()}}, std::chrono::milliseconds(5000)});
  auto primaries = runner.run(client.primaries());
  ASSERT_TRUE(primaries) << primaries.error().message();
  ASSERT_EQ(primaries->size(), 3u);

  // Keys of many slots land on all three primaries, each on the node that owns its slot.
  for (int i = 0; i < 60; ++i) {
    std::string key = "{t" + std::to_string(i) + "}:q";
    auto r = runner.run(client.command(key, {"RPUSH", key, "blob"}));
    ASSERT_TRUE(r) << r.error().message();
    // RPUSH answers with the list length, so an unfollowed redirection would show up here as an
    // error type.
    ASSERT_EQ(r->type, Reply::Type::integer) << r->str;
  }
  for (auto& node : nodes) {
    EXPECT_GT(Direct(node->port()).run({"DBSIZE"}).integer, 0) << node->address();
  }

  std::map<std::uint16_t, std::string> ids;  // port -> node id
  for (auto& node : nodes) ids[node->port()] = Direct(node->port()).run({"CLUSTER", "MYID"}).str;
  // Asks node 0 afresh on each call, so the answer reflects earlier SETSLOT changes. Port 0 means
  // no range covers the slot.
  auto owner_of = [&](std::uint16_t slot) {
    Reply slots = Direct(nodes[0]->port()).run({"CLUSTER", "SLOTS"});
    auto ranges = parse_cluster_slots(slots, NodeAddress{"127.0.0.1", nodes[0]->port()});
    for (const auto& r : *ranges) {
      if (slot >= r.first && slot <= r.last) return r.primary.port;
    }
    return std::uint16_t{0};
  };
  auto other_than = [&](std::uint16_t port) {
    for (auto& node : nodes) {
      if (node->port() != port) return node->port();
    }
    return std::uint16_t{0};
  };

  // MOVED: an empty slot handed to another primary behind the client's back.
  std::string moved_key = key_in_slot(key_slot("moved-here"), "moved-");
  std::uint16_t slot = key_slot(moved_key);
  std::uint16_t from = owner_of(slot), to = other_than(from);
  for (auto& node : nodes) {
    // All three nodes are told, so they agree on the new owner. The client has been routing by the
    // earlier table, so its SET should reach the old owner first and draw a MOVED.
    ASSERT_EQ(Direct(node->port()).run({"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", ids[to]}).str, "OK");
  }
  auto moved = runner.run(client.command(moved_key, {"SET", moved_key, "x"}));
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->str, "OK");
  EXPECT_EQ(Direct(to).run({"GET", moved_key}).str, "x");

  // ASK: a slot being migrated; a key the old owner does not hold is written on the new one.
  std::string ask_key = "ask-me";
  std::uint16_t ask_slot = key_slot(ask_key);
  std::uint16_t ask_from = owner_of(ask_slot), ask_to = other_than(ask_from);
  // The new owner is set to IMPORTING before the old one is set to MIGRATING. In the other order,
  // an ASK could send a client to a node that does not yet accept the slot.
  ASSERT_EQ(Direct(ask_to).run({"CLUSTER", "SETSLOT", std::to_string(ask_slot), "IMPORTING", ids[ask_from]}).str, "OK");
  ASSERT_EQ(Direct(ask_from).run({"CLUSTER", "SETSLOT", std::to_string(ask_slot), "MIGRATING", ids[ask_to]}).str, "OK");
  auto asked = runner.run(client.command(ask_key, {"SET", ask_key, "y"}));
  ASSERT_TRUE(asked) << asked.error().message();
  EXPECT_EQ(asked->str, "OK");
  // ASKING applies to the next command on the same connection, so one connection is kept for both
  // commands. Without it the importing node would answer the GET with MOVED.
  Direct target(ask_to);
  target.run({"ASKING"});
  EXPECT_EQ(target.run({"GET", ask_key}).str, "y");
}

}  // namespace
}  // namespace quorlan::relay::redis
