#include "relay/redis_queues.h"

#include <cstdio>
#include <cstdlib>

#include "quorlan/framing.h"

namespace quorlan::relay {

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
// reply (the first always does). The queue is read in small ranges and only as far as the reply
// reaches (and at most a few replies' worth of expired entries), so a request costs the same
// however long the queue is. `waiting` counts the entries behind the ones looked at as unexpired:
// arrivals grow along a queue, so expired entries sit at its front. A burn drops what it passed
// over (returned or expired); a peek drops the expired entries at the front.
constexpr const char* kTakeScript = R"lua(
if not redis.call('SET', KEYS[2], '1', 'NX', 'EX', ARGV[1]) then return {1} end
local now, ttl, limit = tonumber(ARGV[2]), tonumber(ARGV[3]), tonumber(ARGV[4])
local burn = ARGV[5] == '1'
local len = redis.call('LLEN', KEYS[1])
local out = {0, 0}
local size, kept, expired = 4, 0, 0
local passed, passed_bytes = 0, 0
local lead, lead_bytes = 0, 0
local read, budget = 0, 4 * limit
local pos, step, full = 0, 1, false
while pos < len and not full and read < budget do
  local entries = redis.call('LRANGE', KEYS[1], pos, pos + step - 1)
  if #entries == 0 then break end
  for i, e in ipairs(entries) do
    local n = #e - 20
    local arrival = tonumber(string.sub(e, 1, 20))
    local age = 0
    if now > arrival then age = now - arrival end
    if age > ttl then
      expired = expired + 1
      passed, passed_bytes = pos + i, passed_bytes + n
      if kept == 0 then lead, lead_bytes = pos + i, lead_bytes + n end
    elseif kept > 0 and size + 4 + n > limit then
      full = true
      break
    else
      size = size + 4 + n
      kept = kept + 1
      out[#out + 1] = string.sub(e, 21)
      passed, passed_bytes = pos + i, passed_bytes + n
    end
    read = read + n + 20
  end
  pos = pos + #entries
  if kept > 0 then
    local avg = math.max(1, math.floor((size - 4) / kept) + 4)
    step = math.max(1, math.min(256, math.floor((limit - size) / avg) + 1))
  else
    local avg = math.max(1, math.floor(read / pos))
    step = math.max(1, math.min(256, math.floor((budget - read) / avg) + 1))
  end
end
out[2] = len - expired
local drop, drop_bytes = lead, lead_bytes
if burn then drop, drop_bytes = passed, passed_bytes end
if drop > 0 then
  if drop >= len then
    redis.call('DEL', KEYS[1], KEYS[3])
  else
    redis.call('LTRIM', KEYS[1], drop, -1)
    redis.call('DECRBY', KEYS[3], drop_bytes)
  end
end
return out
)lua";

std::string size_key(const relay::Token& token) { return "s:{" + to_hex(token.bytes()) + "}"; }
std::string replay_key(const relay::Token& token, const relay::RequestId& id) {
  return "r:{" + to_hex(token.bytes()) + "}:" + to_hex(id.bytes());
}

Error unexpected(const relay::redis::Reply& reply) {
  return Error("redis: " + (reply.is_error() ? reply.str : std::string("unexpected reply")));
}

// A watch's replay-cache entry: keyed by its request id alone (a watch names no queue of its own).
std::string watch_replay_key(const relay::RequestId& id) { return "w:{" + to_hex(id.bytes()) + "}"; }

// Runs a script once, followed by WAIT when replicas are asked for.
boost::asio::awaitable<Result<std::pair<relay::redis::Reply, relay::redis::Reply>>> run_once(
    relay::redis::Client& client, const Replication& r, std::string key, std::vector<std::string> args,
    relay::redis::Lane lane) {
  if (r.replicas == 0) {
    auto reply = co_await client.command(std::move(key), std::move(args), lane);
    if (!reply) co_return fail(reply.error());
    co_return std::pair<relay::redis::Reply, relay::redis::Reply>(std::move(*reply), relay::redis::Reply{});
  }
  std::vector<std::string> wait;
  wait.emplace_back("WAIT");
  wait.push_back(std::to_string(r.replicas));
  wait.push_back(std::to_string(r.wait.count()));
  co_return co_await client.command_then(std::move(key), std::move(args), std::move(wait), lane);
}

// Runs `script` with `args` (its key count, keys and arguments), followed by WAIT when replicas
// are asked for; whether they all confirmed. The script goes by its digest once Redis has named
// it, so that a request does not carry the script's text; a node that does not know it (restarted,
// or another node of a cluster) is sent the text, which loads it there.
boost::asio::awaitable<Result<std::pair<relay::redis::Reply, bool>>> run_script(relay::redis::Client& client,
                                                                                const Replication& r, Script& script,
                                                                                std::string key,
                                                                                std::vector<std::string> args,
                                                                                relay::redis::Lane lane) {
  if (script.digest.empty()) {
    std::vector<std::string> load;
    load.emplace_back("SCRIPT");
    load.emplace_back("LOAD");
    load.emplace_back(script.text);
    auto loaded = co_await client.command(key, std::move(load));
    if (!loaded) co_return fail(loaded.error());  // unreachable: no second wait for the script
    if (loaded->type == relay::redis::Reply::Type::string) script.digest = loaded->str;
  }
  std::vector<std::string> full;
  full.reserve(args.size() + 2);
  full.emplace_back(script.digest.empty() ? "EVAL" : "EVALSHA");
  full.emplace_back(script.digest.empty() ? std::string(script.text) : script.digest);
  for (auto& a : args) full.push_back(std::move(a));
  auto replies = co_await run_once(client, r, key, full, lane);
  if (replies && replies->first.is_error() && replies->first.str.starts_with("NOSCRIPT")) {
    // Not run: the text goes along this once.
    full[0] = "EVAL";
    full[1] = script.text;
    replies = co_await run_once(client, r, std::move(key), std::move(full), lane);
  }
  if (!replies) co_return fail(replies.error());
  if (r.replicas == 0) co_return std::pair<relay::redis::Reply, bool>(std::move(replies->first), true);
  const relay::redis::Reply& waited = replies->second;
  if (waited.is_error()) co_return fail(Error("redis: WAIT: " + waited.str));
  const bool enough =
      waited.type == relay::redis::Reply::Type::integer && waited.integer >= static_cast<long long>(r.replicas);
  co_return std::pair<relay::redis::Reply, bool>(std::move(replies->first), enough);
}

}  // namespace

