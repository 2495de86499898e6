// "Available for live chat": while the switch is on, this app listens for its contacts through a
// live transport, answers each chat that comes in (handshake, identity check, pin, into the
// contact's own conversation) and hands it to LiveChats, and publishes its directory record to
// every contact with a pairwise root now and at the start of every hour. The switch and the port
// are kept in the profile's settings file, so a restart listens where the published records say.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/routes.h"
#include "app/live_chats.h"
#include "net/live_transport.h"

namespace quorlan::api {

struct LiveStatus {
  bool on = false;
  std::string address;             // where contacts reach this app; "" while not listening
  std::string problem;             // why it is not listening or not published; "" when all is well
  std::size_t published = 0;       // contacts the last publishing reached
  std::uint64_t published_at = 0;  // Unix seconds of the last publishing; 0: none yet
};

class LiveService {
 public:
  // `api` (its profile, locks, workers) must outlive this; `io` runs the listener and the chats.
  LiveService(Api& api, boost::asio::any_io_executor io, std::unique_ptr<net::LiveTransport> transport);
  LiveService(const LiveService&) = delete;
  LiveService& operator=(const LiveService&) = delete;

  app::LiveChats& chats() { return chats_; }

  // Switches on (listening and publishing) or off (no new chats; running ones go on), keeping
  // the choice in the settings. Errors: settings read or save errors; a switch that is on but
  // cannot listen or publish says why in `problem`.
  boost::asio::awaitable<Result<LiveStatus>> set(bool on);
  // At start-up: switches on when the settings say so.
  boost::asio::awaitable<void> resume();
  LiveStatus status() const;
  // Publishes again now (a contact was added), when switched on.
  void republish();
  // Once the server's runtime has stopped, before it is destroyed: closes the listener and lets
  // go of the chats, whose connections belong to that runtime.
  void shutdown();

 private:
  struct Run;
  boost::asio::awaitable<void> start(std::uint16_t port);
  void stop_running();
  boost::asio::awaitable<void> accept_loop(std::shared_ptr<Run> run);
  boost::asio::awaitable<void> answer(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> publish_loop(std::shared_ptr<Run> run);
  void set_problem(const std::shared_ptr<Run>& run, std::string problem);

  Api& api_;
  boost::asio::any_io_executor io_;
  std::unique_ptr<net::LiveTransport> transport_;
  app::LiveChats chats_;
  app::AsyncMutex switching_;  // one switch at a time
  mutable std::mutex mutex_;
  LiveStatus status_;
  std::size_t answering_ = 0;  // connections in their handshake, under mutex_
  std::shared_ptr<Run> run_;
};

}  // namespace quorlan::api
