/*
 * Copies one contiguous stretch of device memory to a file, working out its bounds from the target
 * addresses in the model's bundles and passing the bytes through a single host buffer obtained
 * from the driver.
 */
#include <algorithm>
#include <chrono>
#include <thread>

#include <spdlog/spdlog.h>

#include "device/driver.h"
#include "exec/npu_watchdog.h"
#include "graph/npu_op_desc.h"
#include "qcommon/fs_utils.h"

namespace quenlark {

void NPUWatchdog::dumpDDRBin(int32_t delayMs, const std::string& path) {
  // sleep_for resumes after signals on its own.
  if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));

  // The model's range: from its lowest input to the end of its highest
  // section, counting the targets on the watchdog's first core (on its
  // cluster, for a multi-core model).
  const CoreId first = cores_.front();
  // The first bundle's mode decides for the whole model; with no modes listed, both cluster and
  // core must match.
  const bool clusterOnly = !model_->bundleCoreModes.empty() && model_->bundleCoreModes.front() == kCoreModeMulti;
  const auto matches = [&](const kpx::Target& target) {
    return target.placementCluster() == static_cast<uint32_t>(first.cluster) &&
           (clusterOnly || target.placementCore() == static_cast<uint32_t>(first.core));
  };
  // Both start at values that mean nothing matched. Inputs at 0x2000 and 0x1000 and a section of
  // 0x100 bytes at 0x5000 give base 0x1000, end 0x5100 and size 0x4100.
  uint64_t base = UINT64_MAX;
  uint64_t end = 0;
  for (const kpx::Bundle& bundle : model_->bundles) {
    for (const kpx::Input& input : bundle.getInputs())
      for (const kpx::Target& target : input.targets)
        if (matches(target)) base = std::min(base, target.address);
    for (const kpx::SectionBinary& section : bundle.getSectionBinaries()) {
      const auto target = std::find_if(section.targets.begin(), section.targets.end(), matches);
      if (target != section.targets.end()) end = std::max(end, target->address + section.payloadSize);
    }
  }
  // Also keeps the unsigned subtraction below from wrapping when every matching section ends at or
  // below the lowest input.
  if (base == UINT64_MAX || end == 0 || end <= base) {
    SPDLOG_ERROR("dumpDDRBin: Failed to get base_addr or end_addr, (0x{:x}, 0x{:x})", base, end);
    return;
  }
  const uint64_t size = end - base;
  if (size > kMaxDumpSize) {
    SPDLOG_ERROR("dumpDDRBin: dump size is too big, {}", size);
    return;
  }
  void* buffer = nullptr;
  if (driver_->allocateHostMemory(&buffer, size) != StatusCode::OK) {
    SPDLOG_ERROR("Failed to allocate host memory of size, {}", size);
    return;
  }
  // A short read leaves no file behind, and the buffer is freed either way.
  if (driver_->readMemoryBuffer(base, 0, size, buffer) != size)
    SPDLOG_ERROR("dumpDDRBin: Failed to read {} bytes from 0x{:x}", size, base);
  else
    qcommon::writeBinaryFile(path, buffer, size);
  static_cast<void>(driver_->freeHostMemory(buffer));
}

}  // namespace quenlark
