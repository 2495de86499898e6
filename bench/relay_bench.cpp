// Relay request rates against the real relay process on loopback, at difficulty 0: deposits and
// burning pulls of small blobs with a given amount already stored, for each relay store.
//
// usage: relay_bench [--quick] [--large] [store...]     (stores: snapshot, journal)
//   default: 1 KiB deposits and pulls with 1 000 and 10 000 stored 1 KiB blobs
//   --large: 1 KiB deposits and pulls with 1 MiB, 100 MiB and 1 GiB stored (64 KiB blobs)
//   --redis-port N: also SET 1 KiB values on the Redis server at 127.0.0.1:N in the same slices
//   --concurrency: 1 KiB deposits/s with 1 and 16 clients on kept connections (journal store),
//                  beside Redis SET/s with the same clients when --redis-port is given
//   --redis-relays SEEDS: 1 KiB deposits/s with 16 clients for a journal relay and for one and two
//                  relay processes keeping their queues in the Redis deployment at SEEDS
//   --growth [GiB]: 16 clients on kept connections deposit 1 KiB blobs under new tokens until the
//                  journal store holds 1 GiB (or the given size); latency of every deposit, by
//                  stored size
//   --blob BYTES: with --growth, deposits of this size instead (16384: fewer, larger records)
//   --big-queue [SEEDS]: 8 clients peek one token holding 64 MiB in a loop while one client
//                  deposits 1 KiB blobs under other tokens: latency of those deposits and refusals,
//                  for a journal relay and (given SEEDS) a relay keeping its queues in Redis at SEEDS
//   --slow-flood: one address keeps as many connections open as the relay lets it, each holding
//                  half a frame, while a client from another address deposits on a new connection
//                  each time: latency of those deposits and failures, with the default limits and
//                  with no per-address cap and a minute for a frame (as before those limits)
//   --no-compaction: with --growth, a journal bound so large that no compaction runs (to tell
//                  the disk's own latency from what compaction adds)
// The setups of one store run side by side, measured in interleaved slices.
// The relay binary is the quorlan-demo built beside this program (QUORLAN_BIN overrides it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/relay_client.h"
#include "quorlan/framing.h"
#include "relay/relay_store.h"
#include "store/files.h"

using namespace quorlan;
using SteadyClock = std::chrono::steady_clock;
extern char** environ;

namespace {

std::string human(std::size_t bytes) {
  if (bytes >= (1u << 30) && bytes % (1u << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (1u << 20)) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes >> 10) + " KiB";
}

double seconds_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

relay::Token numbered_token(std::uint32_t series, std::uint32_t i) {
  ByteArray<32> t{};
  for (int k = 0; k < 4; ++k) t[k] = static_cast<std::uint8_t>(series >> (24 - 8 * k));
  for (int k = 0; k < 4; ++k) t[4 + k] = static_cast<std::uint8_t>(i >> (24 - 8 * k));
  return relay::Token(t);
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
  RelayProcess(const std::string& bin, const std::string& addr, const std::string& data, const std::string& store,
               const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("QUORLAN_")) continue;
      env_s.emplace_back(*e);
    }
    env_s.push_back("QUORLAN_RELAY_POW=0");
    env_s.push_back("QUORLAN_RELAY_DATA=" + data);
    env_s.push_back("QUORLAN_RELAY_STORE=" + store);
    for (const auto& e : extra_env) env_s.push_back(e);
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
  // Ends the relay before its folder goes (a compaction may still be writing there).
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~RelayProcess() { stop(); }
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
    auto t0 = SteadyClock::now();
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
      for (std::size_t i = 0; i < stored; ++i)
        q[numbered_token(1, static_cast<std::uint32_t>(i))].push_back({blob, now});
      if (!store::write_file_atomic(data, relay_store::encode_snapshot(q))) std::abort();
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
    auto t0 = SteadyClock::now();
    while (deposits < max_ops && seconds_since(t0) < seconds) {
      if (!client_->deposit_blocking(numbered_token(2, static_cast<std::uint32_t>(deposits)), blob)) std::abort();
      ++deposits;
    }
    deposit_time += seconds_since(t0);
  }
  // Pulls the deposited tokens back, one blob each, for about `seconds`.
  void pull_for(double seconds) override {
    auto t0 = SteadyClock::now();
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

// --- kept connections ---------------------------------------------------------------------------

// A blocking loopback connection that sends one request and reads one reply at a time.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  void send_all(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t k = ::write(fd_, p, n);
      if (k <= 0) std::abort();
      p += k;
      n -= static_cast<std::size_t>(k);
    }
  }
  void read_exact(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t k = ::read(fd_, p, n);
      if (k <= 0) std::abort();
      p += k;
      n -= static_cast<std::size_t>(k);
    }
  }

 private:
  int fd_ = -1;
};

