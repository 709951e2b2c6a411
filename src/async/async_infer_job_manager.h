#pragma once

// The bookkeeping of one asynchronous pipeline: it numbers the jobs, keeps
// for each a one-shot completion that carries its status, and holds the
// outputs of finished jobs until their Future collects them. The pipeline's
// last stage reports into it, the Futures read from it, and stopping the
// pipeline closes it. Every operation is safe from any thread at any time.
//
// Each of the three maps has its own mutex and condition variable; no
// operation holds two of the mutexes at once, and completions are fulfilled
// and waiters woken after the mutex is let go. A job's own completion is
// read from its std::future; a wait for it waits on a fourth mutex and
// condition variable, which every completion notifies, with none of the
// maps' mutexes held. Each condition variable counts the threads waiting
// on it, for a test to know that a wait has begun.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "kestrel/tensor.h"
#include "quenlark/status_code.h"

namespace quenlark {

// How long a report waits for the completion of a job id it does not find
// yet. In normal operation the completion is registered before the job
// enters the pipeline and the wait ends at once.
inline constexpr std::chrono::seconds kJobReportWait{11};

// A job's done future, by job id. The future is out of the map only while a
// waiter holds it: take hands it out, put brings it back.
class JobIdFutureMap {
 public:
  enum class Take { kTaken, kTimeOut, kClosed };

  // The job's future, moved out of the map, waiting up to timeout for it to
  // be there. A present entry is handed out even from a closed map; an
  // absent one gives kClosed once the map is closed, else kTimeOut.
  Take take(int32_t jobId, std::future<StatusCode>& future, std::chrono::milliseconds timeout);
  // Stores the future under the id (replacing an entry there) and wakes the
  // waiters; false when the map is closed, and the future then stays with
  // the caller.
  [[nodiscard]] bool put(int32_t jobId, std::future<StatusCode>&& future);
  // Brings back a future that take handed out, also to a closed map: the
  // job was stored before the close, and a waiter that lost it would wait
  // for it for ever.
  void restore(int32_t jobId, std::future<StatusCode>&& future);
  // Refuses further puts; what is stored stays and can still be taken.
  void close();

 private:
  friend struct AsyncTestPeer;

  Mutex mutex_;
  std::map<int32_t, std::future<StatusCode>> entries_ ZK_GUARDED_BY(mutex_);
  bool open_ ZK_GUARDED_BY(mutex_) = true;
  std::condition_variable changed_;
  // Threads waiting in take.
  size_t waiters_ ZK_GUARDED_BY(mutex_) = 0;
};

class AsyncInferJobManager {
 public:
  AsyncInferJobManager() = default;
  AsyncInferJobManager(const AsyncInferJobManager&) = delete;
  AsyncInferJobManager& operator=(const AsyncInferJobManager&) = delete;

  // Registers a new job, numbered from 0 up; every call uses up a number,
  // also one that fails. Model_AsyncPipelineNotAlive once the manager no
  // longer accepts jobs.
  Result<int32_t> newJob();

  // Stores the outputs of a finished job, then completes it with OK, so a
  // job that reads OK always finds its outputs. After stopAccepting the
  // outputs are dropped, the job reads Model_AsyncPipelineNotAlive and so
  // does the call.
  StatusCode setOutputs(int32_t jobId, std::vector<kestrel::Tensor>&& outputs);
  // Completes a failed job with its status; after stopAccepting it reads
  // Model_AsyncPipelineNotAlive instead, and so does the call.
  StatusCode setError(int32_t jobId, StatusCode status);

  // Whether the job has finished, waiting up to timeout for it; the job
  // stays collectable. A call can take twice the time-out: once while
  // another thread holds the job's done future, once for the job. The job
  // stays in the map after close too, so a later call sees it finish.
  bool waitFor(int32_t jobId, std::chrono::milliseconds timeout);
  // Collects a job once: its outputs when it ended well, else its own
  // status. Model_AsyncPipelineNotAlive when the job's done future does not
  // turn up within the time-out (collected already, or held by another
  // thread) or its outputs are missing after close;
  // Model_AsyncPipelineTimeout when the job, or its outputs, do not arrive in
  // time, after which the job cannot be collected any more.
  Result<std::vector<kestrel::Tensor>> getOutput(int32_t jobId, std::chrono::milliseconds timeout);

  // The first step of stopping a pipeline: new jobs are refused, and every
  // job reported from now on reads Model_AsyncPipelineNotAlive, at the time
  // it leaves the pipeline. Jobs that finished earlier stay collectable.
  void stopAccepting();
  // The last step: refuses new jobs and reports, fails every job that has
  // not finished with Model_AsyncPipelineNotAlive, lowest id first, and ends
  // every wait for a done future or outputs that are not there. What is
  // stored can still be collected. Final.
  void close();
  // Forgets a job that never entered the pipeline: it reads
  // Model_AsyncPipelineNotAlive and its done future is dropped.
  void discardJob(int32_t jobId);

 private:
  friend struct AsyncTestPeer;

  template <typename V>
  struct GuardedMap {
    Mutex mutex;
    std::map<int32_t, V> entries ZK_GUARDED_BY(mutex);
    bool open ZK_GUARDED_BY(mutex) = true;
    std::condition_variable changed;
    // Threads waiting on `changed`.
    size_t waiters ZK_GUARDED_BY(mutex) = 0;
  };
  // What the waits for jobs' completions wait on.
  struct Completions {
    Mutex mutex;
    std::condition_variable changed;
    size_t waiters ZK_GUARDED_BY(mutex) = 0;
  };

  // Fulfils the job's completion with value, waiting up to kJobReportWait
  // for it to be registered; Model_AsyncPipelineNotAlive when it is not (or
  // no longer) there.
  StatusCode completeJob(int32_t jobId, StatusCode value);
  // Wakes the waits for completions; called after every completion is
  // fulfilled (or broken).
  void announceCompletion();
  // Whether the job's completion is there within the time-out.
  bool completedWithin(std::future<StatusCode>& done, std::chrono::milliseconds timeout);

  std::atomic<int32_t> nextJobId_{0};
  std::atomic<bool> accepting_{true};
  GuardedMap<std::promise<StatusCode>> promises_;
  JobIdFutureMap doneFutures_;
  GuardedMap<std::vector<kestrel::Tensor>> outputs_;
  Completions completions_;
};

}  // namespace quenlark
