// Compiles: every status and result is looked at, or dropped on purpose.
#include "fallible.h"

namespace quenlark::nodiscard_check {

int useBoth(int device) {
  const Result<int> handle = openDevice(device);
  if (!handle) return -1;
  if (release(*handle) != StatusCode::OK) return -2;
  // A failure nothing can be done about is dropped in so many words.
  static_cast<void>(release(*handle));
  return 0;
}

}  // namespace quenlark::nodiscard_check
