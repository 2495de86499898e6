/*
 * Obtains a tor to talk to, waits until it is usable, and publishes onion services and opens
 * outgoing connections through it. start fills the shared State in order: find_tor sets the
 * control connection and the origin, bootstrap polls until 100 percent, find_socks records the
 * proxy endpoint, and only then is `started` set. publish and connect run start first, before any
 * locking of their own, because start takes the lock itself. publish and unpublish send their
 * commands under that lock, while connect needs only the recorded endpoint and leaves the control
 * connection alone.
 */
#include "net/tor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/address.h"
#include "net/async_mutex.h"
#include "net/socks5.h"
#include "net/tor_control.h"
#include "platform/child_process.h"
#include "platform/process.h"

namespace quorlan::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// as_tuple turns the timer's error into a value, which is dropped, so a wait that is cut short
// returns instead of throwing.
asio::awaitable<void> pause(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A file that cannot be opened reads as an empty string, so callers see a missing port file or log
// as one with nothing in it.
std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The data folder, created owner-only; an existing one must be a directory of ours and is made
// owner-only again.
Status private_folder(const std::string& path) {
#if defined(_WIN32)
  return fail("cannot create Tor's data folder " + path + ": this build has no Tor transport");
#else
  // EEXIST is let through so that a folder from an earlier run goes on to the checks below.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("cannot create Tor's data folder " + path + ": " + std::strerror(errno));
  }
  // lstat does not follow a symbolic link, so a link in the folder's place is refused even when it
  // points to a directory.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("Tor's data folder " + path + " is not a folder");
  if (st.st_uid != ::geteuid()) return fail("Tor's data folder " + path + " belongs to another user");
  // Only the permission bits are compared: a folder at 0755 is changed to 0700, and one already at
  // 0700 is left alone.
  if ((st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    return fail("cannot make Tor's data folder " + path + " private: " + std::strerror(errno));
  }
  return {};
#endif
}

std::string absolute(const std::string& path) {
  if (path.starts_with('/')) return path;
  char buf[4096];
  // When the working directory cannot be read or does not fit the buffer, the path goes back
  // unchanged.
  if (::getcwd(buf, sizeof buf) == nullptr) return path;
  std::string cwd = buf;
  return cwd + "/" + path;
}

// The last warning or error tor wrote to its log, for a tor that would not start.
std::string last_complaint(const std::string& log_path) {
  std::istringstream in(read_text_file(log_path));
  std::string line, found;
  while (std::getline(in, line)) {
    // Each match replaces the one before, so the last one in the log remains.
    if (line.find("[err]") != std::string::npos || line.find("[warn]") != std::string::npos) found = line;
  }
  // Cuts off the time and the level: "Jan 01 00:00:00.000 [warn] Address in use" becomes "Address
  // in use".
  if (auto cut = found.find("] "); cut != std::string::npos) found = found.substr(cut + 2);
  return found;
}

// Debian installs tor in /usr/sbin, which an ordinary user's PATH may lack.
std::string tor_program_path(const std::string& program) {
  std::string found = platform::find_program(program);
  // Only a bare name gets the second try: "tor" is looked up as "/usr/sbin/tor", while a name with
  // a slash is taken as a path and left as it is.
  if (found.empty() && program.find('/') == std::string::npos) found = platform::find_program("/usr/sbin/" + program);
  return found;
}

}  // namespace

std::string progress_text(const Progress& p) {
  std::string line = "starting Tor — " + std::to_string(p.percent) + "%";
  if (!p.summary.empty()) line += " (" + p.summary + ")";
  return line;
}

