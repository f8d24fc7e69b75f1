// Error values for failed exchanges: a message written exactly as the system
// defines it, an optional machine-readable code, and the wrapped cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace bridge::util {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string code = {})
      : message_(std::move(message)), code_(std::move(code)) {}

  // "prefix: <cause text>", keeping the cause so callers can test for it.
  static Error wrap(std::string_view prefix, const Error& cause, std::string code = {});

  const std::string& message() const { return message_; }
  const std::string& what() const { return message_; }
  const std::string& code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps carries the code.
  bool is(std::string_view code) const;

 private:
  std::string message_;
  std::string code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, std::string code = {}) {
  return std::unexpected<Error>(Error(std::move(message), std::move(code)));
}

inline Status ok() { return {}; }

// Codes shared across modules.
inline constexpr std::string_view kCanceled = "canceled";
inline constexpr std::string_view kDeadlineExceeded = "deadline_exceeded";
inline constexpr std::string_view kNotFound = "not_found";

}  // namespace bridge::util
