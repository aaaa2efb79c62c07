// The failure value every operation returns instead of throwing.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace ota {

struct Error {
  std::string message;
  int code = 0;  // errno, when the failure comes from the operating system
  // The operation ran into its time bound and was ended: what it asked for
  // (a service manager's job, say) may still go on.
  bool timedOut = false;
};

template <typename T>
using Result = std::expected<T, Error>;

// Success or a failure, for operations with nothing to return.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, int code = 0) {
  return std::unexpected<Error>(Error{std::move(message), code});
}

}  // namespace ota
