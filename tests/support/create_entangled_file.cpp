// Creates a model from a file of entangled_files.h (or any fixed-address
// file on Single cores) the way the creation benchmarks do, with two
// activation slots, and says what it cost: for looking at one by hand.
//
//   zk_create_entangled_file PATH CORES
//
// CORES as zk_write_entangled_file takes them (Single on those cores), or
// `any`: the configuration's defaults, every core mode the file has. Prints the status, the CPU
// seconds of the creation and the process's peak resident memory in MiB.

#include <sys/resource.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "entangled_files.h"
#include "model/model_impl.h"
#include "quenlark/model_config.h"

namespace {

using quenlark::CoreId;

double cpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  const bool anyMode = argc == 3 && std::string(argv[2]) == "any";
  const std::vector<CoreId> cores = argc == 3 ? zktest::entangledCores(argv[2]) : std::vector<CoreId>{};
  if (cores.empty() && !anyMode) {
    std::fputs("usage: zk_create_entangled_file PATH 1|2|4|8|any\n", stderr);
    return 2;
  }
  quenlark::ModelConfig config;
  if (!anyMode) config.setSingleCoreMode(cores);
  config.setActivationSlots(2);
  const double start = cpuSeconds();
  quenlark::StatusCode status = quenlark::StatusCode::InternalError;
  const std::unique_ptr<quenlark::ModelImpl> model = quenlark::ModelImpl::create(argv[1], config, status);
  const double seconds = cpuSeconds() - start;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%s %.3f s %.1f MiB\n", model ? "created" : quenlark::statusCodeToString(status).c_str(), seconds,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
