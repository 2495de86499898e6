/*
 * Runs one live chat over a connected TCP socket, with a receiving task and a sending loop that
 * share one Shared object on a strand. The console and bridge front ends differ in where lines
 * come from and where events go; both spawn receive_loop detached and then run their sending loop
 * inside run_then_stop. Records are sealed by the ratchet before write_frame and opened by it
 * after read_frame. However the sending loop ends, the socket is closed and the receiver awaited
 * before the result is handed back.
 */
#include "net/chat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "console.h"
#include "net/frame_io.h"
#include "net/stdin_reader.h"
#include "quorlan/chat_records.h"
#include "store/files.h"
#include "store/profile.h"

namespace quorlan::net {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::ip::tcp;

constexpr std::string_view kReadyLine =
    "--- chat ready: type a line + Enter to send, or '/file <path>' to send a file (Ctrl-C to quit) ---";
constexpr std::string_view kNotReadyLine = "[not ready to send yet — waiting for the peer's first message]";
constexpr std::string_view kHelpLine1 = "  commands:  /file <path>  — send a file     /help — this help";
constexpr std::string_view kHelpLine2 = "  anything else is sent as a text message. Ctrl-C to quit.";
// The trailing space is part of the match, so a bare "/file" goes out as an ordinary text message.
constexpr std::string_view kFileCommand = "/file ";
constexpr std::string_view kDroppedText = "[undecryptable message dropped]";
constexpr std::string_view kDisconnectedText = "[peer disconnected]";

// Everything the sending side and the receiving task share.
struct Shared {
  // Moves the connection and the ratchet out of the session; its contact, initiator and
  // first_message stay readable for the caller.
  explicit Shared(ChatSession& s, const boost::asio::any_io_executor& strand)
      : socket(std::move(s.connection)), ratchet(std::move(s.ratchet)), gone_signal(strand), recv_done(strand) {
    // Both timers serve as events: their expiry never comes, so a wait on one ends only when it is
    // cancelled.
    gone_signal.expires_at(asio::steady_timer::time_point::max());
    recv_done.expires_at(asio::steady_timer::time_point::max());
  }

  tcp::socket socket;
  // Held just to seal, open or ask can_send, and released before the next co_await, so no
  // coroutine suspends while holding it.
  std::mutex ratchet_lock;
  SessionRatchet ratchet;
  std::mutex log_lock;
  // Stays empty when the session names no contact, which turns record() into a no-op.
  std::optional<profile::MessageLog> log;
  // Tells the receiver that a failed read comes from our own close and not from the peer leaving.
  std::atomic<bool> stopping{false};
  // The members below are touched only on the session's strand.
  bool peer_gone = false;
  asio::steady_timer gone_signal;
  bool recv_finished = false;
  asio::steady_timer recv_done;
  // Starts at the session's creation, so input that ends at once still gives the peer the full
  // quiet period.
  std::chrono::steady_clock::time_point last_frame = std::chrono::steady_clock::now();

