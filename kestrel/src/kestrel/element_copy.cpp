#include "kestrel/element_copy.h"

#include <cstdint>
#include <cstring>

namespace quenlark::kestrel {

namespace {

template <typename T>
void copyOne(void* dst, const void* src) {
  // memcpy: the addresses of strided views need not be aligned for T, and
  // floats move bit for bit.
  std::memcpy(dst, src, sizeof(T));
}

}  // namespace

const ElementCopyFn kElementCopyTable[kNumScalarTypes] = {
    copyOne<uint8_t>, copyOne<int8_t>, copyOne<int16_t>, copyOne<int32_t>,
    copyOne<int64_t>, copyOne<float>,  copyOne<double>,  copyOne<uint8_t>,
};

}  // namespace quenlark::kestrel
