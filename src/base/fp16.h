#pragma once

#include <cstdint>

namespace quenlark {

// Float to IEEE half precision, element by element in index order, rounding
// to nearest with ties to even: the same words the F16C conversion with
// rounding immediate 0 writes, for every input. Works on the bit patterns,
// so the processor's floating-point mode does not matter. A count of 0 or
// less does nothing.
void convertFloat32ToFloat16(uint16_t* dst, const float* src, int count);

// Half precision to float: every finite half becomes the exactly equal
// float; infinities stay infinities and NaNs stay NaNs, quieted as F16C
// quiets them. A count of 0 or less does nothing.
void convertFloat16ToFloat32(float* dst, const uint16_t* src, int count);

}  // namespace quenlark
