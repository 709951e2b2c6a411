#include "quenlark/ndarray.h"

#include <cstdlib>

namespace quenlark::internal {

void freeAlignedBuffer(void* block) { std::free(block); }

NDArrayData::NDArrayData(long bytes, StatusCode& sc) {
  void* block = nullptr;
  // posix_memalign may answer a request for 0 bytes with a null block;
  // an empty array is still a successful allocation, so ask for one byte.
  const size_t request = bytes > 0 ? static_cast<size_t>(bytes) : 1;
  if (bytes < 0 || posix_memalign(&block, 32, request) != 0) {
    owner = std::shared_ptr<void>(nullptr, freeAlignedBuffer);
    data = nullptr;
    sc = StatusCode::BadAlloc;
    return;
  }
  // Should making the owner throw, shared_ptr hands the block to the
  // deleter before the exception leaves.
  owner = std::shared_ptr<void>(block, freeAlignedBuffer);
  data = block;
  sc = StatusCode::OK;
}

NDArrayData& NDArrayData::operator=(const NDArrayData& other) {
  if (this != &other) {
    owner = other.owner;
    data = other.data;
  }
  return *this;
}

}  // namespace quenlark::internal
