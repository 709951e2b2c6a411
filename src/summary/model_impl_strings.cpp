/*
 * Gives the word for a kpx data type that the report shows in its DataType rows; the switch has no
 * default, so a value outside its cases reaches the log call.
 */
#include "summary/model_impl_strings.h"

#include "qcommon/unreachable.h"

namespace quenlark {

std::string toString(kpx::DataType value) {
  switch (value) {
    case kpx::DataType::Float32: return "Float32";
    case kpx::DataType::Float16: return "Float16";
    case kpx::DataType::Int8: return "Int8";
    case kpx::DataType::Uint8: return "Uint8";
    case kpx::DataType::BInt16: return "BInt16";
    case kpx::DataType::Error: return "Error";
  }
  QCOMMON_LOG_UNHANDLED_ENUM("kpx::DataType", static_cast<unsigned>(value));
  return qcommon::kUnreachableText;
}

}  // namespace quenlark
