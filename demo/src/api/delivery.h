// The delivery loop of an open profile: instead of the page polling every contact's queue every
// 8 seconds, one background loop holds a relay watch on every queue a message or a friend
// request can arrive in now (each contact's inbox of this hour and the previous one, the
// pending invites' request queues), pulls only the queues the relay names, opens what arrived and
// hands it to the page at once through the event stream (and, for a page that is not listening,
// through the poll routes). The watch is renewed after each answer and at each hour boundary
// (when the loop also forgets the queues it left out, below). One full poll catches up on what
// arrived while no watch covered the queues: when the loop starts, when the relay changes, after
// the watch failed or a pull went unanswered. While the watch holds without a gap, a boundary
// needs no poll: the inboxes of the hour before are still watched, and the poll epoch moves on.
// The rest of a poll's work, keeping each contact's outbox flushed and its prekeys in sight, is
// done a contact at a time spread over each hour (upkeep_second), not all at the boundary.
// A relay without the watch answers "unknown": the loop then leaves the polling to the page's
// 8-second schedule and asks again every few minutes. Thread-safe.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/offline.h"

namespace quorlan::api {

struct Api;

class Delivery {
 public:
  explicit Delivery(Api& api) : api_(api) {}

  // Starts the loop on the API's worker executor; it ends with the executor.
  void start();
  // Lets go of everything that refers to the executors (before they go): renew() and the event
  // streams are not woken any more.
  void stop();

  // Whether the relay answers the watch: then the poll routes answer from what the loop took in.
  bool watching() const;

  // One event for the page: "message" (data {"contact","id","text"}) or "contacts" (data
  // {"accepted":[{"name","sas"}]}), its data a JSON object.
  struct Event {
    std::string name;
    std::string data;
  };
  // The events not yet handed to a page, waiting up to `wait` for one or for watching() to
  // change (an empty list: none came).
  // Called from the event stream's executor.
  boost::asio::awaitable<std::vector<Event>> next_events(std::chrono::seconds wait);
  // The same without waiting, for the poll routes: the pending events called `name`.
  std::vector<Event> take(std::string_view name);

  // Whether the loop has taken on every inbox in `inboxes` (a contact added since has its first
  // poll made by the poll route, which publishes the prekeys its sends look for).
  bool covers(const std::vector<relay::Token>& inboxes) const;

  // The queues to watch changed (an invite made or used): the watch is renewed now.
  void renew();

 private:
  boost::asio::awaitable<void> run();
  // The hourly upkeep of the contacts the loop has taken on, each at its second of the hour.
  boost::asio::awaitable<void> upkeep();
  // The contacts in `done` had their upkeep in `hour`.
  void upkept(const std::vector<PublicIdentity>& done, std::uint64_t hour);
  void publish(std::vector<Event> events);
  // The page's events for messages taken in, which are reported to the arrivals board as well.
  void publish_taken(const std::vector<app::PolledMessage>& messages);
  void set_watching(bool on);

  Api& api_;
  mutable std::mutex mu_;
  bool watching_ = false;
  std::deque<Event> pending_;
  // The inboxes (of the last hour, this one and the next) of the contacts the loop has taken on.
  std::vector<relay::Token> covered_;
  // The contacts the loop has taken on and the hour of each one's last upkeep.
  std::map<PublicIdentity, std::uint64_t> upkept_;
  std::uint64_t next_waiter_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters_;  // wakes the event streams
  std::function<void()> renew_;                                           // wakes the loop's watch
  std::function<void()> wake_upkeep_;  // wakes the upkeep when the loop takes on a contact
};

}  // namespace quorlan::api
