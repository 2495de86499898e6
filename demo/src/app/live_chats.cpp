/*
 * Runs chats that peers opened and connects them to the views showing them. adopt starts an engine
 * and a pump for each chat; the engine's events go through pump and route to the views, and a
 * view's lines go back through send. A chat outlives its views: it may start before one is open,
 * and has at most one driver at a time. The lists of chats, views and unseen texts, and the links
 * between them, are shared under mutex_, which is not held across a co_await.
 */
#include "app/live_chats.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat/event_text.h"

namespace quorlan::app {
namespace {

namespace asio = boost::asio;
using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Never waits, so it can be called under the mutex. A null queue is a closed view, and a send that
// is refused is dropped.
void push(chat::ChatQueue* events, std::string frame) {
  if (events != nullptr) (void)events->try_send(boost::system::error_code{}, std::move(frame));
}

}  // namespace

// Shared by the list, the pump, the engine's completion handler and the driving view, so it lasts
// until the last of them lets go. Both queues are bound to the chat's strand.
struct LiveChats::Incoming {
  Incoming(asio::any_io_executor ex, std::string who)
      : contact(std::move(who)), lines(ex, chat::kUnboundedQueue), events(ex, chat::kUnboundedQueue) {}
  std::string contact;
  chat::ChatQueue lines;            // page -> chat
  chat::ChatQueue events;           // chat -> pump
  std::vector<std::string> status;  // the lines a view gets on attaching, in order
  View* driver = nullptr;           // the view whose lines go out here
  bool over = false;                // the peer has gone
};

// A page's hold on one contact. The owner's list keeps plain pointers to views, so the destructor
// has to take this one out; the LiveChats object and the events queue must outlast the open view.
class LiveChats::View {
 public:
  View(LiveChats& owner, std::string who, chat::ChatQueue& queue)
      : owner_(owner), contact(std::move(who)), events(&queue), wake(owner.executor_, 1) {}
  ~View() { owner_.close(*this); }
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  LiveChats& owner_;
  std::string contact;
  chat::ChatQueue* events;  // null once closed
  std::shared_ptr<Incoming> driving;
  Wake wake;  // signalled when a chat of the contact arrives; closed with the view
};

void LiveChats::adopt(DirectChat chat, const PublicIdentity& own, std::string peer_address) {
  // One strand for the engine and the pump of this chat, so the two do not run at the same moment;
  // other chats go on independently.
  auto strand = asio::make_strand(executor_);
  auto incoming = std::make_shared<Incoming>(strand, chat.contact);
  const HandshakeOutcome& hs = chat.handshake;
  if (chat.pin.kind == store::PinOutcome::Kind::KeyChanged) {
    incoming->status.push_back("sys\n⚠️ identity for '" + chat.contact +
                               "' has CHANGED since you pinned it — previously " + chat.pin.previous_fingerprint +
                               ", now " + chat.pin.presented_fingerprint + ". Verify before trusting.");
  }
  // These lines are kept, not sent, since there may be no view yet; attach replays them. They are
  // built before the ratchet and the connection are moved into the session.
  incoming->status.push_back("sys\n✓ peer " + peer_address + " connected; verified " + hs.peer_fingerprint);
  incoming->status.push_back("sys\nsafety emoji: " + hs.safety_number);
  incoming->status.push_back("sys\nidentity code: " + identity_code(own, hs.peer_identity));
  chat::ChatSession session{std::move(chat.connection),
                            std::move(chat.handshake.ratchet),
                            chat.contact,
                            false,
                            std::nullopt,
                            profile_,
                            received_folder_};
  {
    std::lock_guard lock(mutex_);
    // Listed before the views are woken, so that a woken view finds the chat when it tries to
    // attach.
    chats_.push_back(incoming);
    // A view waiting for this contact takes the chat over.
    for (View* v : views_) {
      // The wake queue holds one signal. A further one may be refused without harm, because a
      // woken view searches the whole list again. Several views may wake; the first to attach gets
      // the chat.
      if (v->contact == incoming->contact && !v->driving) (void)v->wake.try_send(boost::system::error_code{});
    }
  }
  // Closing the events queue is what ends the pump. The captured pointer also keeps both queues
  // alive for as long as the engine uses them.
  auto closing = [incoming](auto&&...) { incoming->events.close(); };
  asio::co_spawn(strand, chat::run_bridge_chat(std::move(session), incoming->lines, incoming->events), closing);
  asio::co_spawn(strand, pump(incoming), asio::detached);
}

asio::awaitable<void> LiveChats::pump(std::shared_ptr<Incoming> chat) {
  for (;;) {
    auto [ec, event] = co_await chat->events.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    route(*chat, std::move(event));
  }
  std::lock_guard lock(mutex_);
  chat->over = true;
  if (chat->driver != nullptr) chat->driver->driving.reset();
  chat->driver = nullptr;
  std::erase(chats_, chat);
}

// A text goes to every view of the contact (or is kept unseen); everything else to the driver.
void LiveChats::route(Incoming& chat, std::string event) {
  std::lock_guard lock(mutex_);
  if (event.starts_with("peer\n")) {
    bool shown = false;
    for (View* v : views_) {
      // Texts go to views that do not drive the chat as well, so two pages on one contact both
      // show them.
      if (v->contact != chat.contact || v->events == nullptr) continue;
      push(v->events, event);
      shown = true;
    }
    if (!shown) {
      // Five characters is the length of "peer\n": the event "peer\nhello" is stored as "hello".
      // The counter gives each kept line its own id.
      unseen_.push_back({chat.contact, "live-" + std::to_string(next_id_++), event.substr(5)});
      arrivals_->message(chat.contact, std::string_view(event).substr(5));
    }
    return;
  }
  if (event == "sys\n" + std::string(chat::kDisconnectedText)) {
    // Gone: no view can take this chat over any more, and its lines queue ends the engine.
    chat.over = true;
    chat.lines.close();
  }
  // The driver still gets the disconnect line itself. With no driver the event is dropped; only
  // texts are kept for later.
  if (chat.driver != nullptr) push(chat.driver->events, std::move(event));
}

std::shared_ptr<LiveChats::View> LiveChats::open_view(std::string contact, chat::ChatQueue& events) {
  auto view = std::make_shared<View>(*this, std::move(contact), events);
  std::lock_guard lock(mutex_);
  views_.push_back(view.get());
  return view;
}

bool LiveChats::attach(View& view) {
  std::lock_guard lock(mutex_);
  if (view.events == nullptr) return false;
  // Calling again while the chat runs is harmless: it reports success without replaying the status
  // lines.
  if (view.driving && !view.driving->over) return true;
  for (const auto& c : chats_) {
    // Takes the chat that arrived first among those of this contact that are still running and
    // have no driver.
    if (c->contact != view.contact || c->over || c->driver != nullptr) continue;
    c->driver = &view;
    view.driving = c;
    for (const std::string& s : c->status) push(view.events, s);
    return true;
  }
  return false;
}

asio::awaitable<bool> LiveChats::wait_attached(View& view) {
  for (;;) {
    if (attach(view)) co_return true;
    // A chat that arrives between the failed attach and this wait is not missed: its signal stays
    // in the queue and the wait returns at once. An error means the view was closed.
    auto [ec] = co_await view.wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
}

bool LiveChats::send(View& view, std::string line) {
  std::lock_guard lock(mutex_);
  if (!view.driving || view.driving->over) return false;
  // Also false when the queue refuses the line, so true means queued for the engine, not delivered
  // to the peer.
  return view.driving->lines.try_send(boost::system::error_code{}, std::move(line));
}

void LiveChats::close(View& view) {
  std::lock_guard lock(mutex_);
  std::erase(views_, &view);
  // The null pointer marks the view as closed for attach and route. Closing the wake queue further
  // down ends a pending wait_attached with false.
  view.events = nullptr;
  if (view.driving && view.driving->driver == &view) view.driving->driver = nullptr;
  view.driving.reset();
  view.wake.close();
}

bool LiveChats::running(const std::string& contact) const {
  std::lock_guard lock(mutex_);
  // Counts chats that no view has attached to yet.
  return std::ranges::any_of(chats_, [&](const auto& c) { return c->contact == contact && !c->over; });
}

std::vector<UnseenLine> LiveChats::take_unseen() {
  std::lock_guard lock(mutex_);
  // Hands the lines over and leaves the list empty in one step under the lock, so no line is
  // returned twice or lost between.
  return std::exchange(unseen_, {});
}

void LiveChats::forget_unseen(const std::string& contact) {
  std::lock_guard lock(mutex_);
  std::erase_if(unseen_, [&](const UnseenLine& l) { return l.contact == contact; });
}

void LiveChats::shutdown() {
  std::lock_guard lock(mutex_);
  // Lets go of the list's share only; a pump or a view that holds a chat keeps it alive.
  chats_.clear();
}

}  // namespace quorlan::app
