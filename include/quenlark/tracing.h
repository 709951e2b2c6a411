#pragma once

#include "quenlark/export.h"

namespace quenlark {

// Starts recording trace events into a Chrome-trace JSON file at `path`
// (created or truncated). True when tracing is on afterwards; while it is
// already on, the path is ignored and events keep going to the open file.
ZK_API bool startTracingEvents(const char* path);

// Writes the remaining events, closes the file and stops recording. Harmless
// when tracing is off.
ZK_API void stopTracingEvents();

}  // namespace quenlark
