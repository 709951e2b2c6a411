// libFuzzer target for a model file taken the whole way: creation, launch on
// an emulated card of the hardware the file names, one request, dispose.
// A file that makes the card see an access outside the model's memory, that
// leaves memory on it, or whose request moves more than the file declares,
// aborts like a crash.
//
// Seeds: on start the target writes one model of each family and kind, made
// by the project's own writer, into the first corpus directory on its
// command line:
//   mkdir corpus && ./model_run_fuzz corpus
// scripts/fuzz.sh builds and runs it that way.

#include <cstddef>
#include <cstdint>

#include "model_run_harness.h"
#include "model_run_seeds.h"
#include "seed_corpus.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  model_run::prepareLogging();
  zk_fuzz::seedFirstCorpus(*argc, *argv, [](const char* directory) { model_run::writeSeeds(directory); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  model_run::runOneInput(data, size);
  return 0;
}
