// What every relay back end does with a request frame before and after its store: read it (its
// operation and header), check it (freshness, capability, proof of work, replay), and the reply
// frames and log lines of every outcome. Shared by the journal and Redis back ends, so that both
// answer and log byte for byte alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quorlan/bytes.h"
#include "quorlan/relay_replay.h"
#include "quorlan/relay_request.h"
#include "relay/relay_config.h"

namespace quorlan::relay {

inline constexpr std::string_view kRejectFull = "Full";
inline constexpr std::string_view kRejectUnavailable = "Unavailable";

// A reply frame with the request's log line (empty when the request is not logged).
struct RelayReply {
  std::uint8_t kind = 0;
  Bytes payload;
  std::string log;
  bool logged = false;  // written already, with the other lines of its batch
};

// A rejection frame carrying `text`.
RelayReply reject(std::string_view text, std::string log = {});
// The log line of a refused request: deposits, pulls and watches are logged, peeks are not.
std::string rejected_log(relay::Op op, std::string_view reason);
// A rejection with its log line.
RelayReply rejected(relay::Op op, std::string_view reason);

// The answers of requests that went through, with their log lines.
RelayReply acknowledged(const relay::Token& token, std::size_t size);
// A pull's or a peek's blob list (`payload`), of which `returned` blobs are present.
RelayReply blobs(relay::Op op, const relay::Token& token, Bytes payload, std::size_t returned);

// A deposit, pull or peek read from its frame.
struct Request {
  relay::Op op = relay::Op::Deposit;
  relay::ParsedRequest parsed;  // points into the frame's payload
};
// Refuses other kinds and watches (which the connection serves) as "unknown", a payload shorter
// than the header as "malformed". The request looks into `payload`, which must outlive it.
std::variant<Request, RelayReply> read_request(std::uint8_t kind, ByteView payload);

// A watch read from its frame: the request and its body ("malformed" unless both parse). The
// request looks into `payload`, which must outlive it.
struct WatchRequest {
  relay::ParsedRequest parsed;
  relay::WatchBody body;
};
std::variant<WatchRequest, RelayReply> read_watch(ByteView payload);

// A watch request's refusal, or the tokens and wait it asks for once its check passed.
struct WatchAdmission {
  std::optional<RelayReply> refused;
  relay::WatchBody body;
};

// The request check with this relay's difficulty and key: the refusal with its log line, or
// nullopt when the request passes (its id is then recorded in `cache`).
std::optional<RelayReply> check(relay::Op op, const relay::ParsedRequest& req, const RelayServerConfig& config,
                                std::uint64_t now, relay::ReplayCache& cache);
// The id the replay cache keeps for the request.
relay::RequestId id_of(relay::Op op, const relay::ParsedRequest& req);

}  // namespace quorlan::relay
