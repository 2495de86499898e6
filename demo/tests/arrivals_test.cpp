// The arrivals board: which messages raise a notification, how many wait unseen, and when a
// chat counts as seen; and the line a notification shows.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/arrivals.h"

namespace quorlan::app {
namespace {

TEST(NoticeLine, FirstLineNotBlankCleanedAndCut) {
  const std::string eighty(80, 'x');
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"hello", "hello"},
      {"first line\nsecond line", "first line"},
      {"\r\n  \n\t second try \nthird", "second try"},
      {"a\u2028b", "a"},
      {"tab\there\x1b[2J\x7f ok", "tab here [2J  ok"},
      {"\u0085x", "x"},
      {eighty, eighty},
      {eighty + "y", eighty + "…"},
      // Cut at characters, never inside one, and without a space before the ellipsis.
      {std::string(79, 'x') + "éé", std::string(79, 'x') + "é…"},
      {std::string(79, 'x') + " tail", std::string(79, 'x') + "…"},
      {"bad \xff byte", "bad \uFFFD byte"},
      {"", ""},
      {" \n\t\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(notice_line(c.in), c.out) << c.in;
}

// Everything the listener is told, as lines.
struct Told {
  std::vector<std::string> lines;
  Arrivals::Listener listener() {
    return {[this](const std::string& c, const std::string& l) { lines.push_back("notify " + c + ": " + l); },
            [this](std::size_t n) { lines.push_back("waiting " + std::to_string(n)); },
            [this](const std::string& c) { lines.push_back("seen " + c); }};
  }
  std::vector<std::string> take() { return std::exchange(lines, {}); }
};

using Lines = std::vector<std::string>;

TEST(Arrivals, HiddenWindowNotifiesAndCountsUntilTheChatIsSeen) {
  Arrivals board;
  Told told;
  board.subscribe(told.listener());
  board.chat_shown("bob");  // the chat stays open while the window is hidden
  board.message("bob", "hi\nthere");
  board.message("carol", "yo");
  board.message("bob", "again");
  EXPECT_EQ(told.take(),
            (Lines{"notify bob: hi", "waiting 1", "notify carol: yo", "waiting 2", "notify bob: again", "waiting 3"}));
  EXPECT_EQ(board.waiting(), 3u);

  // Shown but not focused: not seen yet, and still notified.
  board.window_state(true, false);
  board.message("bob", "third");
  EXPECT_EQ(told.take(), (Lines{"notify bob: third", "waiting 4"}));
  // Focused: the open chat is seen; the other one waits.
  board.window_state(true, true);
  EXPECT_EQ(told.take(), (Lines{"seen bob", "waiting 1"}));
  board.chat_shown("carol");
  EXPECT_EQ(told.take(), (Lines{"seen carol", "waiting 0"}));
  board.chat_shown("carol");  // nothing waits: nothing to tell
  EXPECT_EQ(told.take(), Lines{});
}

TEST(Arrivals, FocusedWindowNeitherNotifiesNorCountsTheChatOnScreen) {
  Arrivals board;
  Told told;
  board.subscribe(told.listener());
  board.window_state(true, true);
  board.chat_shown("bob");
  board.message("bob", "read in place");
  EXPECT_EQ(told.take(), Lines{});
  // Another chat's message waits without a notification: the page shows it in the list.
  board.message("carol", "hello");
  EXPECT_EQ(told.take(), Lines{"waiting 1"});
  // No chat on screen: everything waits.
  board.chat_shown("");
  board.message("bob", "list view");
  EXPECT_EQ(told.take(), Lines{"waiting 2"});
  // Opening a chat while the window is hidden does not count it as seen.
  board.window_state(false, false);
  board.chat_shown("carol");
  EXPECT_EQ(told.take(), Lines{});
  board.window_state(true, true);
  EXPECT_EQ(told.take(), (Lines{"seen carol", "waiting 1"}));
}

TEST(Arrivals, RenamedAndRemovedContactsTakeTheirCountAlong) {
  Arrivals board;
  Told told;
  board.subscribe(told.listener());
  board.message("bob", "a");
  board.message("bob", "b");
  board.message("carol", "c");
  told.take();
  board.contact_renamed("bob", "Bob");
  EXPECT_EQ(told.take(), (Lines{"seen bob", "waiting 3"}));
  board.contact_renamed("nobody", "x");
  board.contact_renamed("carol", "");
  EXPECT_EQ(told.take(), (Lines{"seen carol", "waiting 2"}));
  board.window_state(true, true);
  board.chat_shown("Bob");
  EXPECT_EQ(told.take(), (Lines{"seen Bob", "waiting 0"}));
  // Without a listener the board keeps counting.
  board.subscribe({});
  board.chat_shown("");
  board.message("Bob", "d");
  EXPECT_EQ(board.waiting(), 1u);
  EXPECT_EQ(told.take(), Lines{});
}

}  // namespace
}  // namespace quorlan::app
