// Messages that arrive while the application runs, and which of them its user has seen: the one
// place every way a message comes in reports to, and the one place the desktop learns of them.
//
// Whatever takes a message in calls `message(contact, text)`: the offline poll route, the chat
// bridge for each text of a live chat, a delivery loop of its own. The page reports the chat it
// shows (`chat_shown`) and the window reports whether it is on screen and focused
// (`window_state`). From these the board decides, under one lock and in the order of the
// reports, what the desktop is to do, and tells its one Listener: raise a notification (the
// window is hidden or not focused), show how many messages wait unseen (none wait for a chat that
// is on screen in the focused window), withdraw a contact's notification (that chat has been
// seen). Without a listener (no desktop window: the browser fall-back, a server in a test) the
// board still keeps its count, and nobody is told.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace quorlan::app {

// The longest line of a notification, in characters, before "…".
inline constexpr std::size_t kNoticeChars = 80;

// The line a notification shows for a message: the first line of `text` that is not blank, with
// tabs and other control characters as spaces, trimmed, cut to kNoticeChars characters (then
// followed by "…"). Text that is not valid UTF-8 is decoded leniently first.
std::string notice_line(std::string_view text);

class Arrivals {
 public:
  // What the desktop is to do. Each is called with the board's lock held, in the order of the
  // reports, on whichever thread reported: it must return at once (hand the work to its own
  // thread) and must not call back into the board. Any of them may be empty.
  struct Listener {
    // A message from `contact` arrived while the window is hidden or not focused; `line` is its
    // notice_line.
    std::function<void(const std::string& contact, const std::string& line)> notify;
    // The number of messages waiting to be seen, each time it changes.
    std::function<void(std::size_t waiting)> waiting;
    // The chat with `contact` has been seen (or the contact is gone): its notification can go.
    std::function<void(const std::string& contact)> seen;
  };

  Arrivals() = default;
  Arrivals(const Arrivals&) = delete;
  Arrivals& operator=(const Arrivals&) = delete;

  // ---- reported by whatever takes messages in; thread-safe, never waits for the window ----

  // A message from the contact pinned as `contact` arrived, with its whole `text`.
  void message(std::string_view contact, std::string_view text);
  // The contact pinned as `from` is now `to` ("" when it was removed): what waits from it moves
  // along (or goes).
  void contact_renamed(std::string_view from, std::string_view to);

  // ---- reported by the page and the window ----

  // The chat the page shows now ("" when it shows none). The chat's waiting messages count as
  // seen when the window is shown.
  void chat_shown(std::string_view contact);
  // Whether the window is on screen (mapped, not iconified) and whether it has the focus. When it
  // is both, the chat the page shows counts as seen.
  void window_state(bool shown, bool focused);

  // ---- the desktop's side ----

  // Replaces the listener (an empty one: nobody is told). Not called by the listener itself.
  void subscribe(Listener listener);
  // Messages waiting to be seen, in all.
  std::size_t waiting() const;

 private:
  void seen_locked(const std::string& contact);  // with m_ held

  mutable std::mutex m_;
  Listener listener_;
  std::string shown_chat_;
  bool window_shown_ = false;
  bool window_focused_ = false;
  std::map<std::string, std::size_t, std::less<>> waiting_;  // contact -> messages not seen yet
  std::size_t total_ = 0;
};

}  // namespace quorlan::app
