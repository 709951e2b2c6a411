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

#include "gc_scenario_harness.h"
#include "seed_corpus.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  zk_fuzz::seedFirstCorpus(*argc, *argv, [](const char* directory) { gc_fuzz::writeSeeds(directory); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gc_fuzz::buildOneInput(data, size);
  return 0;
}
