#pragma once

#include <spdlog/spdlog.h>

// The one text every enumeration printer logs for a value it does not know.
// Pass the raw value as an unsigned integer of the enumeration's width, so a
// negative value prints as its two's complement ("ffffffff").
// A macro, so the log line carries the printer's own function and position.
#define QCOMMON_LOG_UNHANDLED_ENUM(enum_name, raw_value)                                      \
  SPDLOG_ERROR("Unhandled " enum_name " value (raw = {:x}): reached unreachable code path. " enum_name \
               " enum may be incomplete or corrupted.",                                          \
               (raw_value))

namespace qcommon {
// What an enumeration printer returns for a value it does not know.
inline constexpr const char* kUnreachableText = "Unreachable";
}  // namespace qcommon
