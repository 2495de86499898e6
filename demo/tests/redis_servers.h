// Real redis-server processes for tests: a single server or a three-primary cluster on loopback
// ports, each in its own temporary directory, stopped (SIGKILL) and removed when the fixture goes.
// Readiness is read from the server's own log line, never waited for with sleeps.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace quorlan::testing {

// Binds 127.0.0.1:`port` (0: any) and returns the port bound, or 0; the socket is closed again.
inline std::uint16_t try_bind_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::uint16_t bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound = ntohs(addr.sin_port);
  }
  ::close(fd);
  return bound;
}

inline std::uint16_t free_loopback_port() { return try_bind_loopback(0); }

// A cluster node also listens on its port + 10000, so both must be free and the port at most 55535.
inline std::uint16_t free_cluster_port() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::uint16_t port = try_bind_loopback(0);
    if (port == 0 || port > 55535)
      port = static_cast<std::uint16_t>(20000 + (::getpid() * 7919 + attempt * 104729) % 35000);
    if (try_bind_loopback(port) == port && try_bind_loopback(static_cast<std::uint16_t>(port + 10000)) != 0)
      return port;
  }
  throw std::runtime_error("no free port pair for a cluster node");
}

// Runs `argv` to completion; its exit status.
inline int run_to_exit(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RedisServer {
 public:
  explicit RedisServer(bool cluster, std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    port_ = cluster ? free_cluster_port() : free_loopback_port();
    std::vector<std::string> argv = {
        "redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",  "--dir", dir_.string(), "--save", "",
        "--appendonly", "no",     "--daemonize",         "no",     "--loglevel", "notice"};
    if (cluster) {
      argv.insert(argv.end(), {"--cluster-enabled", "yes", "--cluster-config-file", (dir_ / "nodes.conf").string(),
                               "--cluster-node-timeout", "5000"});
    }
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    // Nobody reads the log after start-up: a full pipe must drop lines, not stop the server.
    ::fcntl(out[1], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, "redis-server", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start redis-server");
    }
    log_fd_ = out[0];
    try {
      wait_for_line(log_fd_, "Ready to accept connections");
    } catch (...) {
      stop_and_remove();
      throw;
    }
  }
  ~RedisServer() { stop_and_remove(); }

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits until the server's log shows `marker` (lines logged since the last wait).
  void wait_for_log(const std::string& marker) { wait_for_line(log_fd_, marker); }

  void stop_and_remove() {
    kill();
    if (log_fd_ >= 0) ::close(log_fd_);
    log_fd_ = -1;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void pause() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

 private:
  // Reads the server's log until `marker` appears (60 s at most).
  static void wait_for_line(int fd, const std::string& marker) {
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen.find(marker) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("redis-server did not become ready: " + seen);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("redis-server exited: " + seen);
      seen.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = 0;
  int log_fd_ = -1;
};

// Three primaries, no replicas, all 16384 slots assigned by redis-cli.
class RedisCluster {
 public:
  explicit RedisCluster(std::filesystem::path dir) : dir_(std::move(dir)) {
    for (int i = 0; i < 3; ++i)
      nodes_.push_back(std::make_unique<RedisServer>(true, dir_ / ("node" + std::to_string(i))));
    std::vector<std::string> create = {"redis-cli", "--cluster", "create"};
    for (auto& n : nodes_) create.push_back(n->address());
    create.insert(create.end(), {"--cluster-replicas", "0", "--cluster-yes"});
    if (run_to_exit(create) != 0) throw std::runtime_error("redis-cli --cluster create failed");
    // Each node serves only once it has seen the whole cluster agree.
    for (auto& n : nodes_) n->wait_for_log("Cluster state changed: ok");
  }
  ~RedisCluster() {
    nodes_.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::vector<std::unique_ptr<RedisServer>>& nodes() { return nodes_; }

 private:
  std::filesystem::path dir_;
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace quorlan::testing
