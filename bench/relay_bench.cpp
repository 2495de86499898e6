// Relay request rates against the real relay process on loopback, at difficulty 0: deposits and
// burning pulls of small blobs with a given amount already stored, for each relay store.
//
// usage: relay_bench [--quick] [--large] [store...]     (stores: snapshot, journal)
//   default: 1 KiB deposits and pulls with 1 000 and 10 000 stored 1 KiB blobs
//   --large: 1 KiB deposits and pulls with 1 MiB, 100 MiB and 1 GiB stored (64 KiB blobs)
//   --redis-port N: also SET 1 KiB values on the Redis server at 127.0.0.1:N in the same slices
// The setups of one store run side by side, measured in interleaved slices.
// The relay binary is the quorlan-demo built beside this program (QUORLAN_BIN overrides it).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/relay_client.h"
#include "store/files.h"
#include "relay/relay_store.h"

using namespace quorlan;
using Clock = std::chrono::steady_clock;
extern char** environ;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

relay::Token numbered_token(std::uint32_t series, std::uint32_t i) {
  relay::Token t{};
  for (int k = 0; k < 4; ++k) t[k] = static_cast<std::uint8_t>(series >> (24 - 8 * k));
  for (int k = 0; k < 4; ++k) t[4 + k] = static_cast<std::uint8_t>(i >> (24 - 8 * k));
  return t;
}

