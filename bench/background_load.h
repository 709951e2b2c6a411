#pragma once

// Background load for the latency benchmarks: plain busy loops in processes
// of their own, on the CPUs this process may run on (they inherit its
// affinity mask, so `taskset` places them with it). Processes rather than
// threads keep their CPU time out of the process's own, which the
// benchmarks report per inference.

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

extern char** environ;

namespace bench {

// The CPUs this process may run on.
inline unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

// How much of the machine the load keeps busy: none, half of the usable
// CPUs, or all of them.
enum class Load { kIdle = 0, kHalf = 1, kAll = 2 };

inline const char* loadName(Load load) {
  switch (load) {
    case Load::kIdle: return "idle";
    case Load::kHalf: return "half busy";
    case Load::kAll: return "all busy";
  }
  return "?";
}

// Starts the busy loops at construction and kills them at destruction.
class BackgroundLoad {
 public:
  explicit BackgroundLoad(Load load) {
    const unsigned cpus = usableCpus();
    const unsigned count = load == Load::kIdle ? 0 : load == Load::kHalf ? (cpus + 1) / 2 : cpus;
    char shell[] = "/bin/sh";
    char flag[] = "-c";
    char loop[] = "while :; do :; done";
    char* argv[] = {shell, flag, loop, nullptr};
    for (unsigned i = 0; i < count; ++i) {
      pid_t pid = 0;
      if (posix_spawn(&pid, shell, nullptr, nullptr, argv, environ) == 0) children_.push_back(pid);
    }
    // Let the loops reach their CPUs before the first sample.
    if (!children_.empty()) ::usleep(20000);
  }
  ~BackgroundLoad() {
    for (const pid_t pid : children_) ::kill(pid, SIGKILL);
    for (const pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }
  BackgroundLoad(const BackgroundLoad&) = delete;
  BackgroundLoad& operator=(const BackgroundLoad&) = delete;

  unsigned processes() const { return static_cast<unsigned>(children_.size()); }

 private:
  std::vector<pid_t> children_;
};

}  // namespace bench
