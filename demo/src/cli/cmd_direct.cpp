// listen / connect: direct TCP chats with a peer.
#include "cli/commands.h"
#include "net/direct.h"

namespace quorlan::cli {

Status cmd_listen(const CommandArgs& args) { return net::listen_forever(args.at(0)); }

Status cmd_connect(const CommandArgs& args) {
  std::optional<std::string> message;
  if (args.has(1) && !args.at(1).empty()) message = args.at(1);
  return net::connect_and_chat(args.at(0), message);
}

}  // namespace quorlan::cli
