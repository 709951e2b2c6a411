#pragma once

// The device memories (DDR) a hardware description gives, as a model's
// fixed addresses meet them. The description says only where each memory
// starts: each reaches from there to where the next starts, and the last
// has no end but the address space's (the on-chip analogue is
// platform_cores.h). Cores whose records give one start share that memory:
// a cluster's global core and its first core. Everything below the first
// start (on-chip memories and registers) counts as one memory more, so
// that every address lies in exactly one.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "hwdep/hw_dep.h"
#include "quenlark/type.h"

namespace quenlark {

// A range of device memory a fixed-address model needs where it was
// compiled to run, in one device memory of the card: the memory from
// memoryStart up to memoryEnd (none for the card's last, whose end the
// hardware description does not give), which names it when the card
// refuses the range.
struct FixedMemoryClaim {
  uint64_t base = 0;
  uint64_t size = 0;
  uint64_t memoryStart = 0;
  std::optional<uint64_t> memoryEnd;
};

class DeviceMemories {
 public:
  explicit DeviceMemories(const Platform& platform);

  // How many memories there are, the one below device memory included.
  size_t count() const { return starts_.size(); }
  // The memory that holds the address: 0 below device memory, else one
  // past the index of the last start at or below it.
  size_t indexOf(uint64_t address) const;
  // Where the memory starts (0 for the one below device memory).
  uint64_t startOf(size_t memory) const { return starts_.at(memory); }
  // One past the memory's last byte; nothing for the last memory, which
  // reaches to the end of the address space.
  std::optional<uint64_t> endOf(size_t memory) const;
  // The memory the core's record starts its device memory in; nothing for
  // a core the description lacks or gives no device memory.
  std::optional<size_t> ofCore(CoreId core) const;

 private:
  // Ascending; the first is 0, where the memory below device memory starts.
  std::vector<uint64_t> starts_;
  std::map<CoreId, size_t> cores_;
};

}  // namespace quenlark
