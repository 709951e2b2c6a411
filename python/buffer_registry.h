#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quenlark/type.h"

namespace zkpy {

// The host memory behind the Buffer records that Python holds. A record is
// only an address and a size that Python may change, so the byte count of
// the memory is kept here, by address, with the model whose pool it came
// from: the binding remembers it when a buffer is handed to Python and
// forgets it when the buffer goes back to its model or the model lets go of
// its pool (dispose, a new launch, its end, its accelerator's end). Every
// use of a record is checked against it.
void rememberBufferMemory(const int8_t* data, uint64_t bytes, const void* owner = nullptr);
void forgetBufferMemory(const int8_t* data, const void* owner = nullptr);
// Forgets every buffer of the model `owner`, and where it was launched.
void forgetBuffersOf(const void* owner);
// The model `owner` was launched on `accelerator`: the accelerator's end
// disposes it, and so ends its buffers.
void rememberLaunch(const void* owner, const void* accelerator);
// Forgets every buffer of the models launched on `accelerator`.
void forgetBuffersOn(const void* accelerator);
// The byte count of the memory at `data`; nothing when it is not (or no
// longer) memory handed to Python.
std::optional<uint64_t> bufferMemoryBytes(const int8_t* data);
// std::domain_error (ValueError in Python) unless the record has no memory
// or lies within memory handed to Python and still held. Needs no
// interpreter lock.
void checkBufferRecord(const quenlark::Buffer& buffer);
// The same for each record of a list. Buffer records are addresses and sizes
// Python may have changed: checked before a native call takes them, the card
// never reads or writes beyond the memory a model handed out.
void checkBufferRecords(const std::vector<quenlark::Buffer>& buffers);

}  // namespace zkpy
