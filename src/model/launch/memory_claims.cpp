// The device memory a model of fixed addresses claims at launch: one claim
// per device memory its target cores touch, keyed by the memory rather
// than by a core, since cores share one (a cluster's global core and its
// first core) and the activation slots' copies of one core's data may lie
// past another's. Each claim says what each of its cores needs of it, for
// a launch that runs on some of them.

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "base/checked_add.h"
#include "device/device_memories.h"
#include "device/platform_cores.h"
#include "model/description/model_description.h"

namespace quenlark {

std::vector<MemoryClaim> ModelDescription::calcMemoryClaims(const ActivationLayout& activations) const {
  const DeviceMemories memories(*platform_);
  // On-chip memory is no part of a claim.
  const uint64_t deviceMemory = deviceMemoryBase(*platform_).value_or(0);
  struct Span {
    uint64_t base = std::numeric_limits<uint64_t>::max();
    uint64_t end = 0;
    bool past = false;

    void add(uint64_t start, std::optional<uint64_t> last) {
      base = std::min(base, start);
      if (last) end = std::max(end, *last);
      else past = true;
    }
  };
  // The memory's, and each core's own there.
  struct Reach {
    Span all;
    std::vector<std::pair<CoreId, Span>> cores;
  };
  // By memory: a copy in another slot lies in the memory of its slot 0
  // place, where the layout put it.
  std::map<size_t, Reach> reaches;
  const auto touch = [&](CoreId core, uint64_t compiled, uint64_t start, std::optional<uint64_t> end) {
    Reach& reach = reaches[memories.indexOf(compiled)];
    reach.all.add(start, end);
    auto own = std::find_if(reach.cores.begin(), reach.cores.end(), [core](const auto& c) { return c.first == core; });
    if (own == reach.cores.end()) own = reach.cores.insert(reach.cores.end(), {core, Span{}});
    own->second.add(start, end);
  };
  const int32_t slots = std::max(activations.getSlotCount(), 1);
  const std::vector<kpx::Bundle>& bundles = kpxModel_.getBundles();
  for (size_t b = 0; b < bundles.size(); ++b) {
    const kpx::Bundle& bundle = bundles[b];
    // The inputs and outputs of every activation slot are written and read
    // by the requests: a fixed-address buffer's room is its extent at its
    // largest request.
    const auto claimIo = [&](const auto& list, const std::vector<uint64_t>& rooms, bool input) {
      for (size_t i = 0; i < list.size() && i < rooms.size(); ++i) {
        for (const kpx::Target& target : list[i].targets) {
          const CoreId core = placedCore(target);
          if (!isTarget(core)) continue;
          for (int32_t slot = 0; slot < slots; ++slot) {
            const uint64_t offset = activations.findActivationOffset(static_cast<int32_t>(b), slot, input).value_or(0);
            const std::optional<uint64_t> start = checkedAdd(target.address, offset);
            const std::optional<uint64_t> end = start ? checkedAdd(*start, rooms[i]) : std::nullopt;
            touch(core, target.address, start.value_or(target.address), end);
          }
        }
      }
    };
    if (b < npuOpDescs_.size()) {
      claimIo(bundle.getInputs(), npuOpDescs_[b].inputRooms, true);
      claimIo(bundle.getOutputs(), npuOpDescs_[b].outputRooms, false);
    }
    for (const kpx::SectionBinary& section : bundle.getSectionBinaries()) {
      if (!kpx::isDeviceMemorySection(section.sectionIdentifier)) continue;
      for (const kpx::Target& target : section.targets) {
        const CoreId core = placedCore(target);
        // Sizes come from the model file: an end past the address space
        // asks for more than any card has.
        if (isTarget(core)) touch(core, target.address, target.address, checkedAdd(target.address, section.payloadSize));
      }
    }
  }
  // A section of another kind that lies in device memory is held where it
  // lies above the start of a claim; below it, or where the model claims
  // nothing, it lies in memory that is not the model's.
  for (const kpx::Bundle& bundle : bundles) {
    for (const kpx::SectionBinary& section : bundle.getSectionBinaries()) {
      if (kpx::isDeviceMemorySection(section.sectionIdentifier)) continue;
      for (const kpx::Target& target : section.targets) {
        const CoreId core = placedCore(target);
        const auto reach = reaches.find(memories.indexOf(target.address));
        if (!isTarget(core) || target.address < deviceMemory || reach == reaches.end() ||
            target.address < reach->second.all.base)
          continue;
        touch(core, target.address, target.address, checkedAdd(target.address, section.payloadSize));
      }
    }
  }

  const auto rank = [this](CoreId core) {
    return std::find(targetCoreIds_.begin(), targetCoreIds_.end(), core) - targetCoreIds_.begin();
  };
  std::vector<MemoryClaim> claims;
  for (auto& [memory, reach] : reaches) {
    const auto range = [&, memory = memory](const Span& span) {
      return FixedMemoryClaim{span.base, span.past ? 0 : span.end - span.base, memories.startOf(memory),
                              memories.endOf(memory)};
    };
    std::sort(reach.cores.begin(), reach.cores.end(),
              [&rank](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
    MemoryClaim& claim = claims.emplace_back(MemoryClaim{{}, range(reach.all), {}, reach.all.past});
    for (const auto& [core, span] : reach.cores) {
      claim.cores.push_back(core);
      claim.parts.push_back(range(span));
    }
  }
  std::sort(claims.begin(), claims.end(), [&rank](const MemoryClaim& a, const MemoryClaim& b) {
    return rank(a.cores.front()) < rank(b.cores.front());
  });
  return claims;
}

}  // namespace quenlark
