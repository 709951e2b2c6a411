#pragma once

#include <string>

#include "quenlark/export.h"

namespace quenlark {

// A fixed-width text report of a model file: its path and the devices that
// can run it, the core modes and cores it was compiled for, and per model
// variant its input and output shapes and data types and its layers. Empty
// when the file cannot be read or described; the reasons are logged.
ZK_API std::string getModelSummary(const std::string& path);

}  // namespace quenlark
