#pragma once

#include <cstdint>
#include <optional>

namespace zkpy {

// The host memory behind the Buffer records that Python holds. A record is
// only an address and a size that Python may change, so the byte count of
// the memory is kept here, by address: the binding remembers it when a
// buffer is handed to Python and forgets it when the buffer goes back, and
// every write through a record is checked against it.
void rememberBufferMemory(const int8_t* data, uint64_t bytes);
void forgetBufferMemory(const int8_t* data);
// The byte count of the memory at `data`; nothing when it is not (or no
// longer) memory handed to Python.
std::optional<uint64_t> bufferMemoryBytes(const int8_t* data);

}  // namespace zkpy