RedisQueues::RedisQueues(relay::redis::Client& client, std::uint64_t ttl, TokenLimits limits, Replication replication)
    : client_(client),
      ttl_(ttl),
      limits_(limits),
      replication_(replication),
      deposit_script_{kDepositScript, {}},
      take_script_{kTakeScript, {}} {}

std::string queue_key(const relay::Token& token) { return "q:{" + to_hex(token.bytes()) + "}"; }

boost::asio::awaitable<Result<bool>> RedisQueues::holds(const relay::Token& token, std::uint64_t now) {
  // Arrivals grow along a queue: its last entry is the youngest.
  std::string qkey = queue_key(token);
  std::vector<std::string> args = {"LINDEX", qkey, "-1"};
  auto reply = co_await client_.command(qkey, std::move(args));
  if (!reply) co_return fail(reply.error());
  if (reply->type == relay::redis::Reply::Type::nil) co_return false;
  if (reply->type != relay::redis::Reply::Type::string || reply->str.size() < kArrivalDigits)
    co_return fail(unexpected(*reply));
  const std::uint64_t arrival = std::strtoull(reply->str.substr(0, kArrivalDigits).c_str(), nullptr, 10);
  co_return (now > arrival ? now - arrival : 0) <= ttl_;
}

boost::asio::awaitable<Result<bool>> RedisQueues::first_sight(const relay::RequestId& id) {
  std::string key = watch_replay_key(id);
  std::vector<std::string> args = {"SET", key, "1", "NX", "EX", std::to_string(kReplayKeySeconds)};
  auto reply = co_await client_.command(key, std::move(args));
  if (!reply) co_return fail(reply.error());
  if (reply->is_error()) co_return fail(unexpected(*reply));
  co_return reply->type != relay::redis::Reply::Type::nil;
}