// One request/reply exchange on a kept connection; `client` numbers the connection. The request
// is made apart from the exchange, so that a measurement can make its requests beforehand: the
// load generator shares the machine with the server, and its own work (the relay request's
// hashes, say) must not take processor time from the server while it is measured.
class Exchanger {
 public:
  virtual ~Exchanger() = default;
  virtual Bytes request(std::uint32_t client, std::uint64_t i, std::size_t size) = 0;
  // Sends `req` and reads and checks the reply.
  virtual void exchange(Conn& c, const Bytes& req) = 0;
  void once(Conn& c, std::uint32_t client, std::uint64_t i, std::size_t size) { exchange(c, request(client, i, size)); }
  virtual int port() const = 0;
};

class RelayDeposits final : public Exchanger {
 public:
  explicit RelayDeposits(int port) : port_(port) {}
  Bytes request(std::uint32_t client, std::uint64_t i, std::size_t size) override {
    Bytes blob(size, 0x44);
    ByteArray<8> nonce{};
    for (int k = 0; k < 8; ++k) nonce[k] = static_cast<std::uint8_t>(i >> (56 - 8 * k));
    auto now = static_cast<std::uint64_t>(std::time(nullptr));
    auto payload = relay::build_request(relay::Op::Deposit, numbered_token(100 + client, static_cast<std::uint32_t>(i)),
                                        blob, nullptr, 0, now, nonce);
    return *encode_frame(relay::request_kind(relay::Op::Deposit), *payload);
  }
  void exchange(Conn& c, const Bytes& req) override {
    c.send_all(req.data(), req.size());
    std::uint8_t h[kFrameHeaderSize];
    c.read_exact(h, sizeof h);
    std::uint32_t len = (std::uint32_t{h[2]} << 24) | (std::uint32_t{h[3]} << 16) | (std::uint32_t{h[4]} << 8) | h[5];
    Bytes rest(len);
    if (len > 0) c.read_exact(rest.data(), len);
    if (h[1] != frame_kind::kRelayAck) {
      std::fprintf(stderr, "deposit refused: %.*s\n", static_cast<int>(rest.size()),
                   reinterpret_cast<char*>(rest.data()));
      std::abort();
    }
  }
  int port() const override { return port_; }

 private:
  int port_;
};

class RedisSets final : public Exchanger {
 public:
  explicit RedisSets(int port) : port_(port) {}
  Bytes request(std::uint32_t client, std::uint64_t i, std::size_t size) override {
    std::string key = "bench:" + std::to_string(client) + ":" + std::to_string(i);
    std::string cmd = "*3\r\n$3\r\nSET\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n$" +
                      std::to_string(size) + "\r\n" + std::string(size, 'v') + "\r\n";
    return Bytes(cmd.begin(), cmd.end());
  }
  void exchange(Conn& c, const Bytes& req) override {
    c.send_all(req.data(), req.size());
    std::uint8_t reply[5];
    c.read_exact(reply, 5);
    if (std::memcmp(reply, "+OK\r\n", 5) != 0) std::abort();
  }
  int port() const override { return port_; }

 private:
  int port_;
};

// `clients` kept connections to one server; runs slices of deposits and counts them.
struct ClientGroup {
  std::string label;
  Exchanger* target;
  std::uint32_t clients;
  std::uint32_t first_client;
  std::vector<std::unique_ptr<Conn>> conns;
  std::uint64_t ops = 0;
  double seconds = 0;
  std::vector<std::uint64_t> next;

