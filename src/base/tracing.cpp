#include "quenlark/tracing.h"

#include "qcommon/tracer.h"

namespace quenlark {

bool startTracingEvents(const char* path) {
  // No file to open: nothing changes, and the answer is still whether
  // tracing is on after the call.
  if (path == nullptr) return qcommon::globalEventTracer.isOn();
  return qcommon::globalEventTracer.start(path);
}

void stopTracingEvents() { qcommon::globalEventTracer.stop(); }

}  // namespace quenlark
