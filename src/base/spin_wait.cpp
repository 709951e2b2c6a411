#include "base/spin_wait.h"

#include <sched.h>

#include <thread>

namespace quenlark {

namespace {

// The CPUs this process may run on: its affinity mask, which a container
// or `taskset` narrows, else what the machine reports.
unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

bool spinningPays() {
  static const bool pays = usableCpus() >= kMinSpinningCpus;
  return pays;
}

}  // namespace quenlark