std::optional<OnionTarget> parse_onion_address(std::string_view address) {
  OnionTarget t;
  std::string_view host = address;
  if (auto hp = split_host_port(std::string(address))) {
    // A view into `address`, not into hp, whose string is gone after this block while `host` is
    // still read below.
    host = address.substr(0, hp->host.size());
    t.port = static_cast<std::uint16_t>(std::stoul(hp->port));
    if (t.port == 0) return std::nullopt;
  }
  constexpr std::string_view kSuffix = ".onion";
  // 56 + 6 = 62 characters are required before any of them is looked at, so the loop can tell the
  // name from the suffix by index alone.
  if (host.size() != 56 + kSuffix.size()) return std::nullopt;
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(host[i])));
    // Base32 uses the letters a to z and the digits 2 to 7. The suffix is left to the check after
    // the loop, which sees it in lower case, so ".ONION" is accepted too.
    if (i < 56 && !((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return std::nullopt;
    t.host.push_back(c);
  }
  if (!t.host.ends_with(kSuffix)) return std::nullopt;
  return t;
}

bool tor_available(const TorSettings& settings) {
  if (settings.turned_off) return false;
  return settings.control.has_value() || !tor_program_path(settings.tor_program).empty();
}

// What the operations share. start, publish and unpublish copy the shared pointer, which keeps the
// State alive while they use it. publish and connect go back to state_ after awaiting start, so
// the TorService itself has to outlive that wait.
struct TorService::State {
  TorSettings settings;
  AsyncMutex lock;
  bool started = false;
  // Empty until find_tor succeeds. The value "own" also decides behaviour: bootstrap then watches
  // the child process, and linger waits only for such a tor.
  std::string origin;
  std::optional<ControlConnection> control;
  // Written by find_socks before `started` is set, so it may be read only after start has
  // succeeded.
  tcp::endpoint socks;
  platform::ChildProcess child;
  bool connected = false;  // a connection went through this tor
  bool published = false;  // an onion service was published on it

  // After ADD_ONION succeeded, with the lock held: the service out of `reply` (its key wiped
  // there), once its first descriptor upload is confirmed or the publish limit has passed.
  asio::awaitable<Result<OnionService>> await_upload(ControlReply& reply);

  std::string dir() const { return absolute(settings.data_dir); }
  std::string port_file() const { return dir() + "/control-port"; }
  std::string log_file() const { return dir() + "/notice.log"; }

  // The connection is handed out only once tor has accepted the authentication. On failure it is
  // destroyed here, and the caller gets just the error.
  asio::awaitable<Result<ControlConnection>> open_authenticated(const std::string& address) {
    auto conn = co_await ControlConnection::open(address);
    if (!conn) co_return fail(conn.error());
    auto auth = co_await conn->authenticate();
    if (!auth) co_return fail(auth.error());
    co_return std::move(*conn);
  }

  // The control address an own tor wrote ("PORT=127.0.0.1:1234").
  std::optional<std::string> written_control_address() const {
    // A file that is absent or still empty lacks the prefix and gives nullopt, which launch takes
    // as "not yet" and find_tor as "no tor here".
    std::string text = read_text_file(port_file());
    if (!text.starts_with("PORT=")) return std::nullopt;
    std::string addr = text.substr(5);
    while (!addr.empty() && (addr.back() == '\n' || addr.back() == '\r')) addr.pop_back();
    // Text that does not split into host and port counts as not written, so launch keeps polling.
    if (!split_host_port(addr)) return std::nullopt;
    return addr;
  }

  std::string torrc() const {
    const std::string d = dir();
    std::string c;
    c += "DataDirectory " + d + "\n";
    // With "auto" tor picks free ports itself, so several tors can run side by side. The control
    // port comes back through the port file, the SOCKS port through GETINFO in find_socks.
    // ExtendedErrors makes tor answer with the codes 0xF0 to 0xF7; without it worth_retrying could
    // not tell a descriptor that is still spreading from other failures.
    c += "SocksPort auto ExtendedErrors\n";
    c += "ControlPort auto\n";
    c += "ControlPortWriteToFile " + port_file() + "\n";
    c += "CookieAuthentication 1\n";
    // authenticate learns this path from PROTOCOLINFO and proves itself with the file's contents.
    c += "CookieAuthFile " + d + "/control_auth_cookie\n";
    c += "Log notice file " + log_file() + "\n";
    c += "RunAsDaemon 0\n";
    c += "AvoidDiskWrites 1\n";
    // Ties tor to this process from its first moment, before there is a control connection that
    // could own it.
    c += "__OwningControllerProcess " + std::to_string(platform::current_process_id()) + "\n";
    if (settings.extra_config) c += *settings.extra_config + "\n";
    return c;
  }

  // Starts a tor of our own and connects to its control port.
  asio::awaitable<Result<ControlConnection>> launch() {
    const std::string program = tor_program_path(settings.tor_program);
    if (program.empty()) {
      co_return fail("Tor is not installed (no '" + settings.tor_program +
                     "' program found); install Debian's tor package");
    }
    const std::string torrc_path = dir() + "/torrc";
    {
      std::ofstream out(torrc_path, std::ios::binary | std::ios::trunc);
      out << torrc();
      if (!out) co_return fail("cannot write " + torrc_path);
    }
    ::chmod(torrc_path.c_str(), 0600);
    ::unlink(port_file().c_str());
    ::unlink(log_file().c_str());
    // The old port file and log are removed before this point, so an address or complaint found
    // from here on comes from this run. Pointing the defaults at /dev/null keeps the system's own
    // tor settings out.
    auto launched = platform::ChildProcess::start(program, {"--defaults-torrc", "/dev/null", "-f", torrc_path});
    if (!launched) co_return fail(launched.error());
    child = std::move(*launched);
    const auto limit = Clock::now() + std::chrono::seconds(60);
    std::optional<std::string> address;
    while (!(address = written_control_address())) {
      // Checked on every round, so a tor that exits early, over a bad configuration line for
      // instance, is reported at once with its last complaint instead of after 60 seconds.
      if (!child.running()) {
        std::string why = last_complaint(log_file());
        co_return fail("tor stopped at start" + (why.empty() ? std::string() : ": " + why));
      }
      if (Clock::now() > limit) co_return fail("tor did not open its control port within 60 s");
      co_await pause(std::chrono::milliseconds(50));
    }
    auto conn = co_await open_authenticated(*address);
    if (!conn) co_return conn;
    // tor ends with this connection (or this process) from now on.
    auto owned = co_await conn->command("TAKEOWNERSHIP");
    // The watch on the process ID is dropped only after tor has accepted this connection as its
    // owner. If it refuses, the watch stays, and tor still ends with this process.
    if (owned && owned->ok()) (void)co_await conn->command("RESETCONF __OwningControllerProcess");
    co_return conn;
  }

  // Tries the candidates in a fixed order. A control port the user named is final: its failure is
  // returned and nothing else is tried. Failures of the system's tor and of an address in the port
  // file are passed over, and the search goes on to launch.
  asio::awaitable<Status> find_tor() {
    if (settings.control) {
      auto conn = co_await open_authenticated(*settings.control);
      if (!conn) co_return fail(conn.error());
      control.emplace(std::move(*conn));
      origin = "given";
      co_return Status{};
    }
    // Extra configuration can only reach a tor started here, so the system's daemon is not
    // considered when there is some.
    if (!settings.extra_config) {
      auto conn = co_await open_authenticated(settings.system_control);
      if (conn) {
        control.emplace(std::move(*conn));
        origin = "system";
        co_return Status{};
      }
    }
    // Has to come before the port file is read, so that an address is taken only from a folder
    // that belongs to this user.
    if (auto made = private_folder(dir()); !made) co_return made;
    // Another process of this profile may run its tor already (the data folder is locked then).
    if (auto address = written_control_address()) {
      // A port file may be left over from a tor that has ended. Opening or authenticating then
      // fails, and a new tor is launched.
      auto conn = co_await open_authenticated(*address);
      if (conn) {
        control.emplace(std::move(*conn));
        origin = "attached";
        co_return Status{};
      }
    }
    auto conn = co_await launch();
    if (!conn) co_return fail(conn.error());
    control.emplace(std::move(*conn));
    origin = "own";
    co_return Status{};
  }

  asio::awaitable<Status> bootstrap(const ProgressFn& progress) {
    const auto limit = Clock::now() + settings.bootstrap_limit;
    // Empty at first, so the first percentage is reported even when it is 0; after that only a
    // changed one is.
    std::optional<unsigned> shown;
    for (;;) {
      auto reply = co_await control->command("GETINFO status/bootstrap-phase");
      if (!reply) co_return fail(reply.error());
      auto phase = reply->ok() ? reply_value(*reply, "status/bootstrap-phase") : std::nullopt;
      auto b = phase ? read_bootstrap_phase(*phase) : std::nullopt;
      if (!b) co_return fail("Tor did not report its bootstrap progress");
      if (progress && shown != b->percent) {
        Progress step{b->percent, b->summary};
        auto showing = progress(std::move(step));
        co_await std::move(showing);
      }
      shown = b->percent;
      // Tested before the child and the time limit, so a tor that has reached 100 percent counts
      // even when the limit has just passed.
      if (b->percent == 100) co_return Status{};
      // Only an own tor has a child to watch. With the other origins, a tor that goes away shows
      // up as a failed command on the next round.
      if (origin == "own" && !child.running()) {
        std::string why = last_complaint(log_file());
        co_return fail("tor stopped while starting" + (why.empty() ? std::string() : ": " + why));
      }
      if (Clock::now() > limit) {
        co_return fail("Tor did not finish starting (stuck at " + std::to_string(b->percent) + "%: " + b->summary +
                       ")");
      }
      co_await pause(std::chrono::milliseconds(250));
    }
  }

  asio::awaitable<Status> find_socks() {
    auto reply = co_await control->command("GETINFO net/listeners/socks");
    if (!reply) co_return fail(reply.error());
    auto listeners = reply->ok() ? reply_value(*reply, "net/listeners/socks") : std::nullopt;
    // reply_value unquotes a single quoted listener; a list of several keeps its quotes
    std::optional<std::string> first;
    if (listeners) first = split_host_port(*listeners) ? listeners : first_tcp_listener(*listeners);
    auto hp = first ? split_host_port(*first) : std::nullopt;
    boost::system::error_code ec;
    // make_address accepts only numeric addresses and looks nothing up, so a listener given by
    // host name ends in the error below.
    auto address = hp ? asio::ip::make_address(hp->host, ec) : asio::ip::address();
    if (!hp || ec) co_return fail("Tor has no SOCKS port to connect through");
    socks = tcp::endpoint(address, static_cast<std::uint16_t>(std::stoul(hp->port)));
    co_return Status{};
  }
};

TorService::TorService(TorSettings settings) : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
}

