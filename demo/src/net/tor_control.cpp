/*
 * Speaks Tor's control protocol over one TCP connection: sends command lines, gathers the replies
 * and keeps asynchronous events apart from them. command and next_event both draw on read_reply,
 * which is built on read_line; events that arrive while command waits for its answer are put in
 * events_, where next_event looks first. Nothing in a reply names the command it belongs to, so
 * only one command or event wait may be under way at a time. authenticate comes before any other
 * use of a new connection, and the free functions pick values out of the reply text.
 */
#include "net/tor_control.h"

#include <charconv>
#include <fstream>
#include <iterator>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/address.h"
#include "net/direct.h"
#include "quorlan/bytes.h"
#include "quorlan/secret.h"

namespace quorlan::net {
namespace {

namespace asio = boost::asio;

// Tor's replies are short; a longer line means something else is talking.
constexpr std::size_t kMaxLine = 64 * 1024;

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a byte such as 0x9f would be negative as a signed char and index
  // outside the digits.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The value starting at `v`: a quoted string or a run up to the next space.
std::optional<std::string> value_at(std::string_view v) {
  if (v.starts_with('"')) {
    std::size_t i = 1;
    for (; i < v.size(); ++i) {
      if (v[i] == '\\') {
        // Steps over the escaped character, so that an escaped quote does not end the string.
        ++i;
      } else if (v[i] == '"') {
        return unquote(v.substr(0, i + 1));
      }
    }
    return std::nullopt;
  }
  // Without a space find gives npos, and substr then takes everything to the end.
  return std::string(v.substr(0, v.find(' ')));
}

}  // namespace

std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    char c = q[i];
    if (c == '\\') {
      // A backslash just before the last quote escapes that quote, so the string has no end and is
      // refused.
      if (i + 2 >= q.size()) return std::nullopt;
      c = q[++i];
      // Apart from n, t and r, an escaped character stands for itself, as in \" and \\.
      if (c == 'n') c = '\n';
      else if (c == 't') c = '\t';
      else if (c == 'r') c = '\r';
    } else if (c == '"') {
      return std::nullopt;
    }
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> line_field(std::string_view line, std::string_view key) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t start = pos;
    // A key counts only at the start of a word and with '=' right after it. In `PROGRESS=45
    // SUMMARY="Loading"` the key PROGRESS gives 45, while a key=value inside a quoted string is
    // not found, because the scan below steps over it.
    if (line.substr(start).starts_with(key) && start + key.size() < line.size() && line[start + key.size()] == '=') {
      return value_at(line.substr(start + key.size() + 1));
    }
    // on to the next word, stepping over quoted strings as a whole
    bool quoted = false;
    for (; pos < line.size(); ++pos) {
      if (line[pos] == '\\' && quoted) {
        ++pos;
      } else if (line[pos] == '"') {
        quoted = !quoted;
      } else if (line[pos] == ' ' && !quoted) {
        break;
      }
    }
    ++pos;
  }
  return std::nullopt;
}