  bool can_send() {
    std::lock_guard lock(ratchet_lock);
    return ratchet_can_send(ratchet);
  }
  void record(Direction d, std::string_view text) {
    std::lock_guard lock(log_lock);
    if (log) profile::append_to_log(*log, d, text);
  }
};

// How the receiving task shows what arrives.
struct Display {
  std::function<void(const std::string&)> text;
  std::function<void()> undecryptable;
  std::function<void()> gone;
};

// Only the sending loop and its helpers call this, one await at a time, so frames leave in the
// order they were sealed. An empty plaintext is allowed and is what the initiator opens with.
asio::awaitable<Status> send_chat_message(Shared& s, ByteView plaintext) {
  Bytes payload;
  {
    std::lock_guard lock(s.ratchet_lock);
    payload = seal_chat_payload(s.ratchet, plaintext);
  }
  co_return co_await write_frame(s.socket, frame_kind::kChatMessage, payload);
}

// The encoded record contains the plaintext, so it is wiped once the awaited send has finished, on
// success and on failure.
asio::awaitable<Status> send_text(Shared& s, std::string_view text) {
  Bytes record = encode_text_record(text);
  const WipeOnExit wipe(record);
  co_return co_await send_chat_message(s, record);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

struct IncomingTransfer {
  std::string name;
  std::string path;
  std::unique_ptr<std::FILE, FileCloser> file;
  std::uint64_t written = 0;
  std::uint64_t announced = 0;
};

// A new header abandons a transfer still in progress: its file is closed without a completion
// line. If the new file cannot be opened the transfer stays empty, and the chunks and end record
// that follow are ignored.
void on_file_header(std::optional<IncomingTransfer>& transfer, const FileHeaderRecord& h) {
  transfer.reset();
  std::string path = received_file_name(h.name);
  // Decrypted content: readable by the owner only, also when an older file of that name is
  // truncated; a symbolic link planted under the name is not followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  std::FILE* f = nullptr;
  if (fd >= 0 && ::fchmod(fd, 0600) == 0) f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    // Saved before close(), which may overwrite errno.
    const int e = errno;
    if (fd >= 0) ::close(fd);
    console::out("[cannot save incoming file: " + files::errno_text(e) + "]");
    return;
  }
  // Unbuffered: each chunk is one write, so a failed write is seen for the chunk it belongs to.
  std::setvbuf(f, nullptr, _IONBF, 0);
  console::out("[receiving file '" + h.name + "' (" + std::to_string(h.size) + " bytes) -> " + path + "]");
  // From here the FILE owns the descriptor and the transfer owns the FILE, so resetting the
  // transfer closes both.
  transfer.emplace(IncomingTransfer{h.name, path, std::unique_ptr<std::FILE, FileCloser>(f), 0, h.size});
}

// A short or failed write adds nothing to `written`, which is how it shows up at the end. With 10
// bytes announced in chunks of 6 and 4, a failure on the second leaves 6, and on_file_end prints
// the size mismatch.
void on_file_chunk(std::optional<IncomingTransfer>& transfer, ByteView data) {
  if (!transfer) return;
  if (std::fwrite(data.data(), 1, data.size(), transfer->file.get()) == data.size()) transfer->written += data.size();
}

void on_file_end(std::optional<IncomingTransfer>& transfer) {
  if (!transfer) return;
  IncomingTransfer t = std::move(*transfer);
  transfer.reset();
  // Closes the file before the line is printed, so the file is already complete when the user
  // reads about it.
  t.file.reset();
  std::string mismatch = t.written != t.announced ? " [SIZE MISMATCH]" : "";
  console::out("✓ received file '" + t.name + "' (" + std::to_string(t.written) + " bytes)" + mismatch + " -> " +
               t.path);
}

// Runs until a read fails. Frames of another kind and records that do not parse are skipped, and
// an undecryptable message is reported without ending the chat.
asio::awaitable<void> receive_loop(std::shared_ptr<Shared> s, Display display) {
  // The destructor runs on every way out, exceptions included; without it stop_receiver could wait
  // for ever.
  struct Finished {
    Shared& s;
    ~Finished() {
      s.recv_finished = true;
      s.recv_done.cancel();
    }
  } finished{*s};
  std::optional<IncomingTransfer> transfer;
  for (;;) {
    auto frame = co_await read_frame(s->socket);
    s->last_frame = std::chrono::steady_clock::now();
    if (!frame) {
      if (!s->stopping) display.gone();
      co_return;
    }
    if (frame->kind != frame_kind::kChatMessage) continue;
    OpenedChat opened;
    {
      std::lock_guard lock(s->ratchet_lock);
      opened = open_chat_payload(s->ratchet, frame->payload);
    }
    if (opened.status == OpenedChat::Status::Undecryptable) {
      display.undecryptable();
      continue;
    }
    if (opened.status != OpenedChat::Status::Opened) continue;
    const WipeOnExit wipe_plaintext(opened.plaintext);
    auto record = parse_chat_record(opened.plaintext);
    if (!record) continue;
    if (auto* t = std::get_if<TextRecord>(&*record)) {
      const WipeOnExit wipe_text(t->text);
      display.text(t->text);
      s->record(Direction::Received, t->text);
    } else if (auto* h = std::get_if<FileHeaderRecord>(&*record)) {
      on_file_header(transfer, *h);
    } else if (auto* c = std::get_if<FileChunkRecord>(&*record)) {
      on_file_chunk(transfer, c->data);
    } else {
      on_file_end(transfer);
    }
  }
}

// Stops the receiving task (without a disconnect notice) and closes the connection.
asio::awaitable<void> stop_receiver(Shared& s) {
  // Must be set before the socket is closed, because the close makes the pending read fail and the
  // receiver then looks at this flag.
  s.stopping = true;
  boost::system::error_code ignored;
  s.socket.shutdown(tcp::socket::shutdown_both, ignored);
  s.socket.close(ignored);
  // The flag is checked first because cancel() wakes only waits already pending; a wait begun
  // after the receiver had finished would not end. Waiting here also keeps the display callbacks
  // from running after the caller's queues are gone.
  if (!s.recv_finished) (void)co_await s.recv_done.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Runs `body` and then always stops the receiving task; exceptions pass through afterwards.
asio::awaitable<Status> run_then_stop(std::shared_ptr<Shared> s, asio::awaitable<Status> body) {
  Status st;
  // co_await is not allowed inside a catch handler, so the exception is kept here and rethrown
  // after the receiver has stopped.
  std::exception_ptr ep;
  try {
    st = co_await std::move(body);
  } catch (...) {
    ep = std::current_exception();
  }
  co_await stop_receiver(*s);
  if (ep) std::rethrow_exception(ep);
  co_return st;
}

asio::awaitable<void> wait_peer_gone(std::shared_ptr<Shared> s) {
  // Covers a disconnect that came before this call, whose cancel() found no waiter to wake.
  if (s->peer_gone) co_return;
  (void)co_await s->gone_signal.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Only the last path component goes to the peer: "docs/a.txt" is announced as "a.txt", while
// "docs/" has no last component and becomes "file".
std::string file_display_name(const std::string& path) {
  std::filesystem::path p(path);
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return "file";
  return utf8_lossy(as_bytes(name));
}

// Sends a header, the chunks and an end record, in that order. Failures are printed and not
// returned, so the chat loop carries on; an unreadable file sends nothing, and an empty one sends
// only header and end.
asio::awaitable<void> send_file(Shared& s, const std::string& path) {
  files::ReadResult r = files::read_file(path);
  if (r.status != files::ReadStatus::Ok) {
    console::out("[can't read '" + path + "': " + files::errno_text(r.error) + "]");
    co_return;
  }
  const WipeOnExit wipe_file(r.data);
  std::string name = file_display_name(path);
  auto report = [](const Error& e) { console::out("[" + e.full() + "]"); };
  // Records are built into named locals: g++ 12 mishandles temporaries inside co_await.
  Bytes header = encode_file_header(name, r.data.size());
  if (auto st = co_await send_chat_message(s, header); !st) {
    report(st.error());
    co_return;
  }
  for (std::size_t off = 0; off < r.data.size(); off += kFileChunkSize) {
    // The last chunk takes what is left: a file of two and a half chunk sizes goes out as two full
    // chunks and one half.
    std::size_t n = std::min(kFileChunkSize, r.data.size() - off);
    Bytes chunk = encode_file_chunk(ByteView(r.data).subspan(off, n));
    const WipeOnExit wipe_chunk(chunk);
    if (auto st = co_await send_chat_message(s, chunk); !st) {
      report(st.error());
      co_return;
    }
  }
  Bytes end = encode_file_end();
  if (auto st = co_await send_chat_message(s, end); !st) {
    report(st.error());
    co_return;
  }
  console::out("you> [sent file '" + name + "' (" + std::to_string(r.data.size()) + " bytes)]");
}

// The listening side whose input has ended still takes in what the peer is sending (a one-shot
// `connect` sends its message right after the handshake) until the peer leaves or falls quiet.
constexpr auto kDrainQuietPeriod = std::chrono::seconds(2);

asio::awaitable<void> drain_until_quiet(std::shared_ptr<Shared> s) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  // Each frame that arrives restarts the quiet period. The check repeats every 200 ms, so after a
  // last frame at 1.5 s the loop ends between about 3.5 s and 3.7 s, or at once when the peer
  // leaves.
  while (!s->peer_gone && std::chrono::steady_clock::now() - s->last_frame < kDrainQuietPeriod) {
    tick.expires_after(std::chrono::milliseconds(200));
    (void)co_await (tick.async_wait(asio::as_tuple(asio::use_awaitable)) || wait_peer_gone(s));
  }
}

asio::awaitable<Status> console_loop(std::shared_ptr<Shared> s, bool initiator, std::optional<std::string> first) {
  if (initiator) {
    // A side that cannot send yet is told to wait for the peer's first message; this empty one
    // provides it without the user typing anything.
    if (auto st = co_await send_chat_message(*s, {}); !st) co_return st;
  }
  if (first) {
    if (auto st = co_await send_text(*s, *first); !st) co_return st;
    console::out("you> " + *first);
    s->record(Direction::Sent, *first);
  }
  console::out(kReadyLine);
  for (;;) {
    if (s->peer_gone) co_return Status{};
    // Index 0 is an input event and index 1 the peer's departure; whichever loses is cancelled.
    auto next = co_await (next_stdin_event() || wait_peer_gone(s));
    if (next.index() == 1) co_return Status{};
    InputEvent ev = std::move(std::get<0>(next));
    if (ev.kind == InputEvent::Kind::End) {
      // Only the listening side lingers; the initiator leaves as soon as its input ends.
      if (!initiator) co_await drain_until_quiet(s);
      co_return Status{};
    }
    if (ev.kind == InputEvent::Kind::Error) co_return fail(ev.text);
    const std::string& line = ev.text;
    if (line.empty()) continue;
    // Comes before the command checks, so /help and /file are also answered with the notice until
    // sending is possible. The line is discarded, not queued.
    if (!s->can_send()) {
      console::out(kNotReadyLine);
      continue;
    }
    if (line == "/help") {
      console::out(kHelpLine1);
      console::out(kHelpLine2);
      continue;
    }
    if (line.starts_with(kFileCommand)) {
      std::string path(trim_white_space(std::string_view(line).substr(kFileCommand.size())));
      co_await send_file(*s, path);
      continue;
    }
    if (auto st = co_await send_text(*s, line); !st) co_return st;
    // Recorded only after the send succeeded, so the history holds no text whose write failed.
    s->record(Direction::Sent, line);
  }
}

asio::awaitable<Status> console_chat(ChatSession session) {
  auto strand = co_await asio::this_coro::executor;
  auto s = std::make_shared<Shared>(session, strand);
  if (session.contact) {
    // Loaded and printed before the receiver is spawned, so no incoming text can mix with the
    // history.
    s->log = profile::load_log(*session.contact);
    if (!s->log->entries.empty()) {
      console::out("--- " + std::to_string(s->log->entries.size()) + " earlier message(s) with this contact ---");
      for (const LogEntry& e : s->log->entries) {
        console::out(std::string("  [history] ") + (e.direction == Direction::Sent ? "you" : "peer") + "> " + e.text);
      }
      console::out("--- end of history ---");
    }
  }
  // A plain pointer is enough: the callbacks live in receive_loop's frame, whose own shared_ptr
  // keeps the object alive.
  Shared* raw = s.get();
  Display display{
      [](const std::string& t) { console::out("peer> " + t); },
      [] { console::out(kDroppedText); },
      [raw] {
        console::out_raw("\n" + std::string(kDisconnectedText) + "\n");
        raw->peer_gone = true;
        raw->gone_signal.cancel();
      },
  };
  asio::co_spawn(strand, receive_loop(s, std::move(display)), asio::detached);
  std::optional<std::string> first;
  // An empty first message counts as none.
  if (session.first_message && !session.first_message->empty()) first = session.first_message;
  Status st = co_await run_then_stop(s, console_loop(s, session.initiator, std::move(first)));
  co_return st;
}

asio::awaitable<Status> bridge_loop(std::shared_ptr<Shared> s, bool initiator, ChatQueue& lines) {
  if (initiator) {
    if (auto st = co_await send_chat_message(*s, {}); !st) co_return st;
  }
  for (;;) {
    auto [ec, text] = co_await lines.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Status{};
    // Empty strings, and lines taken before sending is possible, are dropped without an event.
    if (text.empty() || !s->can_send()) continue;
    if (auto st = co_await send_text(*s, text); !st) co_return st;
    s->record(Direction::Sent, text);
  }
}

asio::awaitable<Status> bridge_chat(ChatSession session, ChatQueue& lines, ChatQueue& events) {
  auto strand = co_await asio::this_coro::executor;
  auto s = std::make_shared<Shared>(session, strand);
  if (session.contact) s->log = profile::load_log(*session.contact);
  // try_send does not suspend, so the plain callbacks below can use it. The captured reference
  // stays valid because run_then_stop waits for the receiver before this coroutine returns.
  auto emit = [&events](std::string e) { (void)events.try_send(boost::system::error_code{}, std::move(e)); };
  Display display{
      [emit](const std::string& t) { emit("peer\n" + t); },
      [emit] { emit("sys\n" + std::string(kDroppedText)); },
      [emit] { emit("sys\n" + std::string(kDisconnectedText)); },
  };
  asio::co_spawn(strand, receive_loop(s, std::move(display)), asio::detached);
  Status st = co_await run_then_stop(s, bridge_loop(s, session.initiator, lines));
  lines.close();
  co_return st;
}

}  // namespace

// Spawning on the strand makes it the executor that console_chat sees and passes on to the
// receiver and the timers, which is what lets the unlocked members of Shared go without a mutex.
asio::awaitable<Status> run_console_chat(ChatSession session) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, console_chat(std::move(session)), asio::use_awaitable);
}

// Both queues are held by reference and must outlive the returned awaitable.
asio::awaitable<Status> run_bridge_chat(ChatSession session, ChatQueue& lines, ChatQueue& events) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, bridge_chat(std::move(session), lines, events), asio::use_awaitable);
}

}  // namespace quorlan::net