// Closing the control connection makes a tor that accepted TAKEOWNERSHIP exit, while a system or
// given tor runs on. Services added without the Detach flag, as publish does, end with the
// connection in either case.
TorService::~TorService() {
  if (state_->control) state_->control->close();
}

asio::awaitable<void> TorService::linger() {
  if (state_->origin == "own" && (state_->connected || state_->published)) co_await pause(state_->settings.linger);
}

std::string TorService::origin() const { return state_->origin; }

asio::awaitable<Status> TorService::start(ProgressFn progress) {
  auto s = state_;
  // Callers that arrive while another is starting tor wait here, then find `started` set and
  // return without doing the work twice.
  co_await s->lock.async_lock(asio::use_awaitable);
  AsyncLockGuard guard(s->lock);
  if (s->started) co_return Status{};
  if (s->settings.turned_off) co_return fail(Error("Tor is not available", {"turned off with QUORLAN_TOR=0"}));
  // A control connection left by an attempt that failed in bootstrap or find_socks is used again,
  // so the next call carries on with the same tor instead of launching a second one.
  if (!s->control) {
    auto found = co_await s->find_tor();
    if (!found) {
      s->control.reset();
      co_return fail(found.error().wrap("Tor is not available"));
    }
  }
  auto booted = co_await s->bootstrap(progress);
  if (!booted) co_return fail(booted.error().wrap("Tor is not available"));
  auto socks = co_await s->find_socks();
  if (!socks) co_return fail(socks.error().wrap("Tor is not available"));
  s->started = true;
  co_return Status{};
}

