#include "api/delivery.h"

#include <algorithm>
#include <filesystem>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/json.h"
#include "api/routes.h"
#include "app/invites.h"
#include "app/onboarding.h"
#include "app/prekeys.h"

namespace quorlan::api {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kRetry = 8s;        // the page's poll period: after a relay error
constexpr auto kAskAgain = 300s;   // a relay without the watch: how soon to try it again
constexpr auto kUpkeepLook = 60s;  // the upkeep's longest pause between two looks at its schedule

std::string message_json(const app::PolledMessage& m) {
  return "{\"contact\":" + json_quote(m.contact) + ",\"id\":" + json_quote(m.message_id) +
         ",\"text\":" + json_quote(m.text) + "}";
}

std::string accepted_json(const std::vector<app::AcceptedRequest>& accepted) {
  std::string out = "{\"accepted\":[";
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i != 0) out += ',';
    out += "{\"name\":" + json_quote(accepted[i].name) + ",\"sas\":" + json_quote(accepted[i].safety_number) + "}";
  }
  return out + "]}";
}

bool contains(const std::vector<relay::Token>& list, const relay::Token& t) {
  return std::find(list.begin(), list.end(), t) != list.end();
}

// Cuts a wait on `timer` short from any thread, once the timer's coroutine is gone a no-op.
std::function<void()> waker(const std::shared_ptr<asio::steady_timer>& timer, asio::any_io_executor ex) {
  return [weak = std::weak_ptr<asio::steady_timer>(timer), ex] {
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  };
}

}  // namespace

void Delivery::start() {
  auto strand = asio::make_strand(api_.workers);
  asio::co_spawn(strand, run(), asio::detached);
  asio::co_spawn(strand, upkeep(), asio::detached);
}

void Delivery::upkept(const std::vector<PublicIdentity>& done, std::uint64_t hour) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    for (const auto& c : done) {
      auto [it, taken_on] = upkept_.try_emplace(c, hour);
      it->second = hour;
      if (taken_on) wake = wake_upkeep_;
    }
  }
  // A contact taken on has its next upkeep at its slot of the next hour, which may come before
  // the upkeep's next look.
  if (wake) wake();
}

asio::awaitable<void> Delivery::upkeep() {
  auto ex = co_await asio::this_coro::executor;
  auto pause_timer = std::make_shared<asio::steady_timer>(ex);
  asio::steady_timer& pause = *pause_timer;
  {
    std::lock_guard lock(mu_);
    wake_upkeep_ = waker(pause_timer, ex);
  }
  for (;;) {
    const platform::Clock& clock = api_.profile.clock();
    const std::uint64_t now = clock.now_seconds();
    const std::uint64_t hour = now / 3600;
    // Looked at again at least every minute: contacts come and go, and a machine that slept
    // finds its steady timers behind the wall clock.
    std::uint64_t next = now + static_cast<std::uint64_t>(kUpkeepLook.count());
    std::vector<PublicIdentity> due;
    bool taken_on = false;  // before the loop took on a contact, nothing is read (nor created)
    {
      std::lock_guard lock(mu_);
      taken_on = !upkept_.empty();
    }
    auto contacts = taken_on ? app::contact_inboxes(api_.profile, 1, 0)
                             : Result<std::vector<app::ContactInboxes>>(std::vector<app::ContactInboxes>{});
    if (contacts) {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < contacts->size(); ++i) {
        // Contacts the loop has not taken on get their upkeep from its first poll of them.
        auto it = upkept_.find((*contacts)[i].contact);
        if (it == upkept_.end()) continue;
        const std::uint64_t slot = app::upkeep_second(i, contacts->size());
        if (it->second >= hour) {
          // Done for this hour: the next look is at its slot in the next hour at the latest.
          next = std::min(next, (hour + 1) * 3600 + slot);
          continue;
        }
        const std::uint64_t at = hour * 3600 + slot;
        if (at <= now) {
          due.push_back(it->first);
        } else {
          next = std::min(next, at);
        }
      }
    }
    auto address = effective_relay(api_);
    if (!due.empty() && address) {
      const net::RelayClient relay = relay_client(api_, *address);
      auto done = co_await app::offline_upkeep(api_.profile, relay, due);
      if (done) {
        upkept(due, hour);
        continue;
      }
      // A channel that could not be read or saved: tried again at the next look.
      next = now + static_cast<std::uint64_t>(kUpkeepLook.count());
    }
    pause.expires_after(std::chrono::seconds(next - now));
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

bool Delivery::watching() const {
  std::lock_guard lock(mu_);
  return watching_;
}

void Delivery::set_watching(bool on) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    if (watching_ == on) return;
    watching_ = on;
    for (auto& [id, w] : waiters_) wake.push_back(w);
  }
  for (auto& w : wake) w();  // the event streams tell their pages
}

