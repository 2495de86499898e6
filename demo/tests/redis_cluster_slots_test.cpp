/*
 * Checks the pure parts of cluster routing without a server: hashing a key to its slot, reading
 * MOVED and ASK texts, and turning a CLUSTER SLOTS reply into a slot table. Replies are written as
 * raw RESP and pass through hiredis's reader and to_reply before they reach the parser, so the
 * parser sees the same structure as in live use. The node that was asked is handed to the parsers
 * because a server may leave its host empty.
 */
#include "relay/redis/cluster_slots.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <optional>

namespace quorlan::relay::redis {
namespace {

// One reply decoded from RESP bytes by hiredis's own reader, as it would arrive from a server.
std::optional<Reply> read_reply(std::string_view resp) {
  // The bytes must hold one complete reply. A truncated one is not an error to hiredis: it leaves
  // out null, and the caller gets nullopt. Once handed out, the reply no longer belongs to the
  // reader, so the two are freed separately.
  redisReader* reader = redisReaderCreate();
  redisReaderFeed(reader, resp.data(), resp.size());
  void* out = nullptr;
  EXPECT_EQ(redisReaderGetReply(reader, &out), REDIS_OK);
  redisReaderFree(reader);
  if (out == nullptr) return std::nullopt;
  Reply reply = to_reply(*static_cast<redisReply*>(out));
  freeReplyObject(out);
  return reply;
}

TEST(RedisClusterSlots, Crc16AndKeySlotsMatchRedis) {
  EXPECT_EQ(crc16("123456789"), 0x31C3);  // the CRC16/XMODEM check value
  struct Case {
    std::string_view key;
    std::uint16_t slot;
  };
  // The empty key has a CRC of 0 and so falls in slot 0.
  for (const auto& c : {Case{"foo", 12182}, Case{"bar", 5061}, Case{"hello", 866}, Case{"", 0}}) {
    EXPECT_EQ(key_slot(c.key), c.slot) << c.key;
  }
  // Hash tags: the first {...} that is not empty decides; an empty {} means the whole key.
  EXPECT_EQ(key_slot("{user1000}.following"), key_slot("user1000"));
  EXPECT_EQ(key_slot("q:{abc}:meta"), key_slot("q:{abc}:blobs"));
  EXPECT_EQ(key_slot("foo{bar}{zap}"), key_slot("bar"));
  // The tag runs from the first opening brace to the first closing brace after it, so here it is
  // "{bar" with its inner brace.
  EXPECT_EQ(key_slot("foo{{bar}}zap"), key_slot("{bar"));
  EXPECT_EQ(key_slot("foo{}{bar}"), crc16("foo{}{bar}") % kSlotCount);
  EXPECT_EQ(key_slot("foo{bar"), key_slot("foo{bar"));
  // With no closing brace there is no tag, and the whole key is hashed.
  EXPECT_EQ(key_slot("foo{bar"), crc16("foo{bar") % kSlotCount);
}

TEST(RedisClusterSlots, Redirections) {
  // This host appears in none of the texts below, so finding it in a result proves it was filled
  // in for an empty one.
  const NodeAddress asked{"10.0.0.9", 7000};
  struct Case {
    std::string_view text;
    std::optional<Redirection::Kind> kind;
    std::uint16_t slot;
    NodeAddress node;
  };
  // A kind of nullopt marks a text that must not parse, and its slot and node are then not looked
  // at. The unbracketed "::1:7001" has to be split at its last colon, giving host ::1 and port
  // 7001. Slot 16383 is the last valid one, so 16384 is refused, as is port 0.
  const Case cases[] = {
      {"MOVED 3999 127.0.0.1:6381", Redirection::Kind::moved, 3999, {"127.0.0.1", 6381}},
      {"ASK 16383 127.0.0.1:7002", Redirection::Kind::ask, 16383, {"127.0.0.1", 7002}},
      {"MOVED 12 ::1:7001", Redirection::Kind::moved, 12, {"::1", 7001}},
      {"MOVED 12 [::1]:7001", Redirection::Kind::moved, 12, {"::1", 7001}},
      {"MOVED 12 :7001", Redirection::Kind::moved, 12, {"10.0.0.9", 7001}},  // unknown endpoint: the node asked
      {"MOVED 16384 127.0.0.1:6381", std::nullopt, 0, {}},
      {"MOVED 1 127.0.0.1", std::nullopt, 0, {}},
      {"MOVED 1 127.0.0.1:0", std::nullopt, 0, {}},
      {"MOVED x 127.0.0.1:1", std::nullopt, 0, {}},
      {"MOVED 1", std::nullopt, 0, {}},
      {"ERR unknown command", std::nullopt, 0, {}},
      {"CLUSTERDOWN The cluster is down", std::nullopt, 0, {}},
  };
  for (const auto& c : cases) {
    auto r = parse_redirection(c.text, asked);
    ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->kind, *c.kind) << c.text;
    EXPECT_EQ(r->slot, c.slot) << c.text;
    EXPECT_EQ(r->node, c.node) << c.text;
  }
}

TEST(RedisClusterSlots, ClusterSlotsReplyBuildsTheMap) {
  // Three primaries, one with a replica, one announced with an empty host (the node asked).
  const std::string resp =
      "*3\r\n"
      "*4\r\n:0\r\n:5460\r\n*3\r\n$9\r\n127.0.0.1\r\n:7000\r\n$3\r\naaa\r\n*3\r\n$9\r\n127.0.0.1\r\n:7003\r\n$"
      "3\r\nddd\r\n"
      "*3\r\n:5461\r\n:10922\r\n*3\r\n$9\r\n127.0.0.1\r\n:7001\r\n$3\r\nbbb\r\n"
      "*3\r\n:10923\r\n:16383\r\n*3\r\n$0\r\n\r\n:7002\r\n$3\r\nccc\r\n";
  auto reply = read_reply(resp);
  ASSERT_TRUE(reply);
  auto ranges = parse_cluster_slots(*reply, NodeAddress{"127.0.0.1", 7000});
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->size(), 3u);
  // The third range came with an empty host, so it takes the asked node's host but keeps its own
  // port, 7002.
  EXPECT_EQ((*ranges)[2].primary, (NodeAddress{"127.0.0.1", 7002}));

