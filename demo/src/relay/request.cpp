/*
 * Turns request frames into parsed requests or ready rejections, and outcomes into reply frames
 * paired with their log lines. A caller reads the frame first, then runs the check with its replay
 * cache, and builds the answer once its store has been dealt with.
 */
#include "relay/request.h"

#include "quorlan/framing.h"

namespace quorlan::relay {

using relay::Op;

RelayReply reject(std::string_view text, std::string log) {
  // The text is copied into the payload, so the view need not outlive the call.
  return {frame_kind::kRelayRejected, Bytes(as_bytes(text).begin(), as_bytes(text).end()), std::move(log)};
}

std::string rejected_log(Op op, std::string_view reason) {
  switch (op) {
    case Op::Deposit: return "[relay] deposit rejected: " + std::string(reason);
    case Op::Pull: return "[relay] pull rejected: " + std::string(reason);
    case Op::Peek: return {};
    case Op::Watch: return "[relay] watch rejected: " + std::string(reason);
  }
  return {};
}

RelayReply rejected(Op op, std::string_view reason) { return reject(reason, rejected_log(op, reason)); }

RelayReply acknowledged(const relay::Token& token, std::size_t size) {
  return {frame_kind::kRelayAck,
          {},
          "[relay] deposit under " + relay::token_prefix(token) + "… (" + std::to_string(size) + " opaque bytes)"};
}

// The payload arrives already encoded; `returned` goes into the log line only and must match it.
RelayReply blobs(Op op, const relay::Token& token, Bytes payload, std::size_t returned) {
  const std::string prefix = relay::token_prefix(token);
  const std::string count = std::to_string(returned);
  return {frame_kind::kRelayBlobs, std::move(payload),
          op == Op::Pull ? "[relay] pull " + prefix + "… → " + count + " message(s), burned"
                         : "[relay] peek " + prefix + "… → " + count + " record(s)"};
}

std::variant<Request, RelayReply> read_request(std::uint8_t kind, ByteView payload) {
  auto op = relay::op_for_kind(kind);
  // The refusals in this function pass no log text, so they leave no log line.
  if (!op || *op == Op::Watch) return reject(relay::kRejectUnknown);
  auto parsed = relay::parse_request(payload);
  if (!parsed) return reject(relay::kRejectMalformed);
  return Request{*op, *parsed};
}

std::variant<WatchRequest, RelayReply> read_watch(ByteView payload) {
  auto parsed = relay::parse_request(payload);
  std::optional<relay::WatchBody> body;
  // The watch's tokens and wait travel in the blob part of an ordinary request, so the body is
  // parsed only once the header has been.
  if (parsed) body = relay::parse_watch_body(parsed->blob);
  if (!body) return reject(relay::kRejectMalformed);
  return WatchRequest{*parsed, std::move(*body)};
}

std::optional<RelayReply> check(Op op, const relay::ParsedRequest& req, const RelayServerConfig& config,
                                std::uint64_t now, relay::ReplayCache& cache) {
  // A null key pointer stands for a relay configured without a key; otherwise it points into
  // `config`, which must stay put during the check.
  relay::CheckPolicy policy{now, config.difficulty, config.key ? &*config.key : nullptr};
  if (auto err = relay::check_request(op, req, policy, cache)) return rejected(op, relay::relay_error_name(*err));
  return std::nullopt;
}

relay::RequestId id_of(Op op, const relay::ParsedRequest& req) {
  return relay::request_id(op, req.header, relay::blob_hash(op, req.blob));
}

}  // namespace quorlan::relay