// Unlike line_field, this matches the key only at the start of a line, and an unquoted value runs
// to the end of the line, spaces included. The first matching line decides.
std::optional<std::string> reply_value(const ControlReply& reply, std::string_view key) {
  for (const std::string& line : reply.lines) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      std::string_view v = std::string_view(line).substr(key.size() + 1);
      if (v.starts_with('"')) return unquote(v);
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::optional<std::string> first_tcp_listener(std::string_view listeners) {
  std::size_t pos = 0;
  while (pos < listeners.size()) {
    std::size_t end = listeners.find(' ', pos);
    if (end == std::string_view::npos) end = listeners.size();
    std::string_view word = listeners.substr(pos, end - pos);
    std::optional<std::string> text = word.starts_with('"') ? unquote(word) : std::optional<std::string>(word);
    if (text && !text->empty() && !text->starts_with("unix:") && split_host_port(*text)) return text;
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<Bootstrap> read_bootstrap_phase(std::string_view phase) {
  auto progress = line_field(phase, "PROGRESS");
  if (!progress) return std::nullopt;
  Bootstrap b;
  auto [end, ec] = std::from_chars(progress->data(), progress->data() + progress->size(), b.percent);
  // The whole field has to be a number from 0 to 100, so "45x" and "101" are both refused. A
  // missing summary, by contrast, is only left empty.
  if (ec != std::errc() || end != progress->data() + progress->size() || b.percent > 100) return std::nullopt;
  b.summary = line_field(phase, "SUMMARY").value_or("");
  return b;
}

asio::awaitable<Result<ControlConnection>> ControlConnection::open(const std::string& address) {
  auto socket = co_await connect_to(address);
  if (!socket) co_return fail(socket.error().wrap("cannot reach Tor's control port " + address));
  co_return ControlConnection(std::move(*socket));
}

asio::awaitable<Result<std::string>> ControlConnection::read_line() {
  // The read may take in more than one line; n counts up to and including the first line end, and
  // the rest stays in buffer_ for the next call. With "250 OK\r\n650 " buffered, n is 8 and the
  // line is "250 OK".
  auto [ec, n] = co_await asio::async_read_until(socket_, asio::dynamic_buffer(buffer_, kMaxLine), "\r\n",
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("Tor's control connection failed: " + ec.message());
  std::string line = buffer_.substr(0, n - 2);
  buffer_.erase(0, n);
  co_return line;
}

asio::awaitable<Result<ControlReply>> ControlConnection::read_reply() {
  ControlReply reply;
  for (;;) {
    auto line = co_await read_line();
    if (!line) co_return fail(line.error());
    // Three status digits and a separator are the least a line can have; the accesses below rely
    // on it.
    if (line->size() < 4) co_return fail("malformed reply from Tor's control port");
    unsigned status = 0;
    auto [end, ec] = std::from_chars(line->data(), line->data() + 3, status);
    if (ec != std::errc() || end != line->data() + 3) co_return fail("malformed reply from Tor's control port");
    reply.status = status;
    const char sep = (*line)[3];
    reply.lines.push_back(line->substr(4));
    if (sep == '+') {
      // a data block up to a line holding a single "."
      for (;;) {
        auto data = co_await read_line();
        if (!data) co_return fail(data.error());
        if (*data == ".") break;
        // Inside a data block a line that begins with a dot is sent with a second one in front, so
        // one is taken off again.
        reply.lines.push_back(data->starts_with("..") ? data->substr(1) : *data);
      }
    } else if (sep == ' ') {
      // A space after the status marks the last line, a hyphen one with more to follow: "250-..."
      // and then "250 OK".
      co_return reply;
    } else if (sep != '-') {
      co_return fail("malformed reply from Tor's control port");
    }
  }
}

asio::awaitable<Result<ControlReply>> ControlConnection::command(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  // The line may hold a private key or the cookie. It can be wiped only after the write has
  // finished, because asio::buffer refers to this memory without copying it.
  secure_wipe(line.data(), line.size());
  if (ec) co_return fail("Tor's control connection failed: " + ec.message());
  for (;;) {
    auto reply = co_await read_reply();
    if (!reply) co_return reply;
    // Status 650 marks an event, not the answer, so it is kept for next_event and the wait goes
    // on.
    if (reply->status == 650) {
      for (std::string& l : reply->lines) events_.push_back(std::move(l));
      continue;
    }
    co_return reply;
  }
}

asio::awaitable<Result<std::string>> ControlConnection::next_event() {
  for (;;) {
    if (!events_.empty()) {
      std::string e = std::move(events_.front());
      events_.pop_front();
      co_return e;
    }
    auto reply = co_await read_reply();
    if (!reply) co_return fail(reply.error());
    // A reply that is not an event is dropped here, so no command may be waiting for its answer at
    // the same time.
    if (reply->status != 650) continue;
    for (std::string& l : reply->lines) events_.push_back(std::move(l));
  }
}

asio::awaitable<Status> ControlConnection::authenticate() {
  auto info = co_await command("PROTOCOLINFO 1");
  if (!info) co_return fail(info.error());
  if (!info->ok()) co_return fail("Tor's control port refused PROTOCOLINFO");
  std::string methods, cookie_file;
  for (const std::string& l : info->lines) {
    if (!l.starts_with("AUTH ")) continue;
    methods = line_field(l, "METHODS").value_or("");
    cookie_file = line_field(l, "COOKIEFILE").value_or("");
  }
  auto has = [&methods](std::string_view m) {
    std::size_t pos = 0;
    while (pos <= methods.size()) {
      std::size_t end = methods.find(',', pos);
      if (end == std::string::npos) end = methods.size();
      // Whole names are compared, so "SAFECOOKIE" does not pass for "COOKIE".
      if (std::string_view(methods).substr(pos, end - pos) == m) return true;
      pos = end + 1;
    }
    return false;
  };
  std::string auth = "AUTHENTICATE";
  // NULL is preferred when offered: AUTHENTICATE then goes out without an argument, and no cookie
  // file has to be readable.
  if (has("NULL")) {
    // nothing to prove
  } else if (has("COOKIE") && !cookie_file.empty()) {
    std::ifstream in(cookie_file, std::ios::binary);
    std::string cookie((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) cookie.clear();
    // The control cookie is exactly 32 bytes long, sent as 64 hex digits. A file that could not be
    // opened gives an empty string and is caught here too.
    if (cookie.size() != 32) co_return fail("cannot read Tor's control cookie " + cookie_file);
    auth += " " + hex_of(cookie);
  } else {
    co_return fail("Tor's control port asks for a password or safe-cookie authentication, which is not supported");
  }
  auto done = co_await command(auth);
  if (!done) co_return fail(done.error());
  if (!done->ok()) co_return fail("Tor's control port refused the authentication");
  co_return Status{};
}

void ControlConnection::close() {
  // The form with an error code does not throw, which matters because the TorService destructor
  // calls this.
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace quorlan::net