  SlotMap map;
  EXPECT_EQ(map.node_for(0), nullptr);
  map.assign(*ranges);
  // Range ends are inclusive: 5460 is the last slot of the first range and 5461 the first of the
  // second.
  EXPECT_EQ(*map.node_for(5460), (NodeAddress{"127.0.0.1", 7000}));
  EXPECT_EQ(*map.node_for(5461), (NodeAddress{"127.0.0.1", 7001}));
  EXPECT_EQ(*map.node_for(16383), (NodeAddress{"127.0.0.1", 7002}));
  EXPECT_EQ(map.primaries().size(), 3u);

  // A MOVED changes one slot and not the range around it, so 5462 stays with its old node.
  map.moved(5461, NodeAddress{"127.0.0.1", 7000});
  EXPECT_EQ(*map.node_for(5461), (NodeAddress{"127.0.0.1", 7000}));
  EXPECT_EQ(*map.node_for(5462), (NodeAddress{"127.0.0.1", 7001}));

  // A partial table leaves the rest unknown.
  map.assign({SlotRange{0, 99, NodeAddress{"127.0.0.1", 7000}}});
  // Assigning replaces the whole table. Slot 100 belonged to port 7000 before and is now unknown.
  EXPECT_NE(map.node_for(99), nullptr);
  EXPECT_EQ(map.node_for(100), nullptr);
}

TEST(RedisClusterSlots, MalformedClusterSlotsRepliesAreRefused) {
  const NodeAddress asked{"127.0.0.1", 7000};
  const char* bad[] = {
      "+OK\r\n",
      "*1\r\n:5\r\n",
      "*1\r\n*2\r\n:0\r\n:5\r\n",                             // no node
      "*1\r\n*3\r\n:9\r\n:5\r\n*2\r\n$1\r\nh\r\n:1\r\n",      // last before first
      "*1\r\n*3\r\n:0\r\n:16384\r\n*2\r\n$1\r\nh\r\n:1\r\n",  // past the last slot
      "*1\r\n*3\r\n:0\r\n:5\r\n*2\r\n$1\r\nh\r\n:70000\r\n",  // port out of range
      "*1\r\n*3\r\n:0\r\n:5\r\n*2\r\n:1\r\n:1\r\n",           // host not a string
  };
  for (const char* resp : bad) {
    auto reply = read_reply(resp);
    // Each text is valid RESP, so the refusal below comes from parse_cluster_slots and not from
    // the reader.
    ASSERT_TRUE(reply) << resp;
    EXPECT_FALSE(parse_cluster_slots(*reply, asked)) << resp;
  }
}

}  // namespace
}  // namespace quorlan::relay::redis