boost::asio::awaitable<Result<RedisQueues::Deposited>> RedisQueues::deposit(const relay::Token& token,
                                                                            const relay::RequestId& id, ByteView blob,
                                                                            std::uint64_t now) {
  char arrival[kArrivalDigits + 1];
  std::snprintf(arrival, sizeof arrival, "%020llu", static_cast<unsigned long long>(now));
  std::string entry(arrival, kArrivalDigits);
  entry.append(reinterpret_cast<const char*>(blob.data()), blob.size());
  std::string qkey = queue_key(token);
  std::vector<std::string> args = {"3",
                                   qkey,
                                   replay_key(token, id),
                                   size_key(token),
                                   std::to_string(kReplayKeySeconds),
                                   std::move(entry),
                                   std::to_string(ttl_ + 1),
                                   std::to_string(limits_.blobs),
                                   std::to_string(limits_.bytes)};
  auto ran =
      co_await run_script(client_, replication_, deposit_script_, qkey, std::move(args), relay::redis::Lane::small);
  if (!ran) co_return fail(ran.error());
  const relay::redis::Reply* reply = &ran->first;
  if (reply->is_error() && reply->str.starts_with("OOM")) co_return Deposited::full;
  if (reply->type != relay::redis::Reply::Type::integer || reply->integer < 0 || reply->integer > 2) {
    co_return fail(unexpected(*reply));
  }
  auto outcome = static_cast<Deposited>(reply->integer);
  if (outcome == Deposited::stored && !ran->second) co_return Deposited::unreplicated;
  co_return outcome;
}

boost::asio::awaitable<Result<std::optional<RedisQueues::Taken>>> RedisQueues::take(const relay::Token& token,
                                                                                    const relay::RequestId& id,
                                                                                    bool burn, std::uint64_t now) {
  std::string qkey = queue_key(token);
  std::vector<std::string> args = {"3",
                                   qkey,
                                   replay_key(token, id),
                                   size_key(token),
                                   std::to_string(kReplayKeySeconds),
                                   std::to_string(now),
                                   std::to_string(ttl_),
                                   std::to_string(MAX_FRAME_PAYLOAD),
                                   burn ? "1" : "0"};
  // A peek changes nothing that matters when lost (its replay entry aside): it does not wait.
  const Replication none{};
  auto ran = co_await run_script(client_, burn ? replication_ : none, take_script_, qkey, std::move(args),
                                 relay::redis::Lane::bulk);
  if (!ran) co_return fail(ran.error());
  const relay::redis::Reply* reply = &ran->first;
  using T = relay::redis::Reply::Type;
  const auto& e = reply->elements;
  if (reply->type != T::array || e.empty() || e[0].type != T::integer) co_return fail(unexpected(*reply));
  if (e[0].integer == 1) co_return std::optional<Taken>{};
  if (e.size() < 2 || e[1].type != T::integer || e[1].integer < 0) co_return fail(unexpected(*reply));
  Taken taken;
  taken.waiting = static_cast<std::uint32_t>(e[1].integer);
  taken.replicated = ran->second;
  for (std::size_t i = 2; i < e.size(); ++i) {
    if (e[i].type != T::string) co_return fail(unexpected(*reply));
    taken.blobs.emplace_back(e[i].str.begin(), e[i].str.end());
  }
  co_return std::optional<Taken>(std::move(taken));
}

}  // namespace quorlan::relay
