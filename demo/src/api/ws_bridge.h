// The live chat bridge behind /ws: reads the page's command (dial, connect, listen, Tor), reports
// each step as a "sys\n{}" status frame, opens the direct TCP connection, runs the handshake,
// pins the peer, then shuttles text between the page and the chat engine over two queues until
// either side goes away. Files travel as binary frames: one from the page is a file to send, one
// to the page a file received (see chat/bridge.h); they are kept in the profile's received folder. The WebSocket itself
// is behind PageSocket, so nothing here knows the HTTP library. One bridge per socket, run on that socket's strand.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/routes.h"

namespace quorlan::api {

struct PageFrame {
  bool text = false;  // a text frame (else binary)
  std::string data;
};

// One WebSocket to the page. read and write are called from the bridge's strand; one read and
// one write may be in flight at the same time.
class PageSocket {
 public:
  virtual ~PageSocket() = default;
  // The next data frame; nullopt once the socket is closed or has failed.
  virtual boost::asio::awaitable<std::optional<PageFrame>> read() = 0;
  // Sends one text frame; false when the socket is gone.
  virtual boost::asio::awaitable<bool> write(std::string text) = 0;
  // Sends one binary frame (a received file); false when the socket is gone.
  virtual boost::asio::awaitable<bool> write_binary(std::string data) = 0;
  // Drops the connection at once (no close frame); a pending read or write then fails.
  virtual void drop() = 0;
};

// What looking a contact up in the directory gave, for "dial".
struct DialTarget {
  enum class Kind {
    Failed,           // the lookup failed: `detail` is its message
    NotFound,         // unknown contact, no pairwise root, or no current record
    NoDirectAddress,  // a record without an address of the direct kind
    Found,            // `detail` is the first direct address (ip:port)
  } kind = Kind::NotFound;
  std::string detail;
  std::optional<std::string> onion;  // the record's first onion address, whatever the kind
};
// (relay address, contact name) -> outcome. Without one, "dial" is not a command.
using DialLookup = std::function<boost::asio::awaitable<DialTarget>(std::string relay, std::string name)>;

// Where a profile's received files go: "quorlan-{profile}-received" in its directory.
std::string received_folder(const store::Profile& profile);

// Serves one upgraded socket to its end. Never throws for network or peer failures.
boost::asio::awaitable<void> run_bridge(Api& api, PageSocket& page, const DialLookup& lookup);

}  // namespace quorlan::api
