#include "relay/redis_queues.h"

#include <cstdio>

#include "quorlan/framing.h"

namespace quorlan::relay_store {

namespace {

// A replay-cache entry outlives every timestamp the freshness check still accepts.
constexpr std::uint64_t kReplayKeySeconds = 2 * relay::kFreshnessWindow + 2;

// Entries are "<arrival: 20 decimal digits><blob>".
constexpr std::size_t kArrivalDigits = 20;

// KEYS[1] queue, KEYS[2] replay entry, KEYS[3] queue bytes; ARGV[1] replay seconds, ARGV[2] entry,
// ARGV[3] queue seconds, ARGV[4] most blobs, ARGV[5] most bytes. 0 stored, 1 replay, 2 full.
constexpr const char* kDepositScript = R"lua(
if not redis.call('SET', KEYS[2], '1', 'NX', 'EX', ARGV[1]) then return 1 end
local n = #ARGV[2] - 20
if redis.call('LLEN', KEYS[1]) + 1 > tonumber(ARGV[4]) then return 2 end
if tonumber(redis.call('GET', KEYS[3]) or '0') + n > tonumber(ARGV[5]) then return 2 end
redis.call('RPUSH', KEYS[1], ARGV[2])
redis.call('INCRBY', KEYS[3], n)
redis.call('EXPIRE', KEYS[1], ARGV[3])
redis.call('EXPIRE', KEYS[3], ARGV[3])
return 0
)lua";

// KEYS[1] queue, KEYS[2] replay entry, KEYS[3] queue bytes; ARGV[1] replay seconds, ARGV[2] now, ARGV[3] ttl,
// ARGV[4] largest reply payload, ARGV[5] "1" to burn. Returns {1} for a replay, else
// {0, waiting, blob, blob, ...}: the unexpired blobs from the front while their list fits one
// reply (the first always does); a burn drops what it passed over (returned or expired).
constexpr const char* kTakeScript = R"lua(
if not redis.call('SET', KEYS[2], '1', 'NX', 'EX', ARGV[1]) then return {1} end
local now, ttl, limit = tonumber(ARGV[2]), tonumber(ARGV[3]), tonumber(ARGV[4])
local entries = redis.call('LRANGE', KEYS[1], 0, -1)
local out = {0, 0}
local size, full, passed, waiting, kept = 4, false, 0, 0, 0
for i, e in ipairs(entries) do
  local arrival = tonumber(string.sub(e, 1, 20))
  local age = 0
  if now > arrival then age = now - arrival end
  if age > ttl then
    if not full then passed = i end
  else
    waiting = waiting + 1
    if not full then
      local n = #e - 20
      if kept > 0 and size + 4 + n > limit then
        full = true
      else
        size = size + 4 + n
        kept = kept + 1
        out[#out + 1] = string.sub(e, 21)
        passed = i
      end
    end
  end
end
out[2] = waiting
if ARGV[5] == '1' and #entries > 0 then
  if passed == #entries or kept == waiting then
    redis.call('DEL', KEYS[1], KEYS[3])
  elseif passed > 0 then
    local removed = 0
    for i = 1, passed do removed = removed + #entries[i] - 20 end
    redis.call('LTRIM', KEYS[1], passed, -1)
    redis.call('DECRBY', KEYS[3], removed)
  end
end
return out
)lua";

std::string queue_key(const relay::Token& token) { return "q:{" + to_hex(token) + "}"; }
std::string size_key(const relay::Token& token) { return "s:{" + to_hex(token) + "}"; }
std::string replay_key(const relay::Token& token, const relay::RequestId& id) {
  return "r:{" + to_hex(token) + "}:" + to_hex(id);
}

Error unexpected(const redis::Reply& reply) {
  return Error("redis: " + (reply.is_error() ? reply.str : std::string("unexpected reply")));
}

}  // namespace

boost::asio::awaitable<Result<RedisQueues::Deposited>> RedisQueues::deposit(const relay::Token& token,
                                                                             const relay::RequestId& id, ByteView blob,
                                                                             std::uint64_t now) {
  char arrival[kArrivalDigits + 1];
  std::snprintf(arrival, sizeof arrival, "%020llu", static_cast<unsigned long long>(now));
  std::string entry(arrival, kArrivalDigits);
  entry.append(reinterpret_cast<const char*>(blob.data()), blob.size());
  std::string qkey = queue_key(token);
  std::vector<std::string> args = {"EVAL", kDepositScript, "3", qkey, replay_key(token, id), size_key(token),
                                   std::to_string(kReplayKeySeconds), std::move(entry), std::to_string(ttl_ + 1),
                                   std::to_string(limits_.blobs), std::to_string(limits_.bytes)};
  auto reply = co_await client_.command(qkey, std::move(args));
  if (!reply) co_return fail(reply.error());
  if (reply->is_error() && reply->str.starts_with("OOM")) co_return Deposited::full;
  if (reply->type != redis::Reply::Type::integer || reply->integer < 0 || reply->integer > 2) {
    co_return fail(unexpected(*reply));
  }
  co_return static_cast<Deposited>(reply->integer);
}

boost::asio::awaitable<Result<std::optional<RedisQueues::Taken>>> RedisQueues::take(const relay::Token& token,
                                                                                  const relay::RequestId& id,
                                                                                  bool burn, std::uint64_t now) {
  std::string qkey = queue_key(token);
  std::vector<std::string> args = {"EVAL", kTakeScript, "3", qkey, replay_key(token, id), size_key(token),
                                   std::to_string(kReplayKeySeconds), std::to_string(now), std::to_string(ttl_),
                                   std::to_string(MAX_FRAME_PAYLOAD), burn ? "1" : "0"};
  auto reply = co_await client_.command(qkey, std::move(args));
  if (!reply) co_return fail(reply.error());
  using T = redis::Reply::Type;
  const auto& e = reply->elements;
  if (reply->type != T::array || e.empty() || e[0].type != T::integer) co_return fail(unexpected(*reply));
  if (e[0].integer == 1) co_return std::optional<Taken>{};
  if (e.size() < 2 || e[1].type != T::integer || e[1].integer < 0) co_return fail(unexpected(*reply));
  Taken taken;
  taken.waiting = static_cast<std::uint32_t>(e[1].integer);
  for (std::size_t i = 2; i < e.size(); ++i) {
    if (e[i].type != T::string) co_return fail(unexpected(*reply));
    taken.blobs.emplace_back(e[i].str.begin(), e[i].str.end());
  }
  co_return std::optional<Taken>(std::move(taken));
}

}  // namespace quorlan::relay_store
