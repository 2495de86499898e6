// Setting up a direct chat, the same for the console and the page's bridge: connect to an
// address, answer a peer that connected, or dial a contact by its published address; then the
// handshake, the identity check and the pin. The caller gets the connection with its session and
// the contact the chat belongs to, and turns the outcome into its own texts; nothing is printed.
//
// Whose chat it is: a key already pinned under a name belongs to that contact (the oldest name
// when several hold it, see owning_contact), so one person keeps one conversation whichever way
// the chat was opened. Only a key seen for the first time is pinned under the fallback name (the
// address for connect, the fingerprint for a peer that connected). A dial talks only to the key
// pinned for the dialled contact: anyone else is hung up on right after the handshake, before a
// chat record goes either way, and nothing is pinned.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/contact_lock.h"
#include "app/directory.h"
#include "net/relay_client.h"
#include "quorlan/handshake.h"
#include "quorlan/identity.h"
#include "quorlan/result.h"
#include "store/profile.h"

namespace quorlan::app {

// An established direct chat, ready for the chat engine.
struct DirectChat {
  boost::asio::ip::tcp::socket connection;
  HandshakeOutcome handshake;  // the session ratchet, the peer's key, fingerprint and safety emoji
  std::string contact;         // the contact the chat belongs to; its history takes the lines
  store::PinOutcome pin;       // what pinning found under `contact`
};

struct DirectChatFailure {
  enum class Kind {
    Connect,    // the TCP connection could not be opened
    Handshake,  // the handshake failed
    WrongPeer,  // dial: the peer's key is not the one pinned for the dialled contact; hung up
    Pin,        // the contact list could not be read or saved; hung up
    Stranger,   // contacts only: the peer's key is pinned for no contact; hung up, nothing pinned
  } kind = Kind::Connect;
  Error error;                       // Connect, Handshake, Pin
  std::string contact;               // WrongPeer: the dialled contact
  std::string answered_fingerprint;  // WrongPeer: the fingerprint of the key that answered
};

using DirectChatResult = std::expected<DirectChat, DirectChatFailure>;

// How a chat is set up around the handshake.
struct DirectChatOptions {
  // Held around reading and rewriting the contact list, when the caller serialises those.
  app::AsyncMutex* contacts_lock = nullptr;
  // Called once the TCP connection is up, before the handshake (the console says so).
  std::function<void(const boost::asio::ip::tcp::socket&)> on_connected;
  // Answering: talk only to a key already pinned for a contact (an app that is always reachable
  // does not take strangers into its contact list).
  bool contacts_only = false;
  // Opens the connection to an address; none: a direct TCP connection. The Tor transport puts
  // its SOCKS connection here.
  std::function<boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>>(std::string)> open;
};

// Opens a connection to `address` and runs the initiator's handshake. A new key is pinned under
// `address` as typed.
boost::asio::awaitable<DirectChatResult> connect_direct(const store::Profile& profile, const Identity& own,
                                                        std::string address, DirectChatOptions options = {});

// Runs the responder's handshake on an accepted connection. A new key is pinned under its
// fingerprint.
boost::asio::awaitable<DirectChatResult> answer_direct(const store::Profile& profile, const Identity& own,
                                                       boost::asio::ip::tcp::socket connection,
                                                       DirectChatOptions options = {});

// Where a contact can be dialled, from its current directory record.
struct DialPlan {
  DirectoryLookup::Outcome outcome = DirectoryLookup::Outcome::NoCurrentRecord;
  std::optional<std::string> onion;   // the first onion-service address of the record
  std::optional<std::string> direct;  // the first direct address (ip:port) of the record
};
// Errors: profile read errors, relay errors.
boost::asio::awaitable<Result<DialPlan>> plan_dial(const store::Profile& profile, const net::RelayClient& relay,
                                                   std::string contact);

// Connects to `address` (the dialled contact's direct address) and runs the initiator's
// handshake; the chat goes on only when the peer's key is the one pinned for `contact`.
boost::asio::awaitable<DirectChatResult> dial_direct(const store::Profile& profile, const Identity& own,
                                                     std::string contact, std::string address,
                                                     DirectChatOptions options = {});

// The contact that owns `key`: of the names holding it, the one whose history starts earliest
// (the conversation kept longest); names without history come after, in name order. None when
// no name holds the key.
Result<std::optional<std::string>> owning_contact(const store::Profile& profile, const ContactMap& contacts,
                                                  const PublicIdentity& key);

}  // namespace quorlan::app
