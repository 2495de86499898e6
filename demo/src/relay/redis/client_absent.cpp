// The Redis client of builds without hiredis (Windows): QUORLAN_RELAY_REDIS is refused when the
// relay starts, so no Client is ever built; should one be, every command fails.
#include "relay/redis/client.h"

namespace quorlan::relay::redis {

namespace {
const char* const kAbsent = "this build of quorlan-demo has no Redis store";
}

Result<std::vector<NodeAddress>> parse_seed_list(std::string_view) { return fail(Error(kAbsent)); }

struct Client::Impl {};

Client::Client(boost::asio::any_io_executor, ClientSettings) {}
Client::~Client() = default;

boost::asio::awaitable<Result<Reply>> Client::command(std::string, std::vector<std::string>, Lane) {
  co_return fail(Error(kAbsent));
}

boost::asio::awaitable<Result<std::pair<Reply, Reply>>> Client::command_then(std::string, std::vector<std::string>,
                                                                             std::vector<std::string>, Lane) {
  co_return fail(Error(kAbsent));
}

boost::asio::awaitable<void> Client::listen(std::string, std::function<void(std::string_view)>, std::function<void()>) {
  co_return;
}

boost::asio::awaitable<Result<std::vector<NodeAddress>>> Client::primaries() { co_return fail(Error(kAbsent)); }

}  // namespace quorlan::relay::redis
