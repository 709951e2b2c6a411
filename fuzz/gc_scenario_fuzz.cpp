// libFuzzer target for the global-core scenario builder: interface
// descriptions through the document reader, op lists through lowering,
// encoding and linking, and every image built against the fixed interface
// read back by the tests' executor decoder.
//
// Seeds: on start the target writes its seed inputs into the first corpus
// directory on its command line:
//   mkdir corpus && ./gc_scenario_fuzz corpus
// scripts/fuzz.sh builds and runs it that way.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "gc_scenario_harness.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if ((*argv)[i][0] != '-') {
      // A file argument is an input to replay, not a corpus to seed.
      std::error_code error;
      if (std::filesystem::is_directory((*argv)[i], error)) gc_fuzz::writeSeeds((*argv)[i]);
      break;
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gc_fuzz::buildOneInput(data, size);
  return 0;
}
