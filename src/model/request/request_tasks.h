#pragma once

// The frame of a request that converts on its own thread while the cores
// run its Tasks: its buffers from the model's pool, the Tasks it posts on
// them, and the Task the scheduler may hand back for the request's thread
// to run. Whatever ends the request (its return, an early return, an
// exception from a conversion), the end runs in one order:
//
//   1. the inputs the request has not settled yet fail, so that no Task
//      waits for an input that never comes;
//   2. a Task handed back runs here, and fails on those inputs;
//   3. every Task posted is waited for;
//   4. the pool takes the buffers back, none of which a Task uses now.
//
// A request that gets to its end calls finish(), once it has settled its
// inputs and run a Task handed back: steps 3 and 4, and the request's
// status.
//
// Contract: made, used and ended on the request's own thread (the handed-back
// Task is bound to it); never moved. The pool outlives it.

#include <vector>

#include "device/memory_pool.h"
#include "device/posted_tasks.h"
#include "device/submitter_run.h"
#include "device/tracked_buffer.h"
#include "quenlark/status_code.h"

namespace quenlark {

class RequestTasks {
 public:
  using BufferLists = std::vector<std::vector<TrackedBuffer>>;

  explicit RequestTasks(MemoryPool& pool) : pool_(pool) {}
  ~RequestTasks();
  RequestTasks(const RequestTasks&) = delete;
  RequestTasks& operator=(const RequestTasks&) = delete;

  // Waits for every Task and gives the buffers back; the result as
  // PostedTasks::awaitAll gives it.
  StatusCode finish(StatusCode result);

  // The request's buffers from the pool, [input or output][batch item]:
  // the inputs are the request's to settle after posting.
  BufferLists inputs;
  BufferLists outputs;
  PostedTasks posted;
  SubmitterRun handedBack;

 private:
  void giveBack() noexcept;

  MemoryPool& pool_;
  bool finished_ = false;
};

}  // namespace quenlark
