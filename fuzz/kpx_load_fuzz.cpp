// libFuzzer target for kpx::Model::load.
//
// Seeds: on start the target writes files made by the library's own writers
// (every version it can write) into the first corpus directory on its
// command line:
//   mkdir corpus && ./kpx_load_fuzz corpus
// scripts/fuzz.sh builds and runs it that way.

#include <cstddef>
#include <cstdint>

#include "kpx_load_harness.h"
#include "seed_corpus.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  kpx_fuzz::prepareLogging();
  zk_fuzz::seedFirstCorpus(*argc, *argv, [](const char* directory) { kpx_fuzz::writeSeeds(directory); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kpx_fuzz::loadOneInput(data, size);
  return 0;
}