int free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool can_connect(int port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

struct RelayProcess {
  pid_t pid = -1;
  RelayProcess(const std::string& bin, const std::string& addr, const std::string& data, const std::string& store) {
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("QUORLAN_")) continue;
      env_s.emplace_back(*e);
    }
    env_s.push_back("QUORLAN_RELAY_POW=0");
    env_s.push_back("QUORLAN_RELAY_DATA=" + data);
    env_s.push_back("QUORLAN_RELAY_STORE=" + store);
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string relay = "relay";
    std::string a = addr;
    char* argv[] = {const_cast<char*>(bin.c_str()), relay.data(), a.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~RelayProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Something measured in slices: deposits (or writes) of `size` bytes, then pulls.
class Target {
 public:
  virtual ~Target() = default;
  virtual void warm_up(std::size_t size) = 0;
  virtual void deposit_for(double seconds, std::size_t size, std::size_t max_ops) = 0;
  virtual void pull_for(double seconds) = 0;
  std::size_t deposits = 0, pulls = 0;
  double deposit_time = 0, pull_time = 0;
};

// A Redis server on loopback (started by the caller, appendfsync always): SET of `size`-byte
// values under new keys, one connection per request like the relay client. Pulls are not measured.
class RedisTarget final : public Target {
 public:
  explicit RedisTarget(int port) : port_(port) {}
  void warm_up(std::size_t size) override { set(0xFFFFFFFFu, size); }
  void deposit_for(double seconds, std::size_t size, std::size_t max_ops) override {
    auto t0 = Clock::now();
    while (deposits < max_ops && seconds_since(t0) < seconds) set(static_cast<std::uint32_t>(deposits++), size);
    deposit_time += seconds_since(t0);
  }
  void pull_for(double) override {}

 private:
  void set(std::uint32_t i, std::size_t size) {
    namespace ip = boost::asio::ip;
    boost::asio::io_context io;
    ip::tcp::socket sock(io);
    sock.connect({ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
    sock.set_option(ip::tcp::no_delay(true));
    std::string key = "bench:" + std::to_string(i);
    std::string cmd = "*3\r\n$3\r\nSET\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n$" +
                      std::to_string(size) + "\r\n" + std::string(size, 'v') + "\r\n";
    boost::asio::write(sock, boost::asio::buffer(cmd));
    char reply[5];
    boost::asio::read(sock, boost::asio::buffer(reply));
    if (std::string_view(reply, 5) != "+OK\r\n") std::abort();
  }
  int port_;
};

// One relay process with `stored` blobs of `stored_size` bytes preloaded through its snapshot.
class Setup final : public Target {
 public:
  Setup(const std::string& bin, const std::string& store, std::size_t stored, std::size_t stored_size, int index)
      : dir_(std::filesystem::temp_directory_path() /
             ("relay-bench-" + std::to_string(::getpid()) + "-" + std::to_string(index))) {
    std::filesystem::create_directories(dir_);
    std::string data = (dir_ / "relay-store.bin").string();
    {
      relay_store::Queues q;
      Bytes blob(stored_size, 0x33);
      auto now = static_cast<std::uint64_t>(std::time(nullptr));
      for (std::size_t i = 0; i < stored; ++i) q[numbered_token(1, static_cast<std::uint32_t>(i))].push_back({blob, now});
      if (!files::write_file_atomic(data, relay_store::encode_snapshot(q))) std::abort();
    }
    int port = free_port();
    std::string addr = "127.0.0.1:" + std::to_string(port);
    relay_ = std::make_unique<RelayProcess>(bin, addr, data, store);
    for (int i = 0; i < 6000 && !can_connect(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    net::RelaySettings settings;
    settings.difficulty = 0;
    client_ = std::make_unique<net::RelayClient>(addr, std::move(settings));
  }
  ~Setup() {
    relay_.reset();
    std::filesystem::remove_all(dir_);
  }

  // One deposit and pull first: the relay's start-up sweep (a full write for a new journal) runs
  // before its first request is served and is not part of the figures.
  void warm_up(std::size_t size) override {
    Bytes blob(size, 0x44);
    if (!client_->deposit_blocking(numbered_token(3, 0), blob) || !client_->pull_blocking(numbered_token(3, 0)))
      std::abort();
  }
  // Deposits new tokens for about `seconds`.
  void deposit_for(double seconds, std::size_t size, std::size_t max_ops) override {
    Bytes blob(size, 0x44);
    auto t0 = Clock::now();
    while (deposits < max_ops && seconds_since(t0) < seconds) {
      if (!client_->deposit_blocking(numbered_token(2, static_cast<std::uint32_t>(deposits)), blob)) std::abort();
      ++deposits;
    }
    deposit_time += seconds_since(t0);
  }
  // Pulls the deposited tokens back, one blob each, for about `seconds`.
  void pull_for(double seconds) override {
    auto t0 = Clock::now();
    while (pulls < deposits && seconds_since(t0) < seconds) {
      auto got = client_->pull_blocking(numbered_token(2, static_cast<std::uint32_t>(pulls)));
      if (!got || got->size() != 1) std::abort();
      ++pulls;
    }
    pull_time += seconds_since(t0);
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<RelayProcess> relay_;
  std::unique_ptr<net::RelayClient> client_;
};

// Measures several setups side by side in interleaved slices, so that drift of the machine (the
// disk's sync latency above all) touches every setup alike.
// The order of the setups changes from round to round, so no setup always follows another.
void measure(std::vector<std::unique_ptr<Target>>& setups, double seconds, std::size_t size) {
  for (auto& s : setups) s->warm_up(size);
  constexpr int kSlices = 16;
  std::vector<Target*> order;
  for (auto& s : setups) order.push_back(s.get());
  std::mt19937 rng(7);
  for (int i = 0; i < kSlices; ++i) {
    std::shuffle(order.begin(), order.end(), rng);
    for (Target* s : order) s->deposit_for(seconds / kSlices, size, 100000);
  }
  for (int i = 0; i < kSlices; ++i) {
    std::shuffle(order.begin(), order.end(), rng);
    for (Target* s : order) s->pull_for(seconds / kSlices);
  }
}

std::string human(std::size_t bytes) {
  if (bytes >= (1u << 30)) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (1u << 20)) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes >> 10) + " KiB";
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = std::getenv("QUORLAN_BIN") ? std::getenv("QUORLAN_BIN") : QUORLAN_DEMO_BIN;
  bool quick = false, large = false;
  int redis_port = 0;
  std::vector<std::string> stores;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") quick = true;
    else if (a == "--large") large = true;
    else if (a == "--redis-port" && i + 1 < argc) redis_port = std::atoi(argv[++i]);
    else stores.push_back(a);
  }
  if (stores.empty()) stores = {"snapshot", "journal"};
  const double seconds = quick ? 2.0 : 8.0;

  struct Config {
    std::size_t stored, stored_size;
    std::string label;
  };
  std::vector<Config> configs;
  if (large) {
    for (std::size_t bytes : {std::size_t{1} << 20, std::size_t{100} << 20, std::size_t{1} << 30})
      configs.push_back({bytes / 65536, 65536, human(bytes)});
  } else {
    for (std::size_t n : {1000u, 10000u}) configs.push_back({n, 1024, std::to_string(n) + " x 1 KiB"});
  }

  std::printf("%-9s %-16s %10s %10s %8s\n", "store", "stored", "deposit/s", "pull/s", "ops");
  for (const auto& store : stores) {
    std::vector<std::unique_ptr<Target>> setups;
    int index = 0;
    for (const auto& c : configs) setups.push_back(std::make_unique<Setup>(bin, store, c.stored, c.stored_size, index++));
    if (redis_port != 0) setups.push_back(std::make_unique<RedisTarget>(redis_port));
    measure(setups, seconds, 1024);
    for (std::size_t i = 0; i < setups.size(); ++i) {
      const Target& s = *setups[i];
      if (i < configs.size()) {
        std::printf("%-9s %-16s %10.1f %10.1f %8zu\n", store.c_str(), configs[i].label.c_str(),
                    static_cast<double>(s.deposits) / s.deposit_time, static_cast<double>(s.pulls) / s.pull_time,
                    s.deposits);
      } else {
        std::printf("%-9s %-16s %10.1f %10s %8zu\n", "redis", "SET, same slices",
                    static_cast<double>(s.deposits) / s.deposit_time, "-", s.deposits);
      }
    }
    std::fflush(stdout);
  }
  return 0;
}
