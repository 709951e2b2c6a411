// libFuzzer target for kpx::Model::load.
//
// Seeds: on start the target writes files made by the library's own writers
// (every version it can write) into the first corpus directory on its
// command line:
//   mkdir corpus && ./kpx_load_fuzz corpus
// scripts/fuzz.sh builds and runs it that way.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "kpx_load_harness.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  kpx_fuzz::prepareLogging();
  for (int i = 1; i < *argc; ++i) {
    if ((*argv)[i][0] != '-') {
      // A file argument is an input to replay, not a corpus to seed.
      std::error_code error;
      if (std::filesystem::is_directory((*argv)[i], error)) kpx_fuzz::writeSeeds((*argv)[i]);
      break;
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kpx_fuzz::loadOneInput(data, size);
  return 0;
}
