// The chats contacts open with this app while it is available for live chat: each one the
// listener accepted runs here, on the server's runtime, whether or not the page shows it. A page
// view of a contact's chat (one per open chat socket) gets every text that arrives for that
// contact; one view at a time can take an incoming chat over and send on it. Texts that arrive
// while no view of their contact is open are kept as unseen until the page asks for them (they
// are in the history already: the chat engine records every line). Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/arrivals.h"
#include "app/direct_chat.h"
#include "chat/bridge.h"

namespace quorlan::app {

// A text that arrived on an incoming chat while no view of its contact was open.
struct UnseenLine {
  std::string contact;
  std::string id;  // "live-<n>", unique for this run
  std::string text;
};

class LiveChats {
 public:
  // The profile keeps the chats' histories and must outlive this, as must `arrivals`, which hears
  // of every text that no view shows (a view's page reports those it shows). Received files go to
  // `received_folder`.
  LiveChats(boost::asio::any_io_executor executor, const store::Profile& profile, Arrivals& arrivals,
            std::string received_folder)
      : executor_(std::move(executor)),
        profile_(&profile),
        arrivals_(&arrivals),
        received_folder_(std::move(received_folder)) {}
  LiveChats(const LiveChats&) = delete;
  LiveChats& operator=(const LiveChats&) = delete;

  // A settled chat the listener accepted; runs until the peer goes. `own` is this profile's key
  // (for the identity code shown on attaching), `peer_address` the connection's remote address.
  void adopt(DirectChat chat, const PublicIdentity& own, std::string peer_address);

  class View;
  // A page's open chat with `contact`: `events` (which must outlive the view) receives, as
  // "peer\n{}" frames, every text arriving for it on an incoming chat, and once attached the
  // chat's status lines and the answers to its lines. Closing the view (or dropping it) detaches.
  std::shared_ptr<View> open_view(std::string contact, chat::ChatQueue& events);

  // Attaches `view` to its contact's incoming chat when one runs that no other view drives: its
  // status lines ("✓ peer <address> connected; verified <fp>", the safety emoji, the identity
  // code; a changed key first) go to the view's events. False when there is none.
  bool attach(View& view);
  // Waits until `view` is attached (to a chat running now or the next one its contact opens);
  // false once the view is closed.
  boost::asio::awaitable<bool> wait_attached(View& view);
  // Hands a page's line to the chat `view` drives; false (nothing sent) when it drives none.
  bool send(View& view, std::string line);
  // Ends the view: detached, no more events, a waiting wait_attached returns false.
  void close(View& view);

  // Whether an incoming chat with `contact` is running.
  bool running(const std::string& contact) const;
  // Takes the unseen lines, oldest first.
  std::vector<UnseenLine> take_unseen();
  // Forgets the unseen lines of `contact` (the page is about to show its whole history).
  void forget_unseen(const std::string& contact);
  // Lets go of the running chats (their runtime has stopped and is about to go).
  void shutdown();

 private:
  struct Incoming;
  boost::asio::awaitable<void> pump(std::shared_ptr<Incoming> chat);
  void route(Incoming& chat, std::string event);

  boost::asio::any_io_executor executor_;
  const store::Profile* profile_;
  Arrivals* arrivals_;
  std::string received_folder_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Incoming>> chats_;
  std::vector<View*> views_;
  std::vector<UnseenLine> unseen_;
  std::uint64_t next_id_ = 1;
};

}  // namespace quorlan::app
