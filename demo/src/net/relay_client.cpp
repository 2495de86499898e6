/*
 * Carries each relay request over its own TCP connection and turns the reply frame into a result.
 * A request first refuses .onion addresses, then builds its payload with the proof of work,
 * connects, writes one frame, reads one frame and decides by the reply's kind. Pull and peek share
 * one fetch path, pull_all repeats pulls, and the blocking forms run the same coroutines to
 * completion. The coroutines read the address and settings through the client, so it must outlive
 * any of them still running.
 */
#include "net/relay_client.h"

#include <charconv>
#include <chrono>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/deadline.h"
#include "net/frame_io.h"
#include "net/run_to_completion.h"
#include "platform/clock.h"
#include "platform/threads.h"

namespace quorlan::net {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

bool ends_with_onion(std::string_view host) { return host.ends_with(".onion"); }

std::string timed_out(std::chrono::seconds limit) { return "timed out after " + std::to_string(limit.count()) + " s"; }

Error no_tor_error(const std::string& address) {
  return Error("cannot reach " + address +
               ": this build has no Tor support (rebuild with -DQUORLAN_WITH_TOR=ON to reach .onion relays)");
}

// Resolves and connects, trying each address in turn; reports the last connect error.
asio::awaitable<Result<tcp::socket>> open_connection(const std::string& address) {
  auto hp = split_host_port(address);
  // When the text does not split, the whole of it is tested, so an onion name without a port gets
  // the Tor message and not the format error.
  std::string host = hp ? hp->host : address;
  if (ends_with_onion(host)) co_return fail(no_tor_error(address));
  if (!hp) co_return fail(Error("invalid relay address " + address + " (expected host:port)"));
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  // A numeric address needs no resolver (whose asynchronous form runs on a thread of its own).
  boost::system::error_code aec;
  auto ip = asio::ip::make_address(hp->host, aec);
  unsigned short port = 0;
  auto [end, pec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (!aec && pec == std::errc() && end == hp->port.data() + hp->port.size()) {
    auto [cec] = co_await socket.async_connect(tcp::endpoint(ip, port), asio::as_tuple(asio::use_awaitable));
    if (cec) co_return fail(io_error(cec));
    // Turns off Nagle's algorithm, so that small writes are not held back to be merged.
    socket.set_option(tcp::no_delay(true));
    co_return std::move(socket);
  }
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(hp->host, hp->port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail(io_error(rec));
  if (endpoints.empty()) co_return fail(Error("could not resolve to any address"));
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return fail(io_error(cec));
  socket.set_option(tcp::no_delay(true));
  co_return std::move(socket);
}

// Opens the request's own connection and writes the request frame, each step bounded by `limit`.
asio::awaitable<Result<tcp::socket>> send_request(const std::string& address, std::uint8_t kind, ByteView payload,
                                                  std::chrono::seconds limit) {
  // Each step is a named local: g++ 12 mishandles temporaries inside co_await expressions.
  auto connecting = open_connection(address);
  // Connecting and writing each get the full limit: with the default of 60 s this function may
  // take about 120 s, and the caller's wait for the reply is counted separately.
  auto socket = co_await within(std::move(connecting), limit, timed_out(limit));
  if (!socket) co_return fail(socket.error());
  auto writing = write_frame(*socket, kind, payload);
  auto sent = co_await within(std::move(writing), limit, timed_out(limit));
  if (!sent) co_return fail(sent.error());
  co_return std::move(*socket);
}

// Builds the request payload with a fresh nonce and the current time.
Result<Bytes> make_request(relay::Op op, const relay::Token& token, ByteView blob, const RelaySettings& s) {
  // The proof of work is solved inside this plain call, so the calling thread is busy until it
  // ends and the step timeout does not cover it.
  auto nonce = random_array<8>();
  relay::PowOptions pow;
  pow.threads = s.pow_threads;
  if (s.pow_low_priority) pow.worker_start = platform::lower_thread_priority;
  // A null key pointer stands for a relay used without a key.
  return relay::build_request(op, token, blob, s.key ? &*s.key : nullptr, s.difficulty, s.clock->now_seconds(), nonce,
                              pow);
}

}  // namespace

asio::awaitable<Status> RelayClient::deposit(const relay::Token& token, ByteView blob) const {
  {
    // Checked before make_request so that no proof of work is spent on an address this build
    // cannot reach.
    auto hp = split_host_port(address_);
    if (ends_with_onion(hp ? hp->host : address_)) co_return fail(no_tor_error(address_));
  }
  auto payload = make_request(relay::Op::Deposit, token, blob, settings_);
  if (!payload) co_return fail(payload.error());
  // The payload is passed on as a view; it lives in this coroutine's frame, which outlasts the
  // sending.
  auto sending = send_request(address_, relay::request_kind(relay::Op::Deposit), *payload, settings_.step_timeout);
  auto socket = co_await std::move(sending);
  if (!socket) co_return fail(socket.error());
  auto reading = read_frame(*socket);
  auto reply = co_await within(std::move(reading), settings_.step_timeout, timed_out(settings_.step_timeout));
  // By now the request has been written, so this error leaves open whether the relay stored the
  // blob.
  if (!reply) co_return fail(Error("no relay reply: " + reply.error().full()));
  if (reply->kind == frame_kind::kRelayAck) co_return Status{};
  if (reply->kind == frame_kind::kRelayRejected)
    co_return fail(Error("relay rejected the deposit: " + utf8_lossy(reply->payload)));
  co_return fail(Error("unexpected relay reply"));
}

// The op selects both the request that is built and the frame kind it is sent under; the reply is
// handled alike for each op.
asio::awaitable<Result<relay::BlobList>> RelayClient::fetch(relay::Op op, const relay::Token& token) const {
  {
    auto hp = split_host_port(address_);
    if (ends_with_onion(hp ? hp->host : address_)) co_return fail(no_tor_error(address_));
  }
  auto payload = make_request(op, token, {}, settings_);
  if (!payload) co_return fail(payload.error());
  auto sending = send_request(address_, relay::request_kind(op), *payload, settings_.step_timeout);
  auto socket = co_await std::move(sending);
  if (!socket) co_return fail(socket.error());
  auto reading = read_frame(*socket);
  auto reply = co_await within(std::move(reading), settings_.step_timeout, timed_out(settings_.step_timeout));
  if (!reply) co_return fail(reply.error());
  if (reply->kind == frame_kind::kRelayRejected)
    co_return fail(Error("relay rejected the request: " + utf8_lossy(reply->payload)));
  // A reply of some other kind yields an empty list here, whereas deposit reports it as an error.
  if (reply->kind != frame_kind::kRelayBlobs) co_return relay::BlobList{};
  co_return relay::parse_counted_blob_list(reply->payload);
}

asio::awaitable<Result<relay::BlobList>> RelayClient::pull_list(const relay::Token& token) const {
  // Hands back fetch's awaitable without being a coroutine itself; the token is still held by
  // reference and must live until the result is in.
  return fetch(relay::Op::Pull, token);
}

// Drops the list's count, so a caller that must know whether more blobs wait uses pull_list or
// pull_all.
asio::awaitable<Result<std::vector<Bytes>>> RelayClient::pull(const relay::Token& token) const {
  auto list = co_await fetch(relay::Op::Pull, token);
  if (!list) co_return fail(list.error());
  co_return std::move(list->blobs);
}

asio::awaitable<Result<std::vector<Bytes>>> RelayClient::peek(const relay::Token& token) const {
  auto list = co_await fetch(relay::Op::Peek, token);
  if (!list) co_return fail(list.error());
  co_return std::move(list->blobs);
}

asio::awaitable<RelayClient::Drained> RelayClient::pull_all(const relay::Token& token) const {
  Drained out;
  // Status and complete have to be read together. If the third pull fails, the blobs of the first
  // two are returned with its error; if all 64 replies say that more waits, status is a success
  // but complete stays false.
  for (int i = 0; i < kMaxPullsPerToken; ++i) {
    auto list = co_await pull_list(token);
    if (!list) {
      out.status = fail(list.error());
      co_return out;
    }
    for (Bytes& b : list->blobs) out.blobs.push_back(std::move(b));
    if (!list->more_waiting()) {
      out.complete = true;
      break;
    }
  }
  co_return out;
}

// Takes the tokens by value, so the coroutine owns them however long the watch lasts.
asio::awaitable<Result<RelayClient::Watched>> RelayClient::watch(std::vector<relay::Token> tokens,
                                                                 std::uint32_t wait) const {
  {
    auto hp = split_host_port(address_);
    if (ends_with_onion(hp ? hp->host : address_)) co_return fail(no_tor_error(address_));
  }
  const Bytes body = relay::encode_watch_body(wait, tokens);
  // The watched tokens travel in the body, so the request's own token field is left at its
  // default.
  auto payload = make_request(relay::Op::Watch, relay::Token{}, body, settings_);
  if (!payload) co_return fail(payload.error());
  auto sending = send_request(address_, relay::request_kind(relay::Op::Watch), *payload, settings_.step_timeout);
  auto socket = co_await std::move(sending);
  if (!socket) co_return fail(socket.error());
  // The relay may rightly stay silent for the whole wait, so that time is added to the step
  // timeout. The wait is capped as the relay caps it: a huge value adds only kMaxWatchSeconds, and
  // 0 leaves the plain step timeout.
  const auto limit = settings_.step_timeout + std::chrono::seconds(std::min(wait, relay::kMaxWatchSeconds));
  auto reading = read_frame(*socket);
  auto reply = co_await within(std::move(reading), limit, timed_out(limit));
  if (!reply) co_return fail(reply.error());
  Watched out;
  if (reply->kind == frame_kind::kRelayRejected) {
    // Only this exact rejection text sets the flag and counts as a success; other rejections
    // become errors.
    if (utf8_lossy(reply->payload) == relay::kRejectUnknown) {
      out.unknown = true;
      co_return out;
    }
    co_return fail(Error("relay rejected the request: " + utf8_lossy(reply->payload)));
  }
  if (reply->kind == frame_kind::kRelayBlobs) out.tokens = relay::parse_token_list(reply->payload);
  co_return out;
}

Result<RelayClient::Watched> RelayClient::watch_blocking(std::vector<relay::Token> tokens, std::uint32_t wait) const {
  return run_to_completion(watch(std::move(tokens), wait));
}

// Passing the token and blob by reference works here because the call returns only once the
// coroutine has finished.
Status RelayClient::deposit_blocking(const relay::Token& token, ByteView blob) const {
  return run_to_completion(deposit(token, blob));
}
Result<std::vector<Bytes>> RelayClient::pull_blocking(const relay::Token& token) const {
  return run_to_completion(pull(token));
}
Result<std::vector<Bytes>> RelayClient::peek_blocking(const relay::Token& token) const {
  return run_to_completion(peek(token));
}
RelayClient::Drained RelayClient::pull_all_blocking(const relay::Token& token) const {
  return run_to_completion(pull_all(token));
}

}  // namespace quorlan::net