  std::vector<int> ports;  // when set, client k connects to ports[k % size] instead of the target's

  void open() {
    for (std::uint32_t k = 0; k < clients; ++k)
      conns.push_back(std::make_unique<Conn>(ports.empty() ? target->port() : ports[k % ports.size()]));
    next.assign(clients, 0);
  }
  // Runs the clients for `length` seconds. Each client's requests are made before the clock
  // starts, as many as the busiest slice so far needed and half again (more are made on the fly).
  void slice(double length, std::size_t size) {
    const std::size_t ready = std::max<std::size_t>(64, most_per_client * 3 / 2);
    std::vector<std::vector<Bytes>> made(clients);
    for (std::uint32_t k = 0; k < clients; ++k) {
      made[k].reserve(ready);
      for (std::size_t j = 0; j < ready; ++j) made[k].push_back(target->request(first_client + k, next[k] + j, size));
    }
    std::vector<std::uint64_t> done(clients, 0);
    auto t0 = SteadyClock::now();
    std::vector<std::thread> threads;
    for (std::uint32_t k = 0; k < clients; ++k) {
      threads.emplace_back([&, k] {
        while (seconds_since(t0) < length) {
          const std::uint64_t j = done[k]++;
          if (j < made[k].size()) {
            target->exchange(*conns[k], made[k][j]);
          } else {
            target->once(*conns[k], first_client + k, next[k] + j, size);
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    seconds += seconds_since(t0);
    for (std::uint32_t k = 0; k < clients; ++k) {
      next[k] += done[k];
      ops += done[k];
      most_per_client = std::max<std::size_t>(most_per_client, done[k]);
    }
  }
  std::size_t most_per_client = 0;
};

std::vector<std::string> bench_relay_env(std::uint64_t max_bytes) {
  return {"QUORLAN_RELAY_MAX_REQUESTS=1000000000", "QUORLAN_RELAY_MAX_BYTES=" + std::to_string(max_bytes),
          "QUORLAN_RELAY_MAX_ADDRESS_CONNECTIONS=100000"};
}

// Opens the groups' connections, warms each up, then runs `slices` slices of every group in a
// shuffled order (so that drift of the machine touches all alike) and prints each group's rate.
void measure_groups(std::vector<ClientGroup>& groups, double seconds, int slices, unsigned seed, const char* heading) {
  for (auto& g : groups) {
    g.open();
    g.slice(0.2, 1024);  // warm-up, not counted
    g.ops = 0;
    g.seconds = 0;
  }
  std::vector<ClientGroup*> order;
  for (auto& g : groups) order.push_back(&g);
  std::mt19937 rng(seed);
  for (int i = 0; i < slices; ++i) {
    std::shuffle(order.begin(), order.end(), rng);
    for (ClientGroup* g : order) g->slice(seconds / slices, 1024);
  }
  std::printf("%-44s %12s %10s\n", heading, "ops/s", "ops");
  for (const auto& g : groups)
    std::printf("%-44s %12.1f %10llu\n", g.label.c_str(), static_cast<double>(g.ops) / g.seconds,
                static_cast<unsigned long long>(g.ops));
  std::fflush(stdout);
}

// Deposits/s with 1 and 16 clients, relay and Redis, in interleaved shuffled slices.
void concurrency(const std::string& bin, int redis_port, double seconds) {
  auto dir = std::filesystem::temp_directory_path() / ("relay-bench-c-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int port = free_port();
  RelayProcess relay(bin, "127.0.0.1:" + std::to_string(port), (dir / "relay-store.bin").string(), "journal",
                     bench_relay_env(64ull << 30));
  for (int i = 0; i < 6000 && !can_connect(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  RelayDeposits relay_target(port);
  RedisSets redis_target(redis_port);
  std::vector<ClientGroup> groups;
  groups.push_back({"relay deposits, 1 client", &relay_target, 1, 0, {}, 0, 0, {}});
  groups.push_back({"relay deposits, 16 clients", &relay_target, 16, 1, {}, 0, 0, {}});
  if (redis_port != 0) {
    groups.push_back({"redis SET (appendfsync always), 1 client", &redis_target, 1, 0, {}, 0, 0, {}});
    groups.push_back({"redis SET (appendfsync always), 16 clients", &redis_target, 16, 1, {}, 0, 0, {}});
  }
  measure_groups(groups, seconds, 16, 11, "setup (1 KiB, kept connections)");
  groups.clear();
  relay.stop();
  std::filesystem::remove_all(dir);
}

// Deposits/s with 16 clients: one relay on the journal store, and one and two stateless relay
// processes on the Redis deployment at `seeds`, in interleaved shuffled slices.
void redis_relays(const std::string& bin, const std::string& seeds, double seconds) {
  auto dir = std::filesystem::temp_directory_path() / ("relay-bench-r-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int journal_port = free_port(), a = free_port(), b = free_port();
  RelayProcess journal(bin, "127.0.0.1:" + std::to_string(journal_port), (dir / "relay-store.bin").string(), "journal",
                       bench_relay_env(64ull << 30));
  auto redis_env = bench_relay_env(64ull << 30);
  redis_env.push_back("QUORLAN_RELAY_REDIS=" + seeds);
  RelayProcess one(bin, "127.0.0.1:" + std::to_string(a), (dir / "unused-a").string(), "redis", redis_env);
  RelayProcess two(bin, "127.0.0.1:" + std::to_string(b), (dir / "unused-b").string(), "redis", redis_env);
  for (int port : {journal_port, a, b}) {
    for (int i = 0; i < 6000 && !can_connect(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RelayDeposits journal_target(journal_port), redis_target(a);
  std::vector<ClientGroup> groups;
  groups.push_back({"journal relay, 16 clients", &journal_target, 16, 1, {}, 0, 0, {}, {}});
  groups.push_back({"1 relay on redis, 16 clients", &redis_target, 16, 100, {}, 0, 0, {}, {}});
  groups.push_back({"2 relays on redis, 16 clients (8 each)", &redis_target, 16, 200, {}, 0, 0, {}, {a, b}});
  measure_groups(groups, seconds, 12, 13, "setup (1 KiB deposits, kept connections)");
  groups.clear();
  for (RelayProcess* r : {&journal, &one, &two}) r->stop();
  std::filesystem::remove_all(dir);
}

// 16 clients deposit until the store holds `target` bytes; latency of each deposit by stored size.
void growth(const std::string& bin, std::uint64_t target, std::size_t blob, bool compaction) {
  auto dir = std::filesystem::temp_directory_path() / ("relay-bench-g-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int port = free_port();
  {
    auto env = bench_relay_env(target * 2);
    if (!compaction) env.push_back("QUORLAN_RELAY_JOURNAL_MAX=1000000000000000");
    RelayProcess relay(bin, "127.0.0.1:" + std::to_string(port), (dir / "relay-store.bin").string(), "journal", env);
    for (int i = 0; i < 6000 && !can_connect(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    RelayDeposits deposits(port);
    constexpr std::uint32_t kClients = 16;
    const std::uint64_t total = target / blob;
    std::atomic<std::uint64_t> issued{0};
    constexpr int kBuckets = 8;
    std::vector<std::vector<std::vector<double>>> lat(kClients, std::vector<std::vector<double>>(kBuckets));
    auto t0 = SteadyClock::now();
    std::vector<std::thread> threads;
    for (std::uint32_t k = 0; k < kClients; ++k) {
      threads.emplace_back([&, k] {
        Conn c(port);
        for (;;) {
          std::uint64_t i = issued.fetch_add(1);
          if (i >= total) return;
          Bytes req = deposits.request(1000 + k, i, blob);
          auto s0 = SteadyClock::now();
          deposits.exchange(c, req);
          lat[k][i * kBuckets / total].push_back(seconds_since(s0) * 1000);
        }
      });
    }
    for (auto& t : threads) t.join();
    const double wall = seconds_since(t0);
    std::printf("growth to %s in %zu-byte deposits, %u clients%s: %.1f s, %.1f deposits/s, %.1f MiB/s\n",
                human(target).c_str(), blob, kClients, compaction ? "" : ", no compaction", wall,
                static_cast<double>(total) / wall, static_cast<double>(target) / wall / (1 << 20));
    std::printf("%-22s %8s %9s %9s %9s %9s\n", "stored while depositing", "deposits", "median ms", "p99 ms", "p99.9 ms",
                "max ms");
    std::vector<double> all;
    auto report = [](const std::string& label, std::vector<double> v) {
      std::sort(v.begin(), v.end());
      auto q = [&](double f) {
        return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(f * v.size()))];
      };
      std::printf("%-22s %8zu %9.2f %9.2f %9.2f %9.2f\n", label.c_str(), v.size(), q(0.5), q(0.99), q(0.999),
                  v.empty() ? 0.0 : v.back());
    };
    for (int b = 0; b < kBuckets; ++b) {
      std::vector<double> v;
      for (auto& per : lat) v.insert(v.end(), per[b].begin(), per[b].end());
      all.insert(all.end(), v.begin(), v.end());
      report(human(target * b / kBuckets) + " - " + human(target * (b + 1) / kBuckets), std::move(v));
    }
    report("all", std::move(all));
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
}

// One request frame at difficulty 0 with a nonce of its own.
Bytes request_frame(relay::Op op, const relay::Token& token, ByteView blob, std::uint64_t n) {
  ByteArray<8> nonce{};
  for (int k = 0; k < 8; ++k) nonce[k] = static_cast<std::uint8_t>(n >> (56 - 8 * k));
  auto now = static_cast<std::uint64_t>(std::time(nullptr));
  return *encode_frame(relay::request_kind(op), *relay::build_request(op, token, blob, nullptr, 0, now, nonce));
}

// Sends `req`, reads the reply; its kind.
std::uint8_t exchange_frame(Conn& c, const Bytes& req) {
  c.send_all(req.data(), req.size());
  std::uint8_t h[kFrameHeaderSize];
  c.read_exact(h, sizeof h);
  std::uint32_t len = (std::uint32_t{h[2]} << 24) | (std::uint32_t{h[3]} << 16) | (std::uint32_t{h[4]} << 8) | h[5];
  Bytes rest(len);
  if (len > 0) c.read_exact(rest.data(), len);
  return h[1];
}

// A token filled to the default per-token limit and peeked by `peekers` clients in a loop; one
// more client deposits 1 KiB blobs under other tokens meanwhile. Latency of those deposits.
void big_queue(const std::string& bin, const std::string& store, const std::string& seeds, int peekers) {
  auto dir = std::filesystem::temp_directory_path() / ("relay-bench-q-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int port = free_port();
  auto env = bench_relay_env(64ull << 30);
  if (!seeds.empty()) env.push_back("QUORLAN_RELAY_REDIS=" + seeds);
  RelayProcess relay(bin, "127.0.0.1:" + std::to_string(port), (dir / "relay-store.bin").string(), store, env);
  for (int i = 0; i < 6000 && !can_connect(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // 1118 blobs of 60000 bytes: just under 64 MiB, the default limit of one token.
  const relay::Token full = numbered_token(0xb16, static_cast<std::uint32_t>(::getpid()));
  {
    const Bytes blob(60000, 0x51);
    std::atomic<std::uint64_t> next{0};
    std::vector<std::thread> fillers;
    for (int k = 0; k < 8; ++k) {
      fillers.emplace_back([&] {
        Conn c(port);
        for (std::uint64_t i; (i = next.fetch_add(1)) < 1118;) {
          if (exchange_frame(c, request_frame(relay::Op::Deposit, full, blob, i)) != frame_kind::kRelayAck)
            std::abort();
        }
      });
    }
    for (auto& t : fillers) t.join();
  }

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> peeks{0}, peek_nonce{1ull << 40};
  std::vector<std::thread> readers;
  for (int k = 0; k < peekers; ++k) {
    readers.emplace_back([&] {
      Conn c(port);
      while (!stop) {
        if (exchange_frame(c, request_frame(relay::Op::Peek, full, {}, peek_nonce++)) != frame_kind::kRelayBlobs)
          std::abort();
        ++peeks;
      }
    });
  }
  std::vector<double> lat;
  std::size_t refused = 0;
  const Bytes small(1024, 0x44);
  auto t0 = SteadyClock::now();
  {
    Conn c(port);
    for (std::uint32_t i = 0; i < 2000; ++i) {
      Bytes req = request_frame(relay::Op::Deposit, numbered_token(0xd0, i), small, i);
      auto s0 = SteadyClock::now();
      if (exchange_frame(c, req) != frame_kind::kRelayAck) ++refused;
      lat.push_back(seconds_since(s0) * 1000);
    }
  }
  const double wall = seconds_since(t0);
  stop = true;
  for (auto& t : readers) t.join();
  std::sort(lat.begin(), lat.end());
  auto q = [&](double f) { return lat[std::min(lat.size() - 1, static_cast<std::size_t>(f * lat.size()))]; };
  std::printf(
      "%-8s %d peekers of 64 MiB: %zu deposits, %zu refused, median %.2f ms, p99 %.2f ms, max %.2f ms; "
      "%.0f peeks/s\n",
      store.c_str(), peekers, lat.size(), refused, q(0.5), q(0.99), lat.back(), static_cast<double>(peeks) / wall);
  std::fflush(stdout);
  relay.stop();
  std::filesystem::remove_all(dir);
}


// A connection from `source` (a loopback address) to the relay at 127.0.0.1:port; -1 if refused.
int connect_from(const char* source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);  // the port at connect
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request on a connection of its own from `source`: the reply's kind, or -1 when the
// connection failed or was closed before a whole reply.
int request_from(const char* source, int port, const Bytes& req) {
  int fd = connect_from(source, port);
  if (fd < 0) return -1;
  int kind = -1;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    std::uint8_t h[kFrameHeaderSize];
    std::size_t got = 0;
    while (got < sizeof h) {
      ssize_t k = ::read(fd, h + got, sizeof h - got);
      if (k <= 0) break;
      got += static_cast<std::size_t>(k);
    }
    if (got == sizeof h) kind = h[1];
  }
  ::close(fd);
  return kind;
}

// 127.0.0.1 holds as many connections as it can, each with half a deposit frame sent, opening a
// new one for every one the relay closes; meanwhile 127.0.0.2 makes `deposits` deposits, each on a
// connection of its own as the relay client does. Latency of those deposits (connect to reply).
void slow_flood(const std::string& bin, bool limits, int deposits) {
  auto dir = std::filesystem::temp_directory_path() / ("relay-bench-f-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int port = free_port();
  std::vector<std::string> env;
  if (!limits) env = {"QUORLAN_RELAY_MAX_ADDRESS_CONNECTIONS=100000", "QUORLAN_RELAY_FRAME_SECONDS=60"};
  RelayProcess relay(bin, "127.0.0.1:" + std::to_string(port), (dir / "relay-store.bin").string(), "journal", env);
  for (int i = 0; i < 6000 && !can_connect(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const Bytes full = request_frame(relay::Op::Deposit, numbered_token(0xf1, 0), Bytes(1000, 0x46), 0);
  const std::size_t half = full.size() / 2;
  constexpr std::size_t kWanted = 1200;  // more than the relay's default of 1000 connections in all
  std::atomic<bool> stop{false};
  const auto flood_start = SteadyClock::now();
  std::atomic<std::size_t> holding{0}, opened{0};  // held: for half a second or more
  std::thread flooder([&] {
    std::vector<pollfd> fds;
    std::vector<SteadyClock::time_point> since;
    while (!stop) {
      while (fds.size() < kWanted && !stop) {
        int fd = connect_from("127.0.0.1", port);
        if (fd < 0) break;
        ::send(fd, full.data(), half, MSG_NOSIGNAL);
        fds.push_back({fd, POLLIN, 0});
        since.push_back(SteadyClock::now());
        ++opened;
      }
      // Whatever the relay closed is opened again on the next turn.
      if (::poll(fds.data(), fds.size(), 20) > 0) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (fds[i].revents != 0) {
            ::close(fds[i].fd);
            continue;
          }
          fds[kept] = fds[i];
          since[kept++] = since[i];
        }
        fds.resize(kept);
        since.resize(kept);
      }
      // Held: open for half a second at least (the relay closes those over the cap at once).
      const auto old = SteadyClock::now() - std::chrono::milliseconds(500);
      holding = static_cast<std::size_t>(std::count_if(since.begin(), since.end(), [&](auto t) { return t < old; }));
    }
    for (auto& p : fds) ::close(p.fd);
  });
  // The flood takes hold before anything is measured.
  for (int i = 0; i < 500 && opened < kWanted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(1));

  std::vector<double> lat;
  std::size_t failed = 0;
  const Bytes small(1024, 0x44);
  for (int i = 0; i < deposits; ++i) {
    Bytes req = request_frame(relay::Op::Deposit, numbered_token(0xf2, static_cast<std::uint32_t>(i)), small, i);
    auto s0 = SteadyClock::now();
    if (request_from("127.0.0.2", port, req) != frame_kind::kRelayAck) ++failed;
    else lat.push_back(seconds_since(s0) * 1000);
  }
  const std::size_t held = holding, made = opened;
  const double flood_seconds = seconds_since(flood_start);
  stop = true;
  flooder.join();
  std::sort(lat.begin(), lat.end());
  auto q = [&](double f) { return lat[std::min(lat.size() - 1, static_cast<std::size_t>(f * lat.size()))]; };
  std::printf("%-34s flood held %4zu (%.0f opened/s): %d deposits from another address, %zu failed",
              limits ? "default limits" : "no address cap, 60 s for a frame", held,
              static_cast<double>(made) / flood_seconds, deposits, failed);
  if (!lat.empty()) std::printf(", median %.2f ms, p99 %.2f ms, slowest %.2f ms", q(0.5), q(0.99), lat.back());
  std::printf("\n");
  std::fflush(stdout);
  relay.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = std::getenv("QUORLAN_BIN") ? std::getenv("QUORLAN_BIN") : QUORLAN_DEMO_BIN;
  bool quick = false, large = false, conc = false, compaction = true;
  std::optional<double> grow;
  std::size_t blob = 1024;
  int redis_port = 0;
  std::string redis_seeds;
  std::optional<std::string> big;
  bool flood = false;
  std::vector<std::string> stores;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") quick = true;
    else if (a == "--large") large = true;
    else if (a == "--redis-port" && i + 1 < argc) redis_port = std::atoi(argv[++i]);
    else if (a == "--concurrency") conc = true;
    else if (a == "--redis-relays" && i + 1 < argc) redis_seeds = argv[++i];
    else if (a == "--no-compaction") compaction = false;
    else if (a == "--slow-flood") flood = true;
    else if (a == "--big-queue") big = (i + 1 < argc && argv[i + 1][0] != '-') ? std::string(argv[++i]) : std::string();
    else if (a == "--blob" && i + 1 < argc) blob = static_cast<std::size_t>(std::atol(argv[++i]));
    else if (a == "--growth")
      grow = (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0]))) ? std::atof(argv[++i]) : 1.0;
    else stores.push_back(a);
  }
  const double seconds = quick ? 2.0 : 8.0;
  if (flood) {
    slow_flood(bin, true, quick ? 200 : 1000);
    slow_flood(bin, false, quick ? 200 : 1000);
    return 0;
  }
  if (big) {
    big_queue(bin, "journal", "", 8);
    if (!big->empty()) big_queue(bin, "redis", *big, 8);
    return 0;
  }
  if (!redis_seeds.empty()) {
    redis_relays(bin, redis_seeds, quick ? 6.0 : 24.0);
    return 0;
  }
  if (conc) {
    concurrency(bin, redis_port, quick ? 4.0 : 16.0);
    return 0;
  }
  if (grow) {
    if (blob < 64 || blob > 60000) {
      std::fprintf(stderr, "--blob: between 64 and 60000 bytes\n");
      return 2;
    }
    growth(bin, static_cast<std::uint64_t>(*grow * (1ull << 30)), blob, compaction);
    return 0;
  }
  if (stores.empty()) stores = {"snapshot", "journal"};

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
    for (const auto& c : configs)
      setups.push_back(std::make_unique<Setup>(bin, store, c.stored, c.stored_size, index++));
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