asio::awaitable<Result<OnionService>> TorService::publish(std::uint16_t local_port, std::optional<SecretBytes> key,
                                                          ProgressFn progress) {
  auto starting = start(std::move(progress));
  auto started = co_await std::move(starting);
  if (!started) co_return fail(started.error());
  auto s = state_;
  // The same key is refused while a service of it is still published: by this process a moment
  // longer (a chat over it just ended and is being removed) or by another process on the same
  // tor. The lock is let go between tries, so that the removal can run.
  const auto collision_limit = Clock::now() + s->settings.collision_wait;
  for (bool retry = false;; retry = true) {
    if (retry) co_await pause(std::chrono::milliseconds(250));
    co_await s->lock.async_lock(asio::use_awaitable);
    AsyncLockGuard guard(s->lock);
    // Events are switched on before the service is added, so that an upload confirmed right after
    // ADD_ONION is not missed.
    auto events = co_await s->control->command("SETEVENTS HS_DESC");
    if (!events) co_return fail(events.error());
    std::string line = "ADD_ONION ";
    if (key) {
      // The key already has the "type:blob" form ADD_ONION expects, so it goes in as it is.
      line.append(reinterpret_cast<const char*>(key->view().data()), key->view().size());
    } else {
      line += "NEW:ED25519-V3";
    }
    line += " Port=" + std::to_string(kOnionPort) + ",127.0.0.1:" + std::to_string(local_port);
    auto reply = co_await s->control->command(line);
    // command wipes only its own copy of the line, so this one has to be wiped as well.
    secure_wipe(line.data(), line.size());
    if (!reply) co_return fail(reply.error());
    if (!reply->ok()) {
      const std::string why = reply->lines.empty() ? std::string("?") : reply->lines.front();
      const bool collision = why.find("collision") != std::string::npos;
      // `continue` ends the scope of the guard, which releases the lock before the pause. With a
      // wait of 15 seconds and 250 ms between tries, that makes about 60 tries at most.
      if (collision && Clock::now() < collision_limit) continue;
      (void)co_await s->control->command("SETEVENTS");
      if (collision) {
        co_return fail(Error("this profile's onion address is already in use",
                             {"another chat or process of the profile publishes it (Tor: " + why + ")"}));
      }
      co_return fail("Tor refused the onion service: " + why);
    }
    // The lock stays held during the wait for the upload: another command on this connection would
    // compete with next_event for the incoming lines.
    co_return co_await s->await_upload(*reply);
  }
}

