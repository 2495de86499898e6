// RelayClient: deposit, pull and peek against a relay at "host:port", one TCP connection per
// request, proof of work solved inline and the capability tag added when a relay key is set.
// A RelayClient is a small value; concurrent calls on one instance are fine (no shared state).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <boost/asio/awaitable.hpp>

#include "net/address.h"
#include "platform/clock.h"
#include "quorlan/bytes.h"
#include "quorlan/relay_pow.h"
#include "quorlan/relay_request.h"
#include "quorlan/relay_settings.h"
#include "quorlan/result.h"
#include "quorlan/secret.h"

namespace quorlan::net {

// Relay settings of a client command: the optional relay key and the difficulty to solve for.
struct RelaySettings {
  RelaySettings() = default;
  // Every client of a command gets its own settings: the key is copied with them, explicitly.
  RelaySettings(const RelaySettings& o)
      : key(copy_secret(o.key)),
        difficulty(o.difficulty),
        step_timeout(o.step_timeout),
        pow_threads(o.pow_threads),
        pow_low_priority(o.pow_low_priority) {}
  RelaySettings(RelaySettings&&) = default;
  RelaySettings& operator=(const RelaySettings& o) {
    if (this != &o) *this = RelaySettings(o);
    return *this;
  }
  RelaySettings& operator=(RelaySettings&&) = default;

  std::optional<relay::RelayKey> key;
  unsigned difficulty = relay::kDefaultDifficulty;
  // Each network step of a request (connecting, sending, waiting for the reply) gives up after
  // this long, so that a relay that accepts and never answers cannot hang a command.
  std::chrono::seconds step_timeout{60};
  // Threads a proof-of-work search is split over (0: one per core); the counter found is the
  // same whatever the number.
  unsigned pow_threads = 0;
  // Run the search's extra threads at a lowered scheduling priority (the desktop app).
  bool pow_low_priority = false;
  // The clock a request is stamped with.
  const platform::Clock* clock = &platform::system_clock();
};

class RelayClient {
 public:
  RelayClient(std::string address, RelaySettings settings)
      : address_(std::move(address)), settings_(std::move(settings)) {}

  const std::string& address() const { return address_; }
  const RelaySettings& settings() const { return settings_; }

  // Coroutine forms, to be awaited on any Boost.Asio executor.
  // Errors: "could not solve proof of work", "relay rejected the deposit: {}",
  // "unexpected relay reply", "no relay reply: {}", connection errors, "timed out after {} s".
  boost::asio::awaitable<Status> deposit(const relay::Token& token, ByteView blob) const;
  // Errors: "relay rejected the request: {}", read and connection errors, "timed out after {} s".
  boost::asio::awaitable<Result<std::vector<Bytes>>> pull(const relay::Token& token) const;
  boost::asio::awaitable<Result<std::vector<Bytes>>> peek(const relay::Token& token) const;

  // A relay reply holds what fits in one frame, so a pull of a large queue returns its front,
  // leaves the rest queued and says so in the list's count (relay::BlobList::more_waiting).
  boost::asio::awaitable<Result<relay::BlobList>> pull_list(const relay::Token& token) const;
  // The most pulls pull_all spends on one token.
  static constexpr int kMaxPullsPerToken = 64;

  struct Drained {
    std::vector<Bytes> blobs;  // everything received, in queue order, even when a later pull failed
    Status status;             // the error of the pull that failed, if one did
    bool complete = false;     // the last reply was known to be whole (the queue is drained)
  };
  // Pulls the token again while the previous reply said that more blobs wait, up to
  // kMaxPullsPerToken pulls; every pull is a full request with its own proof of work.
  boost::asio::awaitable<Drained> pull_all(const relay::Token& token) const;

  // The watch: waits up to `wait` seconds (the relay caps it at relay::kMaxWatchSeconds) until one
  // of `tokens` (1 to relay::kMaxWatchTokens) holds a blob. `unknown`: the relay does not know the
  // request (the caller polls instead). Errors: "relay rejected the request: {}", read and
  // connection errors, "timed out after {} s" (the reply is awaited for the wait plus the step
  // timeout).
  struct Watched {
    bool unknown = false;
    std::vector<relay::Token> tokens;  // those holding blobs, empty when the wait ended
  };
  boost::asio::awaitable<Result<Watched>> watch(std::vector<relay::Token> tokens, std::uint32_t wait) const;
  Result<Watched> watch_blocking(std::vector<relay::Token> tokens, std::uint32_t wait) const;

  // Blocking forms: each runs the coroutine on its own single-threaded runtime. Never call from
  // inside a running Asio executor.
  Status deposit_blocking(const relay::Token& token, ByteView blob) const;
  Result<std::vector<Bytes>> pull_blocking(const relay::Token& token) const;
  Result<std::vector<Bytes>> peek_blocking(const relay::Token& token) const;
  Drained pull_all_blocking(const relay::Token& token) const;

 private:
  boost::asio::awaitable<Result<relay::BlobList>> fetch(relay::Op op, const relay::Token& token) const;

  std::string address_;
  RelaySettings settings_;
};

}  // namespace quorlan::net
