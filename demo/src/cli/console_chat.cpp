/*
 * Runs a chat on the console by giving the chat engine two things: a sink that prints its events
 * and a front end that reads input lines. The front end loop replays the history, starts
 * receiving, sends the opening messages and then waits for either a line or the peer's departure.
 * Lines become help, a file or a text message. Incoming messages reach the screen through the sink
 * and not through the loop, so both write to the same output.
 */
#include "cli/console_chat.h"

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "chat/event_text.h"
#include "cli/stdin_reader.h"
#include "platform/console.h"
#include "quorlan/bytes.h"

namespace quorlan::cli {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using chat::terminal_safe;
using chat::terminal_safe_line_end;

constexpr std::string_view kReadyLine =
    "--- chat ready: type a line + Enter to send, or '/file <path>' to send a file (Ctrl-C to quit) ---";
constexpr std::string_view kNotReadyLine = "[not ready to send yet — waiting for the peer's first message]";
constexpr std::string_view kHelpLine1 = "  commands:  /file <path>  — send a file     /help — this help";
constexpr std::string_view kHelpLine2 = "  anything else is sent as a text message. Ctrl-C to quit.";
// The trailing space is part of the command: "/file" alone or "/files" does not match and is sent
// as text.
constexpr std::string_view kFileCommand = "/file ";

// The listening side whose input has ended still takes in what the peer is sending (a one-shot
// `connect` sends its message right after the handshake) until the peer leaves or falls quiet.
constexpr auto kDrainQuietPeriod = std::chrono::seconds(2);

void replay_history(const std::vector<LogEntry>& entries) {
  if (entries.empty()) return;
  platform::out("--- " + std::to_string(entries.size()) + " earlier message(s) with this contact ---");
  for (const LogEntry& e : entries) {
    platform::out(std::string("  [history] ") + (e.direction == Direction::Sent ? "you" : "peer") + "> " +
                  terminal_safe_line_end(e.text));
  }
  platform::out("--- end of history ---");
}

// Each outcome is printed and none is returned, so a file that cannot be read or sent leaves the
// chat running, whereas a failed text ends it. The last branch assumes the only remaining
// alternative is FileSendFailed; std::get would throw for a new one.
asio::awaitable<void> send_file(chat::ChatEngine& engine, std::string path) {
  chat::FileSendOutcome outcome = co_await engine.send_file(std::move(path));
  if (const auto* sent = std::get_if<chat::FileSent>(&outcome)) {
    platform::out("you> [sent file '" + terminal_safe(sent->name) + "' (" + std::to_string(sent->size) + " bytes)]");
  } else if (const auto* unreadable = std::get_if<chat::FileUnreadable>(&outcome)) {
    platform::out("[can't read '" + unreadable->path + "': " + unreadable->reason + "]");
  } else {
    platform::out("[" + std::get<chat::FileSendFailed>(outcome).error.full() + "]");
  }
}

// The order matters: history is printed before receiving starts, so old messages precede new ones,
// and the initiator's opening goes out before the first text. A failed send in this phase ends the
// chat before the ready line appears.
asio::awaitable<Status> console_loop(chat::ChatEngine& engine, std::optional<std::string> first) {
  replay_history(engine.history());
  engine.start_receiving();
  if (engine.initiator()) {
    if (auto st = co_await engine.send_opening(); !st) co_return st;
  }
  if (first) {
    // A copy is sent because the text is moved into the engine and is still needed for the echo,
    // which appears only after the send succeeded.
    std::string text = *first;
    if (auto st = co_await engine.send_text(std::move(text)); !st) co_return st;
    platform::out("you> " + *first);
  }
  platform::out(kReadyLine);
  for (;;) {
    // The peer may have left while the previous line was being sent; checking here avoids waiting
    // for more input.
    if (engine.peer_gone()) co_return Status{};
    // The first of the two to finish wins and the other is cancelled. Index 0 holds an input event
    // and index 1 means that the peer has gone.
    auto next = co_await (next_stdin_event() || engine.wait_peer_gone());
    if (next.index() == 1) co_return Status{};
    InputEvent ev = std::move(std::get<0>(next));
    if (ev.kind == InputEvent::Kind::End) {
      // The initiator leaves at once when its input ends; only the other side waits for quiet.
      if (!engine.initiator()) co_await engine.wait_until_quiet(kDrainQuietPeriod);
      co_return Status{};
    }
    if (ev.kind == InputEvent::Kind::Error) co_return fail(ev.text);
    std::string line = std::move(ev.text);
    if (line.empty()) continue;
    // This comes before the commands, so even /help gets the not-ready line. The typed line is
    // discarded, not queued, and must be entered again.
    if (!engine.can_send()) {
      platform::out(kNotReadyLine);
      continue;
    }
    if (line == "/help") {
      platform::out(kHelpLine1);
      platform::out(kHelpLine2);
      continue;
    }
    if (line.starts_with(kFileCommand)) {
      // The path is what follows the six characters of the command, trimmed: "/file  a.txt " gives
      // "a.txt". Spaces inside the path are kept, and no quoting is needed.
      std::string path(trim_white_space(std::string_view(line).substr(kFileCommand.size())));
      co_await send_file(engine, std::move(path));
      continue;
    }
    if (auto st = co_await engine.send_text(std::move(line)); !st) co_return st;
  }
}

}  // namespace

// Handles the events with a fixed layout first and leaves the rest to file_event_line; an event
// for which that yields no line prints nothing.
void show_chat_event(const chat::ChatEvent& event) {
  if (const auto* t = std::get_if<chat::TextReceived>(&event)) {
    platform::out("peer> " + terminal_safe_line_end(t->text));
  } else if (std::holds_alternative<chat::MessageDropped>(event)) {
    platform::out(chat::kDroppedText);
  } else if (std::holds_alternative<chat::PeerGone>(event)) {
    // The leading line break moves the notice off a line the user may be typing.
    platform::out_raw("\n" + std::string(chat::kDisconnectedText) + "\n");
  } else if (const auto* e = std::get_if<chat::SessionEstablished>(&event)) {
    platform::out("post-quantum session established ✓ (X25519 + ML-KEM-768" + e->transport_note + ")");
    platform::out("verified peer identity: " + e->peer_fingerprint);
    platform::out("safety check (compare with your peer out-of-band): " + e->safety_number);
    platform::out("identity code (compare it too — it must match on both sides): " + e->identity_code);
  } else if (const auto* h = std::get_if<chat::HistoryNotSaved>(&event)) {
    platform::err("warning: " + h->reason);
  } else if (auto line = chat::file_event_line(event)) {
    platform::out(*line);
  }
  // ContactPinned: pin_contact prints its own outcome for now. FileProgress: not shown.
}

asio::awaitable<Status> run_console_chat(chat::ChatSession session) {
  std::optional<std::string> first;
  // Taken out before the session is moved away below. An empty message counts as absent, so
  // nothing is sent first.
  if (session.first_message && !session.first_message->empty()) first = session.first_message;
  // Named locals, not temporaries, around co_await: g++ 12 mishandles temporaries there.
  chat::EventSink sink = show_chat_event;
  // The lambda holds its own copy of the message, and console_loop takes it by value again, so the
  // running coroutine does not depend on the lambda's lifetime.
  chat::FrontEnd front_end = [first](chat::ChatEngine& engine) { return console_loop(engine, first); };
  Status st = co_await chat::run_chat(std::move(session), std::move(sink), std::move(front_end));
  co_return st;
}

}  // namespace quorlan::cli
