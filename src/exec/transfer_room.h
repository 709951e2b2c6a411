#pragma once

// The room every transfer of request data between host and card must stay
// in, on whichever road it goes: the scheduler's pre-upload, the watchdog's
// transfers and the global-core executor's.

#include <cstddef>
#include <cstdint>

#include "quenlark/status_code.h"

namespace quenlark {

class AcceleratedModel;
class AcceleratorImpl;
class NPUOpDesc;

// The bytes the card holds for input (or output) index of the descriptor
// from its device address on, which no transfer through it may pass; 0 for
// an index the descriptor does not have.
uint64_t bufferRoom(const NPUOpDesc& desc, bool input, size_t index);

// Refuses (the status given, logged with what) a transfer of size bytes at
// address through a buffer the card holds `room` bytes for, when it is
// larger, or when it would leave the device memory the accelerator holds
// for the model: the addresses and sizes come from the model file, and
// memory past a buffer's own belongs to the model's other buffers and code,
// memory outside the model's to other models or to nobody. A null model
// is not checked against the accelerator's record.
StatusCode checkTransfer(AcceleratorImpl& accelerator, const AcceleratedModel* model, uint64_t room, uint64_t address,
                         uint64_t size, StatusCode refusal, const char* what);

}  // namespace quenlark
