// Linked into every test program as an object of its own, so that this runs
// before main on the main thread.
//
// The logging library keeps its registry in a function-local static of its
// own shared object, which ThreadSanitizer does not instrument: a registry
// first made on a worker thread of the test (the pipeline's, the
// scheduler's) looks to it like memory another thread then reads without
// synchronisation. The shipped library makes the registry when it is loaded;
// a test program links the runtime's archives, which may leave that out.
// Made here, it comes before every thread a test starts; so does the log
// tap that the tests' captures attach to (log_tap.h).

#include "log_tap.h"

namespace {
[[maybe_unused]] const bool kLoggingReady = [] {
  zktest::installLogTap();
  return true;
}();
}  // namespace
