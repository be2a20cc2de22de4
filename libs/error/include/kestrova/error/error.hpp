// The error value every library hands up, and the one way to make it: a message for the user,
// optionally the error that caused it, and the system's error number when a system call failed.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace kestrova {

struct Error {
  std::string message;                 // Shown to the user where the error is printed.
  std::shared_ptr<const Error> cause;  // What led to it; travels with the error, never printed.
  int system_code = 0;                 // The operating system's error number; 0 when none.
};

// An error with `message` and no cause.
inline Error make_error(std::string message) { return Error{std::move(message), nullptr, 0}; }

// An error with `message` whose cause is `cause`. The cause's text is not folded into the message:
// a caller that wants it shown writes it into `message` itself.
inline Error make_error(std::string message, Error cause) {
  return Error{std::move(message), std::make_shared<const Error>(std::move(cause)), 0};
}

// The error of a failed system call: `code` is the system's number, `message` its text (made by
// the platform layer, which knows the system's wording).
inline Error system_error(int code, std::string message) { return Error{std::move(message), nullptr, code}; }

// For `return fail(...)` in functions that return std::expected<T, Error>.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(make_error(std::move(message))); }
inline std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected(make_error(std::move(message), std::move(cause)));
}

}  // namespace kestrova
