// libFuzzer target for the hardware-description reader (every blob format
// version), through the construction the library uses for its carried
// descriptions.
//
// Seeds: on start the target writes every carried description and one blob
// of each older format into the first corpus directory on its command line:
//   mkdir corpus && ./hwdep_blob_fuzz corpus
// scripts/fuzz.sh builds and runs it that way.

#include <cstddef>
#include <cstdint>

#include "hwdep_blob_harness.h"
#include "seed_corpus.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  hwdep_fuzz::prepareLogging();
  zk_fuzz::seedFirstCorpus(*argc, *argv, [](const char* directory) { hwdep_fuzz::writeSeeds(directory); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hwdep_fuzz::readBlob(data, size);
  return 0;
}
