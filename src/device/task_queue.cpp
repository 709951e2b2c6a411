#include "device/task_queue.h"

#include "device/task.h"

namespace quenlark {

// The model queue's element type is compiled once here, so a change to Task
// that breaks the queue shows up in the runtime itself and not first in a
// caller.
template class TaskQueue<Task>;

}  // namespace quenlark
