// Result<T> and Error: the single error currency of quorlan.
// An Error holds one printable message and a chain of causes (outermost first). Thread-safe as a value.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace quorlan {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  static Error msg(std::string message) { return Error(std::move(message)); }

  // Returns a new error whose message is `context` and whose causes are this error's message
  // followed by its causes.
  [[nodiscard]] Error wrap(std::string context) const {
    std::vector<std::string> causes;
    causes.reserve(causes_.size() + 1);
    causes.push_back(message_);
    causes.insert(causes.end(), causes_.begin(), causes_.end());
    return Error(std::move(context), std::move(causes));
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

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
  std::string message_;
  std::vector<std::string> causes_;
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace quorlan
