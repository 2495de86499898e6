/*
 * Runs a live chat as two coroutines on one strand: the front end, which sends, and receive_loop,
 * which reads frames until a read fails. They share one EngineState, kept alive by shared_ptr.
 * Outgoing records are sealed with the ratchet and written as frames; incoming frames are opened,
 * parsed and passed to the sink as events, and texts in both directions also go to the history.
 * chat_on_strand builds the state, awaits the front end, then has stop_receiver close the socket
 * and wait for the reader before the result is returned.
 */
#include "chat/engine.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/frame_io.h"
#include "quorlan/chat_records.h"
#include "store/files.h"
#include "store/profile.h"
#include "store/received_file.h"

namespace quorlan::chat {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

// Everything the sending side and the receiving task share.
struct EngineState {
  // Moves the socket, ratchet and folder out of the session but leaves contact and profile in
  // place, because the body still reads them.
  EngineState(ChatSession& s, const asio::any_io_executor& strand, EventSink sink)
      : socket(std::move(s.connection)),
        ratchet(std::move(s.ratchet)),
        initiator(s.initiator),
        received_folder(std::move(s.received_folder)),
        emit(std::move(sink)),
        gone_signal(strand),
        recv_done(strand) {
    // The two timers serve as signals, not clocks: set to the far future they never fire, and
    // cancel() wakes whoever is waiting on them.
    gone_signal.expires_at(asio::steady_timer::time_point::max());
    recv_done.expires_at(asio::steady_timer::time_point::max());
    if (s.contact && s.profile != nullptr) {
      profile = s.profile;
      // When loading fails, log stays empty, so record() returns early for the rest of the chat
      // and an unreadable history is not written over.
      auto loaded = store::load_log(*profile, *s.contact);
      if (loaded) {
        log = std::move(*loaded);
      } else {
        log_error = loaded.error().full();  // reported when receiving starts
      }
    }
  }

  tcp::socket socket;
  std::mutex ratchet_lock;
  SessionRatchet ratchet;
  std::mutex log_lock;
  const store::Profile* profile = nullptr;
  std::optional<store::MessageLog> log;
  std::optional<std::string> log_error;  // a history that could not be read is not recorded
  // Shared by start_receiving (load failure) and record (save failure), so whichever comes first
  // uses up the single report.
  bool log_warned = false;               // a history failure is reported once per chat
  const bool initiator;
  const std::string received_folder;
  EventSink emit;
  // Set before the socket is closed, so that receive_loop can tell a local shutdown from a lost
  // peer.
  std::atomic<bool> stopping{false};
  // The members below are touched only on the session's strand.
  bool receiving = false;
  bool peer_gone = false;
  asio::steady_timer gone_signal;
  bool recv_finished = false;
  asio::steady_timer recv_done;
  std::chrono::steady_clock::time_point last_frame = std::chrono::steady_clock::now();

