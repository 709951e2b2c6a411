// Some tests ask for more memory than exists to see the refusal; under the
// sanitizers malloc must then return null, as it does elsewhere, instead of
// ending the run. The runtimes look these hooks up by name, so they must
// stay visible.
#include "sanitizer_build.h"

#if defined(ZKTEST_ADDRESS_SANITIZER)
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif
#if defined(ZKTEST_THREAD_SANITIZER)
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}
#endif
