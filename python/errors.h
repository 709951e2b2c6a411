#pragma once

#include <exception>
#include <string>

#include "quenlark/status_code.h"

namespace zkpy {

// Thrown by a bound function whose native call reported a failure; Python
// sees it as zkruntime.ZkRuntimeError, whose one argument is the message.
class ZkRuntimeError : public std::exception {
 public:
  explicit ZkRuntimeError(quenlark::StatusCode code);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// "<name of code> occurred." and, on a second line, where the documentation
// of the interface for runtime `version` is. Touches no Python object, so it
// may run without the interpreter lock.
std::string zkRuntimeErrorMessage(quenlark::StatusCode code, const std::string& version);

// Every native status but OK becomes a ZkRuntimeError, before any result is
// converted.
inline void throwIfFailed(quenlark::StatusCode code) {
  if (code != quenlark::StatusCode::OK) throw ZkRuntimeError(code);
}

}  // namespace zkpy