  bool can_send() {
    std::lock_guard lock(ratchet_lock);
    return ratchet_can_send(ratchet);
  }
  // A history that cannot be saved does not end the chat: the first failure becomes one
  // HistoryNotSaved event, and each later record tries again with the whole conversation.
  void record(Direction d, std::string_view text) {
    // The reason is carried out of the locked block so that the sink runs without log_lock held.
    std::optional<std::string> failure;
    {
      std::lock_guard lock(log_lock);
      if (!log || profile == nullptr) return;
      if (auto st = store::append_to_log(*profile, *log, d, text); !st && !log_warned) {
        log_warned = true;
        failure = st.error().full();
      }
    }
    if (failure) emit(HistoryNotSaved{std::move(*failure)});
  }
};

namespace {

// Sealing changes the ratchet, so it happens under the lock; the block ends before co_await
// because a mutex must not be held while the coroutine is suspended.
asio::awaitable<Status> send_chat_message(EngineState& s, ByteView plaintext) {
  Bytes payload;
  {
    std::lock_guard lock(s.ratchet_lock);
    payload = seal_chat_payload(s.ratchet, plaintext);
  }
  co_return co_await net::write_frame(s.socket, frame_kind::kChatMessage, payload);
}

// The file being received, at most one at a time.
struct IncomingTransfer {
  std::string name;
  store::ReceivedFile file;
};

// A transfer that ends before its file arrived whole leaves nothing behind.
void drop_transfer(EngineState& s, std::optional<IncomingTransfer>& transfer) {
  if (!transfer) return;
  // The transfer is moved out and the slot emptied first, so by the time the sink hears of it no
  // transfer is in progress.
  IncomingTransfer t = std::move(*transfer);
  transfer.reset();
  t.file.discard();
  s.emit(FileDiscarded{t.name, t.file.written(), t.file.announced()});
}

void on_file_header(EngineState& s, std::optional<IncomingTransfer>& transfer, const FileHeaderRecord& h) {
  // A new header ends an unfinished transfer: if file B is announced while A is half received, A
  // is discarded and reported before B is created.
  drop_transfer(s, transfer);
  auto file = store::ReceivedFile::create(s.received_folder, h.name, h.size);
  if (!file) {
    // The slot stays empty here, so the chunks and end that still follow for this file are ignored
    // by the handlers below.
    s.emit(FileNotSaved{file.error().reason, h.name, h.size, file.error().too_large});
    return;
  }
  s.emit(FileOffered{h.name, h.size, file->path()});
  transfer.emplace(IncomingTransfer{h.name, std::move(*file)});
}

void on_file_chunk(EngineState& s, std::optional<IncomingTransfer>& transfer, ByteView data) {
  if (!transfer) return;
  // A chunk that fails or would pass the announced size is dropped without a message; the file
  // is then not kept when its end arrives.
  if (transfer->file.append(data) == store::Append::Written) {
    s.emit(FileProgress{transfer->file.written(), transfer->file.announced()});
  }
}

void on_file_end(EngineState& s, std::optional<IncomingTransfer>& transfer) {
  if (!transfer) return;
  IncomingTransfer t = std::move(*transfer);
  transfer.reset();
  // Kept only when exactly the announced bytes arrived; otherwise removed.
  if (t.file.finish()) {
    s.emit(FileReceived{t.name, t.file.written(), t.file.path()});
  } else {
    s.emit(FileDiscarded{t.name, t.file.written(), t.file.announced()});
  }
}

// Takes the shared_ptr by value because the task is detached and must keep the state alive by
// itself.
asio::awaitable<void> receive_loop(std::shared_ptr<EngineState> s) {
  // The destructor signals completion on every way out, exceptions included; without it
  // stop_receiver could wait forever.
  struct Finished {
    EngineState& s;
    ~Finished() {
      s.recv_finished = true;
      s.recv_done.cancel();
    }
  } finished{*s};
  std::optional<IncomingTransfer> transfer;
  for (;;) {
    auto frame = co_await net::read_frame(s->socket);
    // Updated before the frame is examined, so frames of other kinds and undecryptable ones also
    // count as activity for wait_until_quiet.
    s->last_frame = std::chrono::steady_clock::now();
    if (!frame) {
      if (!s->stopping) {
        drop_transfer(*s, transfer);
        s->emit(PeerGone{});
        // The flag is set before the cancel, so a woken waiter that checks it finds the peer gone.
        s->peer_gone = true;
        s->gone_signal.cancel();
      }
      co_return;
    }
    if (frame->kind != frame_kind::kChatMessage) continue;
    OpenedChat opened;
    {
      std::lock_guard lock(s->ratchet_lock);
      opened = open_chat_payload(s->ratchet, frame->payload);
    }
    if (opened.status == OpenedChat::Status::Undecryptable) {
      s->emit(MessageDropped{});
      continue;
    }
    if (opened.status != OpenedChat::Status::Opened) continue;
    const WipeOnExit wipe_plaintext(opened.plaintext);
    auto record = parse_chat_record(opened.plaintext);
    if (!record) continue;
    if (auto* t = std::get_if<TextRecord>(&*record)) {
      TextReceived event{std::move(t->text)};
      const WipeOnExit wipe_text(event.text);
      // The event is passed without being moved from, so its text is still there for the history
      // line below.
      s->emit(event);
      s->record(Direction::Received, event.text);
    } else if (auto* h = std::get_if<FileHeaderRecord>(&*record)) {
      on_file_header(*s, transfer, *h);
    } else if (auto* c = std::get_if<FileChunkRecord>(&*record)) {
      on_file_chunk(*s, transfer, c->data);
    } else {
      on_file_end(*s, transfer);
    }
  }
}

// Stops the receiving task (without a PeerGone event) and closes the connection.
asio::awaitable<void> stop_receiver(EngineState& s) {
  // Order matters: closing the socket makes the pending read fail, and receive_loop then checks
  // this flag to leave out PeerGone.
  s.stopping = true;
  boost::system::error_code ignored;
  s.socket.shutdown(tcp::socket::shutdown_both, ignored);
  s.socket.close(ignored);
  // Waits only while the reader is running. If it never started or has already finished, nobody
  // would cancel the timer again and the wait would not end.
  if (s.receiving && !s.recv_finished) (void)co_await s.recv_done.async_wait(asio::as_tuple(asio::use_awaitable));
}

// "docs/report.pdf" gives "report.pdf"; "docs/" has an empty last component and becomes "file".
// The directory part is not sent to the peer.
std::string file_display_name(const std::string& path) {
  std::filesystem::path p(path);
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return "file";
  return utf8_lossy(as_bytes(name));
}

asio::awaitable<Status> chat_on_strand(ChatSession session, EventSink sink, FrontEnd front_end) {
  auto strand = co_await asio::this_coro::executor;
  auto state = std::make_shared<EngineState>(session, strand, std::move(sink));
  ChatEngine engine(state);
  Status st;
  // The exception is stored and rethrown later because co_await is not allowed inside a catch
  // handler, and the receiver must be stopped in either case.
  std::exception_ptr ep;
  try {
    st = co_await front_end(engine);
  } catch (...) {
    ep = std::current_exception();
  }
  co_await stop_receiver(*state);
  if (ep) std::rethrow_exception(ep);
  co_return st;
}

}  // namespace

const std::vector<LogEntry>& ChatEngine::history() const {
  // A static empty list gives the returned reference something lasting to point to when there is
  // no log.
  static const std::vector<LogEntry> kNone;
  return state_->log ? state_->log->entries : kNone;
}

bool ChatEngine::initiator() const { return state_->initiator; }

void ChatEngine::start_receiving() {
  // A second call does nothing, so two readers never compete for the same socket.
  if (state_->receiving) return;
  state_->receiving = true;
  if (state_->log_error && !state_->log_warned) {
    state_->log_warned = true;
    state_->emit(HistoryNotSaved{*state_->log_error});
  }
  // The timer was built on the strand, so its executor puts the receiving task on that same
  // strand.
  asio::co_spawn(state_->recv_done.get_executor(), receive_loop(state_), asio::detached);
}

bool ChatEngine::can_send() { return state_->can_send(); }

asio::awaitable<Status> ChatEngine::send_opening() { co_return co_await send_chat_message(*state_, {}); }

asio::awaitable<Status> ChatEngine::send_text(std::string text) {
  const WipeOnExit wipe_text(text);
  Bytes record = encode_text_record(text);
  const WipeOnExit wipe(record);
  if (auto st = co_await send_chat_message(*state_, record); !st) co_return st;
  // Reached only after the frame was written, so a text whose send failed is not in the history as
  // sent.
  state_->record(Direction::Sent, text);
  co_return Status{};
}

asio::awaitable<FileSendOutcome> ChatEngine::send_file(std::string path) {
  store::ReadResult r = store::read_file(path);
  // The read comes before any sending, so an unreadable file leaves the peer without even a
  // header.
  if (r.status != store::ReadStatus::Ok) co_return FileUnreadable{path, store::errno_text(r.error)};
  std::string name = file_display_name(path);
  co_return co_await send_file_data(std::move(name), std::move(r.data));
}

asio::awaitable<FileSendOutcome> ChatEngine::send_file_data(std::string name, Bytes data) {
  EngineState& s = *state_;
  const WipeOnExit wipe_file(data);
  // Records are built into named locals: g++ 12 mishandles temporaries inside co_await.
  Bytes header = encode_file_header(name, data.size());
  if (auto st = co_await send_chat_message(s, header); !st) co_return FileSendFailed{st.error()};
  // With 8192-byte chunks, 20000 bytes go out as 8192, 8192 and 3616. An empty file skips the loop
  // and is just header and end.
  for (std::size_t off = 0; off < data.size(); off += kFileChunkSize) {
    std::size_t n = std::min(kFileChunkSize, data.size() - off);
    Bytes chunk = encode_file_chunk(ByteView(data).subspan(off, n));
    const WipeOnExit wipe_chunk(chunk);
    // A failure here returns without sending the end record, so the file is never marked complete.
    if (auto st = co_await send_chat_message(s, chunk); !st) co_return FileSendFailed{st.error()};
  }
  Bytes end = encode_file_end();
  if (auto st = co_await send_chat_message(s, end); !st) co_return FileSendFailed{st.error()};
  co_return FileSent{name, data.size()};
}

bool ChatEngine::peer_gone() const { return state_->peer_gone; }

asio::awaitable<void> ChatEngine::wait_peer_gone() {
  auto s = state_;
  // cancel() wakes only waits already pending, so a call made after the peer has gone must return
  // here. Before start_receiving nothing sends the signal, and the wait goes on.
  if (s->peer_gone) co_return;
  (void)co_await s->gone_signal.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> ChatEngine::wait_until_quiet(std::chrono::steady_clock::duration quiet) {
  auto s = state_;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  // Checked about every 200 ms, so the return can be that much late: for a quiet time of 500 ms it
  // comes near 600 ms. last_frame starts at the chat's creation, so silence counts even if no
  // frame ever came.
  while (!s->peer_gone && std::chrono::steady_clock::now() - s->last_frame < quiet) {
    tick.expires_after(std::chrono::milliseconds(200));
    (void)co_await (tick.async_wait(asio::as_tuple(asio::use_awaitable)) || wait_peer_gone());
  }
}

asio::awaitable<Status> run_chat(ChatSession session, EventSink sink, FrontEnd front_end) {
  // The strand keeps the front end and the receiving task from running at the same time on a
  // multi-threaded executor; the strand-only members of EngineState rely on this.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, chat_on_strand(std::move(session), std::move(sink), std::move(front_end)),
                                    asio::use_awaitable);
}

}  // namespace quorlan::chat
