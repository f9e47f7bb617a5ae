#pragma once
// Errors are values: a fallible operation returns Result<T>, whose error text is
// the message shown to the user unchanged.
#include <expected>
#include <stdexcept>
#include <string>

namespace kelvo::util {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// A fatal error ends the thread it happens on (the main thread: the program, status 1).
// Every thread body catches it at its top (see thread.h), prints what() to standard
// error and ends that thread alone.
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kelvo::util
