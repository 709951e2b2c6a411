/*
 * Bounds a transfer twice: by the room of its own buffer, then by the device memory held for the
 * model.
 */
#include "exec/transfer_room.h"

#include <vector>

#include <spdlog/spdlog.h>

#include "device/acc_impl.h"
#include "graph/npu_op_desc.h"

namespace quenlark {

uint64_t bufferRoom(const NPUOpDesc& desc, bool input, size_t index) {
  const std::vector<uint64_t>& rooms = input ? desc.inputRooms : desc.outputRooms;
  return index < rooms.size() ? rooms[index] : 0;
}

StatusCode checkTransfer(AcceleratorImpl& accelerator, const AcceleratedModel* model, uint64_t room, uint64_t address,
                         uint64_t size, StatusCode refusal, const char* what) {
  // Applies without a model too; a size equal to the room passes.
  if (size > room) {
    SPDLOG_ERROR("{} of {} bytes at 0x{:x} is more than the {} bytes the card holds for it.", what, size, address,
                 room);
    return refusal;
  }
  // The null test must come first, as it skips the accelerator's record.
  if (model == nullptr || accelerator.holdsModelMemory(model, address, size)) return StatusCode::OK;
  SPDLOG_ERROR("{} of {} bytes at 0x{:x} lies outside the device memory held for the model.", what, size, address);
  return refusal;
}

}  // namespace quenlark
