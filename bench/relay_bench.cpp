// Relay request rates against the real relay process on loopback, at difficulty 0: deposits and
// burning pulls of small blobs with a given amount already stored, for each relay store.
//
// usage: relay_bench [--quick] [--large] [store...]     (stores: snapshot, journal)
//   default: 1 KiB deposits and pulls with 1 000 and 10 000 stored 1 KiB blobs
//   --large: 1 KiB deposits with 1 MiB, 100 MiB and 1 GiB stored (64 KiB blobs)
// The relay binary is the quorlan-demo built beside this program (QUORLAN_BIN overrides it).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "net/relay_client.h"
#include "store/files.h"
#include "store/relay_store.h"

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

struct Figures {
  double deposits_per_s = 0;
  double pulls_per_s = 0;
  std::size_t deposits = 0;
};

// Preloads `stored` blobs of `stored_size` bytes into a snapshot, starts the relay and measures
// deposits then pulls of `size`-byte blobs for up to `seconds` each.
Figures run(const std::string& bin, const std::string& store, std::size_t stored, std::size_t stored_size,
            std::size_t size, double seconds, std::size_t max_ops) {
  auto dir = std::filesystem::temp_directory_path() / ("relay-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string data = (dir / "relay-store.bin").string();
  {
    relay_store::Queues q;
    Bytes blob(stored_size, 0x33);
    for (std::size_t i = 0; i < stored; ++i) q[numbered_token(1, static_cast<std::uint32_t>(i))].push_back({blob, 0});
    // Arrival 0 would expire at the first sweep; use the present.
    auto now = static_cast<std::uint64_t>(std::time(nullptr));
    for (auto& [t, queue] : q) queue[0].arrival = now;
    if (!files::write_file_atomic(data, relay_store::encode_snapshot(q))) std::abort();
  }
  int port = free_port();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  Figures f;
  {
    RelayProcess relay(bin, addr, data, store);
    for (int i = 0; i < 6000 && !can_connect(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    net::RelaySettings settings;
    settings.difficulty = 0;
    net::RelayClient client(addr, std::move(settings));
    Bytes blob(size, 0x44);

    auto t0 = Clock::now();
    while (f.deposits < max_ops && seconds_since(t0) < seconds) {
      if (!client.deposit_blocking(numbered_token(2, static_cast<std::uint32_t>(f.deposits)), blob)) std::abort();
      ++f.deposits;
    }
    f.deposits_per_s = static_cast<double>(f.deposits) / seconds_since(t0);

    std::size_t pulls = 0;
    t0 = Clock::now();
    while (pulls < f.deposits && seconds_since(t0) < seconds) {
      auto got = client.pull_blocking(numbered_token(2, static_cast<std::uint32_t>(pulls)));
      if (!got || got->size() != 1) std::abort();
      ++pulls;
    }
    f.pulls_per_s = static_cast<double>(pulls) / seconds_since(t0);
  }
  std::filesystem::remove_all(dir);
  return f;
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
  std::vector<std::string> stores;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") quick = true;
    else if (a == "--large") large = true;
    else stores.push_back(a);
  }
  if (stores.empty()) stores = {"snapshot", "journal"};
  const double seconds = quick ? 1.0 : 4.0;

  if (!large) {
    std::printf("%-9s %8s %12s %12s\n", "store", "stored", "deposit/s", "pull/s");
    for (const auto& store : stores) {
      for (std::size_t stored : {1000u, 10000u}) {
        Figures f = run(bin, store, stored, 1024, 1024, seconds, 20000);
        std::printf("%-9s %8zu %12.0f %12.0f\n", store.c_str(), stored, f.deposits_per_s, f.pulls_per_s);
        std::fflush(stdout);
      }
    }
    return 0;
  }
  std::printf("%-9s %8s %12s %12s\n", "store", "stored", "deposit/s", "pull/s");
  for (const auto& store : stores) {
    for (std::size_t bytes : {std::size_t{1} << 20, std::size_t{100} << 20, std::size_t{1} << 30}) {
      const std::size_t blob = 65536;
      Figures f = run(bin, store, bytes / blob, blob, 1024, seconds, 20000);
      std::printf("%-9s %8s %12.1f %12.1f\n", store.c_str(), human(bytes).c_str(), f.deposits_per_s, f.pulls_per_s);
      std::fflush(stdout);
    }
  }
  return 0;
}
