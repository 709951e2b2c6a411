#pragma once

// Texts of model records as the model core shows them.

#include <string>

#include "kpx/enums.h"

namespace quenlark {

// "Float32" ... "Error"; a value without a text is logged and gives
// "Unreachable".
std::string toString(kpx::DataType value);

}  // namespace quenlark
