#include "relay/redis_relay.h"

#include <algorithm>

#include "platform/console.h"
#include "quorlan/framing.h"

namespace quorlan::relay {

using relay::Op;

RedisRelay::RedisRelay(const RelayServerConfig& config, relay::redis::Client& client, WatchBoard* board)
    : config_(config),
      client_(client),
      board_(board),
      queues_(client, config.ttl, relay::TokenLimits{config.limits.token_blobs, config.limits.token_bytes},
              relay::Replication{config.redis_replicas}) {}

void RedisRelay::short_of_replicas(bool short_now) {
  if (short_now && !unreplicated_) {
    platform::err("[relay] WARNING: redis replicas did not confirm in time (" + std::to_string(config_.redis_replicas) +
                  " asked for); deposits answered Unavailable until they do");
  } else if (!short_now && unreplicated_) {
    platform::err("[relay] redis replicas confirming again");
  }
  unreplicated_ = short_now;
}

RelayReply RedisRelay::unavailable(Op op, const Error& why) {
  if (!down_) {
    down_ = true;
    platform::err("[relay] WARNING: redis unavailable: " + why.full() + "; answering Unavailable until it is back");
  }
  return rejected(op, kRejectUnavailable);
}

void RedisRelay::reachable() {
  if (down_) {
    down_ = false;
    platform::err("[relay] redis reachable again");
  }
}

boost::asio::awaitable<RelayReply> RedisRelay::handle(std::uint8_t kind, ByteView payload, std::uint64_t now) {
  auto read = read_request(kind, payload);
  if (auto* refused = std::get_if<RelayReply>(&read)) co_return std::move(*refused);
  const Request& req = std::get<Request>(read);
  const Op op = req.op;
  const relay::Token& token = req.parsed.header.token;

  // Freshness, capability and proof of work here; the replay check happens in Redis, atomically
  // with the change, so that it holds across every relay process.
  relay::ReplayCache unshared;
  if (auto refused = check(op, req.parsed, config_, now, unshared)) co_return std::move(*refused);
  const relay::RequestId id = id_of(op, req.parsed);
  const std::string_view replay = relay::relay_error_name(relay::RelayError::Replay);

  if (op == Op::Deposit) {
    const std::size_t size = req.parsed.blob.size();
    auto deposited = co_await queues_.deposit(token, id, req.parsed.blob, now);
    if (!deposited) co_return unavailable(op, deposited.error());
    reachable();
    switch (*deposited) {
      case relay::RedisQueues::Deposited::replay: co_return rejected(op, replay);
      case relay::RedisQueues::Deposited::full: co_return rejected(op, kRejectFull);
      case relay::RedisQueues::Deposited::unreplicated:
        // Held by the primary alone: a failover could lose it, so it is not acknowledged (the
        // client's retry may store it twice).
        short_of_replicas(true);
        co_return rejected(op, kRejectUnavailable);
      case relay::RedisQueues::Deposited::stored: break;
    }
    if (config_.redis_replicas > 0) short_of_replicas(false);
    if (board_ != nullptr) {
      // The other processes' watches; this one's wake when the reply is sent. A lost
      // announcement costs a watcher the wait until its next look, not the message.
      const auto& b = token.bytes();
      std::vector<std::string> args = {"PUBLISH", std::string(kDepositChannel),
                                       std::string(reinterpret_cast<const char*>(b.data()), b.size())};
      auto published = client_.command(relay::queue_key(token), std::move(args));
      (void)co_await std::move(published);
    }
    co_return acknowledged(token, size);
  }

  const bool burn = op == Op::Pull;
  auto taken = co_await queues_.take(token, id, burn, now);
  if (!taken) co_return unavailable(op, taken.error());
  reachable();
  if (!*taken) co_return rejected(op, replay);
  const auto& t = **taken;
  // A burn the replicas did not confirm is still answered with its blobs: they are gone from the
  // primary, and refusing would lose them, where a failover could at worst hand them out again.
  if (burn && config_.redis_replicas > 0) short_of_replicas(!t.replicated);
  std::vector<ByteView> views(t.blobs.begin(), t.blobs.end());
  co_return blobs(op, token, relay::encode_blob_list(views, t.waiting), t.blobs.size());
}

boost::asio::awaitable<WatchAdmission> RedisRelay::admit_watch(ByteView payload, std::uint64_t now) {
  WatchAdmission out;
  auto read = read_watch(payload);
  if (auto* refused = std::get_if<RelayReply>(&read)) {
    out.refused = std::move(*refused);
    co_return out;
  }
  WatchRequest& req = std::get<WatchRequest>(read);
  relay::ReplayCache unshared;
  if ((out.refused = check(Op::Watch, req.parsed, config_, now, unshared))) co_return out;
  auto seen = co_await queues_.first_sight(id_of(Op::Watch, req.parsed));
  if (!seen) {
    out.refused = unavailable(Op::Watch, seen.error());
    co_return out;
  }
  reachable();
  if (!*seen) {
    out.refused = rejected(Op::Watch, relay::relay_error_name(relay::RelayError::Replay));
    co_return out;
  }
  out.body = std::move(req.body);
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

boost::asio::awaitable<void> RedisRelay::listen(relay::redis::Client& listener) {
  if (board_ == nullptr) co_return;
  WatchBoard& board = *board_;
  co_await listener.listen(
      std::string(kDepositChannel),
      [&board](std::string_view message) {
        if (message.size() != 32) return;
        ByteArray<32> bytes;
        std::copy(message.begin(), message.end(), bytes.begin());
        board.deposited(relay::Token(bytes));
      },
      // Announcements made while the subscription was down are lost: every watch looks again.
      [&board] { board.recheck_all(); });
}

}  // namespace quorlan::relay
