// Must not compile: the StatusCode of release is dropped.
#include "fallible.h"

namespace quenlark::nodiscard_check {

void dropStatus(int handle) { release(handle); }

}  // namespace quenlark::nodiscard_check
