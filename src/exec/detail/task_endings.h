#pragma once

// How the scheduler's parts end a Task they cannot run: shared by the
// routing and running of Tasks and by their slot holds.

#include <algorithm>
#include <future>
#include <string_view>

#include <fmt/format.h>

#include "base/exception_status.h"
#include "device/task.h"
#include "device/task_completion.h"

namespace quenlark::detail {

// Completes the Task as failed even when it was settled or moved from
// already: the pending outputs fail either way, and nobody waits for ever.
inline void failTaskSafely(Task& task) {
  try {
    failTask(task);
  } catch (const std::future_error&) {
  }
}

// Logs the exception that ended a step of a Task's handling through the
// runtime's one handler: "<What> of bundle <b> failed: <reason>". Called
// from a handler; the text is made without the heap.
inline void logTaskException(std::string_view what, int32_t bundle) {
  char text[96];
  const auto made = fmt::format_to_n(text, sizeof text, "{} of bundle {}", what, bundle);
  static_cast<void>(statusOfCurrentException(std::string_view(text, std::min(made.size, sizeof text))));
}

}  // namespace quenlark::detail
