#include "device/task_completion.h"

#include <exception>

namespace quenlark {

void failTask(Task& task) {
  // The promise first: a waiter on it may see false while some outputs
  // still read pending, never an output failed before the Task is.
  std::exception_ptr raised;
  try {
    task.completion.set_value(false);
  } catch (...) {
    raised = std::current_exception();
  }
  completeBufferStatuses(task.outputBuffers, false);
  if (raised) std::rethrow_exception(raised);
}

void completeBufferStatuses(const std::vector<std::vector<TrackedBuffer>>& lists, bool ok) {
  const auto to = ok ? BufferStatus::kDone : BufferStatus::kFailed;
  for (const auto& list : lists)
    for (const TrackedBuffer& buffer : list)
      if (buffer.status) buffer.status->settle(to);
}

}  // namespace quenlark
