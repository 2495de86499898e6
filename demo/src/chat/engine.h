// The live chat engine shared by the console and the bridge front end: a sending side driven by
// the front end and a receiving task over one TCP connection, sharing the SessionRatchet and the
// contact's MessageLog behind one lock each. What arrives is handed to the front end as event
// values; the engine prints nothing and reads no input. One chat runs on a strand of the caller's
// executor, so the caller may use a multi-threaded runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quorlan/profile_records.h"
#include "quorlan/ratchet.h"
#include "quorlan/result.h"
#include "store/profile.h"

namespace quorlan::chat {

struct ChatSession {
  boost::asio::ip::tcp::socket connection;
  SessionRatchet ratchet;
  std::optional<std::string> contact;  // names the history; none: nothing is recorded
  bool initiator = false;
  std::optional<std::string> first_message;  // console only
  const store::Profile* profile = nullptr;   // where the history is kept; none: nothing is recorded
  std::string received_folder;               // where received files go; "": the working directory
};

// Events. Texts and names are as the peer sent them (decoded leniently, not escaped).
struct SessionEstablished {  // the handshake succeeded
  std::string transport_note;
  std::string peer_fingerprint;
  std::string safety_number;
  std::string identity_code;  // from both identity keys: the same on both sides
};
struct ContactPinned {  // placeholder: carries the pin outcome once the store reports it
  std::string name;
};
struct TextReceived {
  std::string text;
};
struct MessageDropped {};  // a chat message that did not decrypt
struct FileOffered {       // a file header arrived and its file was created
  std::string name;
  std::uint64_t size = 0;
  std::string path;
};
struct FileNotSaved {      // a file header arrived but its file could not be created
  std::string reason;      // the system's reason; empty when too_large
  std::string name;        // as received
  std::uint64_t size = 0;  // as announced
  bool too_large = false;  // announced above the received-file limit: nothing was created
};
struct FileProgress {  // one chunk went into the file
  std::uint64_t written = 0;
  std::uint64_t announced = 0;
};
struct FileReceived {  // the file end arrived and the file holds exactly the announced bytes
  std::string name;
  std::uint64_t written = 0;
  std::string path;
};
struct FileDiscarded {  // a file that did not arrive whole (fewer or more bytes, or cut off) was removed
  std::string name;
  std::uint64_t written = 0;
  std::uint64_t announced = 0;
};
struct PeerGone {};       // reading failed: the peer closed the connection or broke the framing
struct HistoryNotSaved {  // the history could not be read or saved; sent once per chat
  std::string reason;
};
using ChatEvent = std::variant<SessionEstablished, ContactPinned, TextReceived, MessageDropped, FileOffered,
                               FileNotSaved, FileProgress, FileReceived, FileDiscarded, PeerGone, HistoryNotSaved>;
// Called on the chat's strand, one event at a time.
using EventSink = std::function<void(const ChatEvent&)>;

// What sending a file came to.
struct FileSent {
  std::string name;  // the last component of the path, as announced to the peer
  std::uint64_t size = 0;
};
struct FileUnreadable {
  std::string path;    // as given
  std::string reason;  // the system's message
};
struct FileSendFailed {
  Error error;
};
using FileSendOutcome = std::variant<FileSent, FileUnreadable, FileSendFailed>;

struct EngineState;

// The sending side of one chat, handed to the front end by run_chat. Use it on the chat's strand.
class ChatEngine {
 public:
  explicit ChatEngine(std::shared_ptr<EngineState> state) : state_(std::move(state)) {}

  // The contact's history as loaded when the chat started (empty without a contact).
  const std::vector<LogEntry>& history() const;
  bool initiator() const;
  // Starts the receiving task; events flow to the sink from here on.
  void start_receiving();

  // False until the responder has decrypted the initiator's first message.
  bool can_send();
  // The initiator's empty first message, which gives the responder its sending chain.
  boost::asio::awaitable<Status> send_opening();
  // Sends a text record and records it as sent.
  boost::asio::awaitable<Status> send_text(std::string text);
  // Reads the file whole, then sends its header, chunks and end. Not recorded in the history.
  boost::asio::awaitable<FileSendOutcome> send_file(std::string path);
  // The same for a file already in memory, announced as `name`; `data` is wiped afterwards.
  boost::asio::awaitable<FileSendOutcome> send_file_data(std::string name, Bytes data);

  bool peer_gone() const;
  // Returns once the receiving task has reported PeerGone.
  boost::asio::awaitable<void> wait_peer_gone();
  // Returns once no frame has arrived for `quiet` or the peer has gone.
  boost::asio::awaitable<void> wait_until_quiet(std::chrono::steady_clock::duration quiet);

 private:
  std::shared_ptr<EngineState> state_;
};

// Runs one chat on a fresh strand of the current executor: loads the contact's history, hands the
// engine to `front_end` (which starts the receiving task when it is ready), and once `front_end`
// returns or throws stops the receiving task without a PeerGone event and closes the connection.
// The result is the front end's.
using FrontEnd = std::function<boost::asio::awaitable<Status>(ChatEngine&)>;
boost::asio::awaitable<Status> run_chat(ChatSession session, EventSink sink, FrontEnd front_end);

}  // namespace quorlan::chat
