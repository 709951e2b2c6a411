#include "quenlark/tracing.h"

#include "qcommon/tracer.h"

namespace quenlark {

bool startTracingEvents(const char* path) {
  if (path == nullptr) return false;
  return qcommon::globalEventTracer.start(path);
}

void stopTracingEvents() { qcommon::globalEventTracer.stop(); }

}  // namespace quenlark
