// Must not compile: the Result of openDevice is dropped, value and status alike.
#include "fallible.h"

namespace quenlark::nodiscard_check {

void dropResult(int device) { openDevice(device); }

}  // namespace quenlark::nodiscard_check
