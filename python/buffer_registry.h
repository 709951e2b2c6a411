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
// its pool (dispose, its end, its accelerator's end). A launch needs
// nothing: the native model refuses a second launch before it touches its
// pool, and a model that is not launched holds no buffer of Python's.
//
// Using a record and giving its memory back exclude each other. A call that
// hands records to a native call holds them in use (BufferUse) from its
// check until that call returns, without the interpreter lock. Forgetting
// them first refuses every new use, then waits for the running ones to end,
// and only then forgets: the caller lets the pool free the memory after
// that, with the interpreter lock still held, so no use can start in between.
// Forgetting is called with the interpreter lock held; it lets go of it
// while it waits, and a use never needs it before it ends, so the two never
// wait for each other. Neither holds the registry's own lock while it waits
// for anything else or calls into Python.

void rememberBufferMemory(const int8_t* data, uint64_t bytes, const void* owner = nullptr);
// Forgets the memory of each record that `owner` handed out. A buffer of
// another model stays: releasing it through this model releases nothing.
void forgetBufferMemory(const std::vector<quenlark::Buffer>& records, const void* owner = nullptr);
// Forgets every buffer of the model `owner`, and where it was launched.
void forgetBuffersOf(const void* owner);
// The model `owner` was launched on `accelerator`: the accelerator's end
// disposes it, and so ends its buffers.
void rememberLaunch(const void* owner, const void* accelerator);
// Forgets every buffer of the models launched on `accelerator`.
void forgetBuffersOn(const void* accelerator);
// The byte count of the memory at `data`; nothing when it is not (or no
// longer) memory handed to Python, or is being given back.
std::optional<uint64_t> bufferMemoryBytes(const int8_t* data);

// What the registry knows of the memory at `data`: how many calls use it,
// and whether it is being given back; nothing once it is forgotten.
struct BufferMemoryState {
  uint32_t uses = 0;
  bool going = false;
};
std::optional<BufferMemoryState> bufferMemoryState(const int8_t* data);

// The records of one call, held in use while it lives. Its constructor
// throws std::domain_error (ValueError in Python), and holds nothing,
// unless every record has no memory or lies within memory handed to Python
// and still held (not being given back). Buffer records are addresses and
// sizes Python may have changed: checked before a native call takes them,
// the card never reads or writes beyond the memory a model handed out.
// Needs no interpreter lock; must end before the call takes it back.
class BufferUse {
 public:
  explicit BufferUse(const std::vector<quenlark::Buffer>& records);
  ~BufferUse();
  BufferUse(const BufferUse&) = delete;
  BufferUse& operator=(const BufferUse&) = delete;

 private:
  std::vector<const int8_t*> held_;
};

}  // namespace zkpy