asio::awaitable<Result<OnionService>> TorService::State::await_upload(ControlReply& reply) {
  OnionService service;
  // A missing ID becomes an empty string and fails the length check below, after the key material
  // in the reply has been wiped.
  service.service_id = reply_value(reply, "ServiceID").value_or("");
  if (auto k = reply_value(reply, "PrivateKey")) {
    Bytes raw(k->begin(), k->end());
    service.new_key = SecretBytes::take(raw);
    secure_wipe(k->data(), k->size());
  }
  // The lines still hold the PrivateKey text, so they are wiped once the ID and the key have been
  // copied out; `reply` is of no use afterwards.
  for (std::string& l : reply.lines) secure_wipe(l.data(), l.size());
  if (service.service_id.size() != 56) co_return fail("Tor gave no onion address for the service");
  service.address = service.service_id + ".onion";
  published = true;

  // Reachable once a descriptor is on the directories; the first upload is enough in practice.
  using namespace asio::experimental::awaitable_operators;
  const auto limit = Clock::now() + settings.publish_limit;
  // The trailing space makes the whole ID field match, and uploads of other services on the same
  // tor are passed over.
  const std::string uploaded = "HS_DESC UPLOADED " + service.service_id + " ";
  while (Clock::now() < limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit - Clock::now());
    auto reading = control->next_event();
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Whichever finishes first cancels the other. A failed read also finishes, as an error value
    // at index 0, so a lost connection is not mistaken for a time-out.
    auto r = co_await (std::move(reading) || std::move(waiting));
    // Running out of time is not a failure: the service is returned with `uploaded` still false.
    if (r.index() == 1) break;
    auto& ev = std::get<0>(r);
    if (!ev) co_return fail(ev.error());
    if (ev->starts_with(uploaded)) {
      service.uploaded = true;
      break;
    }
  }
  (void)co_await control->command("SETEVENTS");
  co_return service;
}

asio::awaitable<Status> TorService::unpublish(std::string service_id) {
  auto s = state_;
  co_await s->lock.async_lock(asio::use_awaitable);
  AsyncLockGuard guard(s->lock);
  // Without a control connection nothing can have been published here, so there is nothing to
  // remove.
  if (!s->control) co_return Status{};
  const std::string line = "DEL_ONION " + service_id;
  auto reply = co_await s->control->command(line);
  if (!reply) co_return fail(reply.error());
  co_return Status{};
}

asio::awaitable<Result<tcp::socket>> TorService::connect(std::string onion_address, ProgressFn progress) {
  // Checked before start, so a mistyped address does not launch a tor.
  auto target = parse_onion_address(onion_address);
  if (!target) co_return fail("not an onion address: " + onion_address);
  auto starting = start(std::move(progress));
  auto started = co_await std::move(starting);
  if (!started) co_return fail(started.error());
  const tcp::endpoint proxy = state_->socks;
  // Counted from here, so the time tor took to bootstrap does not use up the connect limit. All
  // attempts share this one limit.
  const auto limit = Clock::now() + state_->settings.connect_limit;
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit - Clock::now());
    auto attempting = connect_via(proxy, target->host, target->port);
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto r = co_await (std::move(attempting) || std::move(waiting));
    if (r.index() == 1) co_return fail(Error("cannot reach " + onion_address + " over Tor", {"timed out"}));
    auto& attempt = std::get<0>(r);
    if (attempt) {
      // Tells linger that there may be data still on its way through this tor.
      state_->connected = true;
      co_return std::move(*attempt);
    }
    const auto& why = attempt.error();
    const bool again = why.code && worth_retrying(*why.code);
    // With 89.2 of 90 seconds gone, a pause of one second would overrun the limit, so the proxy's
    // last error is returned, which says more than a bare time-out.
    if (!again || Clock::now() + std::chrono::seconds(1) >= limit) {
      co_return fail(why.error.wrap("cannot reach " + onion_address + " over Tor"));
    }
    co_await pause(std::chrono::seconds(1));
  }
}

}  // namespace quorlan::net
