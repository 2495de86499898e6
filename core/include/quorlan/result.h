// Result<T> and Error: the single error currency of quorlan.
// An Error holds one printable message, a chain of causes (outermost first) and a kind: what a
// caller may tell apart without reading the text. Thread-safe as a value.
#pragma once

#include <cstring>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace quorlan {

// Only the kinds some caller acts on; everything else is Other and told by its text alone.
enum class ErrorKind {
  Other,
  Io,            // a file-system call failed: path() names the file, error_number() the errno
  NoPrekey,      // an offline send found no one-time prekey of the contact
  AddressInUse,  // a listening address is taken by another socket
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  static Error msg(std::string message) { return Error(std::move(message)); }
  // The system's reason for `err` ("No space left on device") as the message, about `path`.
  static Error io(std::string path, int err) {
    Error e(ErrorKind::Io, std::strerror(err));
    e.path_ = std::move(path);
    e.errno_ = err;
    return e;
  }
  // The same under `context`: "<context>: <reason>".
  static Error io(std::string path, int err, std::string context) {
    return io(std::move(path), err).wrap(std::move(context));
  }
  static Error no_prekey(std::string message) { return Error(ErrorKind::NoPrekey, std::move(message)); }
  static Error address_in_use(std::string message) { return Error(ErrorKind::AddressInUse, std::move(message)); }

  // Returns a new error whose message is `context` and whose causes are this error's message
  // followed by its causes. The kind (with an I/O error's path and errno) stays.
  [[nodiscard]] Error wrap(std::string context) const {
    std::vector<std::string> causes;
    causes.reserve(causes_.size() + 1);
    causes.push_back(message_);
    causes.insert(causes.end(), causes_.begin(), causes_.end());
    Error out(std::move(context), std::move(causes));
    out.kind_ = kind_;
    out.path_ = path_;
    out.errno_ = errno_;
    return out;
  }
  // The same, naming a new kind for the whole (an I/O error's path and errno go with the old one).
  [[nodiscard]] Error wrap(ErrorKind kind, std::string context) const {
    Error out = wrap(std::move(context));
    if (kind != out.kind_) {
      out.kind_ = kind;
      out.path_.clear();
      out.errno_ = 0;
    }
    return out;
  }

  // The innermost cause alone (the message when there is none), of this error's kind.
  [[nodiscard]] Error innermost() const {
    Error out = *this;
    if (!causes_.empty()) out.message_ = causes_.back();
    out.causes_.clear();
    return out;
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }
  // Of an I/O error: the file and the errno of the call that failed (empty and 0 otherwise).
  const std::string& path() const { return path_; }
  int error_number() const { return errno_; }

  // The message followed by each cause, joined by ": ".
  std::string full() const {
    std::string out = message_;
    for (const auto& c : causes_) {
      out += ": ";
      out += c;
    }
    return out;
  }

  bool operator==(const Error&) const = default;

 private:
  Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}

  std::string message_;
  std::vector<std::string> causes_;
  ErrorKind kind_ = ErrorKind::Other;
  std::string path_;
  int errno_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace quorlan
