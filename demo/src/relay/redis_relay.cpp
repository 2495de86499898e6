#include "relay/redis_relay.h"

#include "platform/console.h"
#include "quorlan/framing.h"

namespace quorlan::net {

namespace {

using relay::Op;

RelayService::Reply reject(std::string_view text, std::string log = {}) {
  return {frame_kind::kRelayRejected, Bytes(as_bytes(text).begin(), as_bytes(text).end()), std::move(log)};
}

std::string rejected_log(Op op, std::string_view name) {
  switch (op) {
    case Op::Deposit: return "[relay] deposit rejected: " + std::string(name);
    case Op::Pull: return "[relay] pull rejected: " + std::string(name);
    case Op::Peek: return {};
    case Op::Watch: return "[relay] watch rejected: " + std::string(name);
  }
  return {};
}

}  // namespace

RedisRelay::RedisRelay(const RelayServerConfig& config, redis::Client& client, WatchBoard* board)
    : config_(config),
      client_(client),
      board_(board),
      queues_(client, config.ttl, relay_store::TokenLimits{config.limits.token_blobs, config.limits.token_bytes},
              relay_store::Replication{config.redis_replicas}) {}

void RedisRelay::short_of_replicas(bool short_now) {
  if (short_now && !unreplicated_) {
    console::err("[relay] WARNING: redis replicas did not confirm in time (" + std::to_string(config_.redis_replicas) +
                 " asked for); deposits answered Unavailable until they do");
  } else if (!short_now && unreplicated_) {
    console::err("[relay] redis replicas confirming again");
  }
  unreplicated_ = short_now;
}

RelayService::Reply RedisRelay::unavailable(Op op, const Error& why) {
  if (!down_) {
    down_ = true;
    console::err("[relay] WARNING: redis unavailable: " + why.full() + "; answering Unavailable until it is back");
  }
  return reject(kRejectUnavailable, rejected_log(op, kRejectUnavailable));
}

void RedisRelay::reachable() {
  if (down_) {
    down_ = false;
    console::err("[relay] redis reachable again");
  }
}

boost::asio::awaitable<RelayService::Reply> RedisRelay::handle(std::uint8_t kind, ByteView payload,
                                                               std::uint64_t now) {
  auto op = relay::op_for_kind(kind);
  // A watch is served by the connection, which waits (admit_watch and holding below).
  if (!op || *op == Op::Watch) co_return reject(relay::kRejectUnknown);
  auto req = relay::parse_request(payload);
  if (!req) co_return reject(relay::kRejectMalformed);
  const relay::Token& token = req->header.token;
  const std::string prefix = relay::token_prefix(token);

  // Freshness, capability and proof of work here; the replay check happens in Redis, atomically
  // with the change, so that it holds across every relay process.
  relay::ReplayCache unshared;
  relay::CheckPolicy policy{now, config_.difficulty, config_.key ? &*config_.key : nullptr};
  if (auto err = relay::check_request(*op, *req, policy, unshared)) {
    std::string name(relay::relay_error_name(*err));
    co_return reject(name, rejected_log(*op, name));
  }
  const relay::RequestId id = relay::request_id(*op, req->header, relay::blob_hash(*op, req->blob));
  const std::string replay_name(relay::relay_error_name(relay::RelayError::Replay));

  if (*op == Op::Deposit) {
    const std::size_t size = req->blob.size();
    auto deposited = co_await queues_.deposit(token, id, req->blob, now);
    if (!deposited) co_return unavailable(*op, deposited.error());
    reachable();
    switch (*deposited) {
      case relay_store::RedisQueues::Deposited::replay: co_return reject(replay_name, rejected_log(*op, replay_name));
      case relay_store::RedisQueues::Deposited::full: co_return reject(kRejectFull, rejected_log(*op, kRejectFull));
      case relay_store::RedisQueues::Deposited::unreplicated:
        // Held by the primary alone: a failover could lose it, so it is not acknowledged (the
        // client's retry may store it twice).
        short_of_replicas(true);
        co_return reject(kRejectUnavailable, rejected_log(*op, kRejectUnavailable));
      case relay_store::RedisQueues::Deposited::stored: break;
    }
    if (config_.redis_replicas > 0) short_of_replicas(false);
    if (board_ != nullptr) {
      // The other processes' watches; this one's wake when the reply is sent. A lost
      // announcement costs a watcher the wait until its next look, not the message.
      std::vector<std::string> args = {"PUBLISH", std::string(kDepositChannel),
                                       std::string(reinterpret_cast<const char*>(token.data()), token.size())};
      auto published = client_.command(relay_store::queue_key(token), std::move(args));
      (void)co_await std::move(published);
    }
    co_return RelayService::Reply{frame_kind::kRelayAck, {},
                                  "[relay] deposit under " + prefix + "… (" + std::to_string(size) + " opaque bytes)"};
  }

  const bool burn = *op == Op::Pull;
  auto taken = co_await queues_.take(token, id, burn, now);
  if (!taken) co_return unavailable(*op, taken.error());
  reachable();
  if (!*taken) co_return reject(replay_name, rejected_log(*op, replay_name));
  const auto& t = **taken;
  // A burn the replicas did not confirm is still answered with its blobs: they are gone from the
  // primary, and refusing would lose them, where a failover could at worst hand them out again.
  if (burn && config_.redis_replicas > 0) short_of_replicas(!t.replicated);
  std::vector<ByteView> views(t.blobs.begin(), t.blobs.end());
  Bytes reply = relay::encode_blob_list(views, t.waiting);
  const std::string count = std::to_string(t.blobs.size());
  co_return RelayService::Reply{frame_kind::kRelayBlobs, std::move(reply),
                                burn ? "[relay] pull " + prefix + "… → " + count + " message(s), burned"
                                     : "[relay] peek " + prefix + "… → " + count + " record(s)"};
}

boost::asio::awaitable<RelayService::WatchAdmission> RedisRelay::admit_watch(ByteView payload, std::uint64_t now) {
  RelayService::WatchAdmission out;
  auto req = relay::parse_request(payload);
  std::optional<relay::WatchBody> body;
  if (req) body = relay::parse_watch_body(req->blob);
  if (!body) {
    out.refused = reject(relay::kRejectMalformed);
    co_return out;
  }
  relay::ReplayCache unshared;
  relay::CheckPolicy policy{now, config_.difficulty, config_.key ? &*config_.key : nullptr};
  if (auto err = relay::check_request(Op::Watch, *req, policy, unshared)) {
    std::string name(relay::relay_error_name(*err));
    out.refused = reject(name, rejected_log(Op::Watch, name));
    co_return out;
  }
  const relay::RequestId id = relay::request_id(Op::Watch, req->header, relay::blob_hash(Op::Watch, req->blob));
  auto seen = co_await queues_.first_sight(id);
  if (!seen) {
    out.refused = unavailable(Op::Watch, seen.error());
    co_return out;
  }
  reachable();
  if (!*seen) {
    const std::string name(relay::relay_error_name(relay::RelayError::Replay));
    out.refused = reject(name, rejected_log(Op::Watch, name));
    co_return out;
  }
  out.body = std::move(*body);
  co_return out;
}

boost::asio::awaitable<Result<std::vector<relay::Token>>> RedisRelay::holding(std::vector<relay::Token> tokens,
                                                                             std::uint64_t now) {
  std::vector<relay::Token> out;
  for (const relay::Token& t : tokens) {
    auto holds = co_await queues_.holds(t, now);
    if (!holds) co_return fail(holds.error());
    if (*holds && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  co_return out;
}

boost::asio::awaitable<void> RedisRelay::listen(redis::Client& listener) {
  if (board_ == nullptr) co_return;
  WatchBoard& board = *board_;
  co_await listener.listen(
      std::string(kDepositChannel),
      [&board](std::string_view message) {
        if (message.size() != 32) return;
        relay::Token token;
        std::copy(message.begin(), message.end(), token.begin());
        board.deposited(token);
      },
      // Announcements made while the subscription was down are lost: every watch looks again.
      [&board] { board.recheck_all(); });
}

}  // namespace quorlan::net
