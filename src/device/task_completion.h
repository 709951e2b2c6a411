#pragma once

// How a request's submitter learns that its Task ended: the Task's
// completion promise, and the state of each of its buffers, on which
// consumers wait buffer by buffer.

#include <vector>

#include "device/task.h"
#include "device/tracked_buffer.h"

namespace quenlark {

// Completes the Task as failed: its completion becomes false, then every
// still-pending output buffer turns failed and its waiters wake. The input
// buffers stay as they are: their producer owns them. A completion that is
// already set raises std::future_error (no caller does that); the outputs
// are failed all the same, so nobody waits on them for ever.
void failTask(Task& task);

// Settles every still-pending buffer of the lists: done when ok, failed
// otherwise. Buffers already done or failed keep their state and nobody
// waiting on them is woken. A buffer without a status is skipped.
void completeBufferStatuses(const std::vector<std::vector<TrackedBuffer>>& lists, bool ok);

}  // namespace quenlark
