// Standard input as a stream of lines for coroutines. One thread per process reads file
// descriptor 0 with blocking reads (so a terminal, a pipe, a regular file and /dev/null all
// work) and queues whole lines; a coroutine on any executor takes them with next_stdin_event().
// Thread-safe; one consumer at a time.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

namespace quorlan::cli {

struct InputEvent {
  enum class Kind { Line, End, Error };
  Kind kind = Kind::End;
  std::string text;  // the line without "\n" / "\r\n", or the error message
};

// The next line of standard input. End and read errors repeat for every later call; a line that
// is not valid UTF-8 yields one Error event and reading goes on. A line still queued when its
// waiter is cancelled is kept for the next call.
boost::asio::awaitable<InputEvent> next_stdin_event();

}  // namespace quorlan::cli
