// The error value every library hands up: a message for the user and, optionally, its cause.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace kestrova {

struct Error {
  std::string message;                // Shown to the user where the error is printed.
  std::shared_ptr<const Error> cause;  // What led to it; travels with the error, never printed.

  // An error whose cause is `inner`.
  static Error caused_by(std::string message, Error inner) {
    return Error{std::move(message), std::make_shared<const Error>(std::move(inner))};
  }
};

}  // namespace kestrova