void Delivery::stop() {
  std::function<void()> renew, wake_upkeep;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters;
  {
    std::lock_guard lock(mu_);
    renew.swap(renew_);
    wake_upkeep.swap(wake_upkeep_);
    waiters.swap(waiters_);
  }
}

void Delivery::renew() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    wake = renew_;
  }
  if (wake) wake();
}

void Delivery::publish_taken(const std::vector<app::PolledMessage>& messages) {
  std::vector<Event> events;
  for (const auto& m : messages) {
    api_.arrivals.message(m.contact, m.text);
    events.push_back({"message", message_json(m)});
  }
  publish(std::move(events));
}

void Delivery::publish(std::vector<Event> events) {
  if (events.empty()) return;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    for (auto& e : events) pending_.push_back(std::move(e));
    for (auto& [id, w] : waiters_) wake.push_back(w);
  }
  for (auto& w : wake) w();
}

bool Delivery::covers(const std::vector<relay::Token>& inboxes) const {
  std::lock_guard lock(mu_);
  return std::all_of(inboxes.begin(), inboxes.end(), [&](const relay::Token& t) { return contains(covered_, t); });
}

std::vector<Delivery::Event> Delivery::take(std::string_view name) {
  std::vector<Event> out;
  std::lock_guard lock(mu_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->name == name) {
      out.push_back(std::move(*it));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

asio::awaitable<std::vector<Delivery::Event>> Delivery::next_events(std::chrono::seconds wait) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, wait);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (!pending_.empty()) {
      std::vector<Event> out(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
      pending_.clear();
      co_return out;
    }
    id = ++next_waiter_;
    std::weak_ptr<asio::steady_timer> weak = timer;
    waiters_.emplace_back(id, [weak, ex] {
      asio::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
  }
  (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mu_);
  std::erase_if(waiters_, [id](const auto& w) { return w.first == id; });
  std::vector<Event> out(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
  pending_.clear();
  co_return out;
}

asio::awaitable<void> Delivery::run() {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  auto sleep = [&pause](std::chrono::seconds s) -> asio::awaitable<void> {
    pause.expires_after(s);
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  auto renew_timer = std::make_shared<asio::steady_timer>(ex);
  {
    std::lock_guard lock(mu_);
    renew_ = waker(renew_timer, ex);
  }

  constexpr std::uint64_t kNever = ~std::uint64_t{0};
  std::uint64_t full_poll_due = 0;   // the first hour in which a full poll is due (kNever: none)
  std::uint64_t turn_hour = kNever;  // the hour of the last turn
  std::vector<relay::Token> quiet;   // named once but brought nothing: left out until the next hour
  std::string round_relay;           // the relay of the last turn
  bool lacks_watch = false;          // the relay answered the last watch "unknown"
  for (;;) {
    auto address = effective_relay(api_);
    if (!address) {
      set_watching(false);
      co_await sleep(kRetry);
      continue;
    }
    // A profile gets its identity from its first use (the page's first request), not from the
    // loop: until then nothing can arrive for it.
    if (std::error_code ec; !std::filesystem::exists(api_.profile.identity_path(), ec)) {
      co_await sleep(2s);
      continue;
    }
    const net::RelayClient relay = relay_client(api_, *address);
    const std::uint64_t hour = api_.profile.clock().hour_slot();
    const std::uint64_t last_hour = hour == 0 ? 0 : hour - 1;
    if (*address != round_relay) full_poll_due = 0;  // a relay newly set: a full poll there first
    round_relay = *address;

    auto contacts = app::contact_inboxes(api_.profile, last_hour, hour + 1);
    std::vector<PublicIdentity> all, fresh;  // every contact; those the loop has not taken on
    if (contacts) {
      std::lock_guard lock(mu_);
      for (const auto& c : *contacts) {
        all.push_back(c.contact);
        if (!upkept_.contains(c.contact)) fresh.push_back(c.contact);
      }
    }
    if (hour >= full_poll_due) {
      // A full poll: what arrived while no watch covered it (before the start, after an outage),
      // and every contact's upkeep for this hour. Published under the lock that the poll routes
      // take too, so that a route that ran after the loop finds what it took in.
      bool complete = false;
      {
        auto guard = co_await take_lock(api_.locks.offline);
        (void)co_await app::settle_acceptances(api_.profile, relay);
        auto polled = co_await app::offline_poll(api_.profile, relay);
        if (polled) publish_taken(polled->messages);
        complete = polled && !polled->relay_unanswered;
      }
      {
        auto guard = co_await take_lock(api_.locks.contacts);
        auto run = co_await app::invite_accept(api_.profile, relay);
        if (run && !run->accepted.empty()) publish({{"contacts", accepted_json(run->accepted)}});
      }
      // An incomplete poll is made again at the next hour boundary, not at once: the relay that
      // left a pull unanswered is asked again by the watch meanwhile.
      full_poll_due = complete ? kNever : hour + 1;
      upkept(all, hour);
      quiet.clear();
    } else {
      if (hour != turn_hour) {
        // An hour boundary while the watch held without a gap: every inbox of the hours before
        // the last one was watched until now and emptied when named, so the next full poll (the
        // next start, say) begins at the last hour. The last hour's inboxes stay watched.
        (void)app::advance_poll_epoch(api_.profile, last_hour);
        quiet.clear();
      }
      if (!fresh.empty()) {
        // A contact new since the loop last looked gets a poll of its own inboxes: it publishes
        // the prekeys the contact's sends look for, and takes what it may have sent already.
        std::vector<relay::Token> new_inboxes;
        for (const auto& c : *contacts) {
          if (std::find(fresh.begin(), fresh.end(), c.contact) == fresh.end()) continue;
          new_inboxes.insert(new_inboxes.end(), c.inboxes.begin(), c.inboxes.end() - 1);  // not the next hour's
        }
        auto guard = co_await take_lock(api_.locks.offline);
        auto polled = co_await app::offline_poll_tokens(api_.profile, relay, new_inboxes);
        if (polled) {
          publish_taken(polled->messages);
          upkept(fresh, hour);
          if (polled->relay_unanswered) full_poll_due = std::min(full_poll_due, hour + 1);
        }
      }
    }
    turn_hour = hour;
    if (contacts) {
      std::vector<relay::Token> covered;
      {
        std::lock_guard lock(mu_);
        for (const auto& c : *contacts) {
          if (upkept_.contains(c.contact)) covered.insert(covered.end(), c.inboxes.begin(), c.inboxes.end());
        }
        covered_ = std::move(covered);
      }
    }

    auto inboxes = app::inbox_tokens(api_.profile);
    auto invites = app::invite_request_tokens(api_.profile);
    auto acceptances = app::acceptance_tokens(api_.profile);
    std::vector<relay::Token> tokens;
    for (const auto* list :
         {inboxes ? &*inboxes : nullptr, invites ? &*invites : nullptr, acceptances ? &*acceptances : nullptr}) {
      if (list == nullptr) continue;
      for (const auto& t : *list) {
        if (!contains(quiet, t) && !contains(tokens, t) && tokens.size() < relay::kMaxWatchTokens) tokens.push_back(t);
      }
    }
    renew_timer->expires_at(asio::steady_timer::time_point::max());
    if (tokens.empty()) {
      // Nothing can arrive yet: wait for a contact or an invite (or the page's next poll period).
      pause.expires_after(kRetry);
      (void)co_await (pause.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                      renew_timer->async_wait(asio::as_tuple(asio::use_awaitable)));
      continue;
    }
    const std::uint64_t to_hour = 3600 - api_.profile.clock().now_seconds() % 3600 + 1;
    const auto wait = static_cast<std::uint32_t>(std::min<std::uint64_t>(relay::kMaxWatchSeconds, to_hour));
    // A relay that lacked the watch is asked again, but the page keeps polling until it answers.
    if (!lacks_watch) set_watching(true);
    auto watching = relay.watch(tokens, wait);
    auto outcome = co_await (std::move(watching) || renew_timer->async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) continue;  // renewed: the queues to watch changed
    auto& watched = std::get<0>(outcome);
    if (!watched) {
      // The page polls meanwhile; a full poll follows once the relay answers again.
      set_watching(false);
      full_poll_due = 0;
      co_await sleep(kRetry);
      continue;
    }
    lacks_watch = watched->unknown;
    if (watched->unknown) {
      set_watching(false);
      full_poll_due = 0;
      co_await sleep(kAskAgain);
      continue;
    }
    const std::vector<relay::Token>& named = watched->tokens;
    if (named.empty()) {
      // Renewed after each answer; friend requests sent by this profile are looked for now.
      auto guard = co_await take_lock(api_.locks.offline);
      (void)co_await app::settle_acceptances(api_.profile, relay);
      continue;
    }
    std::vector<relay::Token> inbox_named, invite_named, acceptance_named;
    for (const auto& t : named) {
      if (inboxes && contains(*inboxes, t)) inbox_named.push_back(t);
      else if (invites && contains(*invites, t)) invite_named.push_back(t);
      else if (acceptances && contains(*acceptances, t)) acceptance_named.push_back(t);
    }
    if (!acceptance_named.empty()) {
      // A friend request of this profile was accepted: the messages held for it go out now.
      auto guard = co_await take_lock(api_.locks.offline);
      auto settled = co_await app::settle_acceptances(api_.profile, relay);
      if (!settled || settled->accepted.empty())
        quiet.insert(quiet.end(), acceptance_named.begin(), acceptance_named.end());
    }
    if (!inbox_named.empty()) {
      bool unanswered = false;
      {
        auto guard = co_await take_lock(api_.locks.offline);
        auto polled = co_await app::offline_poll_tokens(api_.profile, relay, inbox_named);
        if (polled) publish_taken(polled->messages);
        unanswered = polled && polled->relay_unanswered;
      }
      if (unanswered) {
        // What the relay did not hand out is named again by the next watch; should the hour turn
        // first, the full poll at the boundary takes it.
        full_poll_due = std::min(full_poll_due, hour + 1);
        co_await sleep(kRetry);
      }
    }
    if (!invite_named.empty()) {
      auto guard = co_await take_lock(api_.locks.contacts);
      auto run = co_await app::invite_accept(api_.profile, relay);
      if (run && !run->accepted.empty()) {
        publish({{"contacts", accepted_json(run->accepted)}});
      } else {
        // Requests that do not open stay on the relay (a peek keeps them): not named again
        // before the next hour.
        quiet.insert(quiet.end(), invite_named.begin(), invite_named.end());
      }
    }
  }
}

}  // namespace quorlan::api
