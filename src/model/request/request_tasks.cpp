#include "model/request/request_tasks.h"

#include "device/task_completion.h"

namespace quenlark {

RequestTasks::~RequestTasks() {
  if (!finished_) {
    completeBufferStatuses(inputs, false);
    handedBack.run();
    static_cast<void>(posted.awaitAll(StatusCode::OK));
  }
  giveBack();
}

StatusCode RequestTasks::finish(StatusCode result) {
  finished_ = true;
  result = posted.awaitAll(result);
  giveBack();
  return result;
}

void RequestTasks::giveBack() noexcept {
  try {
    // The pool logs a buffer it does not hold; the request's result stands.
    static_cast<void>(pool_.freeHostMemory(inputs));
    static_cast<void>(pool_.freeHostMemory(outputs));
  } catch (...) {
    // Only the pool's own books can fail to grow here: a buffer they could
    // not take back is lost to the pool, and its next reset says so.
  }
}

}  // namespace quenlark
