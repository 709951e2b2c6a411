// The KV-cache areas of a bundle: its own designations, or one default area
// per core between the end of its inputs and the start of its outputs.

#include <algorithm>
#include <limits>
#include <optional>

#include <spdlog/spdlog.h>

#include "base/int128.h"
#include "graph/activation_layout.h"
#include "graph/npu_op_desc.h"

namespace quenlark {

namespace {

// A target belongs to a core only when both cluster and core number match, so equal core numbers
// in different clusters stay apart.
bool onCore(const kpx::Target& target, const kpx::CoreConfig& core) {
  return target.placementCluster() == core.cluster && target.placementCore() == core.core;
}

// The bytes input k occupies on the device, or nothing when a sequence size
// cannot be looked up.
std::optional<UInt128> inputSize(const kpx::Bundle& bundle, size_t k) {
  using U = UInt128;
  const kpx::Input& input = bundle.getInputs()[k];
  const auto& O = input.originalShape;
  const auto& S = input.shape;
  // A batched input is sized by its positions times the original shape of one step, whatever its
  // ioType, so this test has to come first. U widens the first factor, so the whole product is
  // computed in 128 bits.
  if (input.maxBatchDataSize != 0) return U(input.maxBatchDataSize) * O[0] * O[1] * O[2];
  if (input.ioType != kpx::IOType::SequentialNormal) return U(S[0]) * S[1] * S[2];
  uint64_t seq[3] = {};
  for (size_t axis = 0; axis < 3; ++axis) {
    StatusCode status = StatusCode::OK;
    seq[axis] = getMaxSequenceSize(true, static_cast<int32_t>(k), static_cast<int32_t>(axis),
                                   bundle.getSequenceLengths(), input.seqLenIndex[axis], status);
    if (status != StatusCode::OK) return std::nullopt;
  }
  // Channels are rounded up to a multiple of 64: 3 channels at 30 steps make 90, and (90 + 63) /
  // 64 * 64 gives 128.
  const U channels64 = (U(O[2]) * seq[2] + 63) / 64 * 64;
  // Each axis takes the larger of its grown extent and the file's own shape, so padding already in
  // that shape still counts.
  return std::max(U(O[1]) * seq[1], U(S[1])) * std::max(U(O[0]) * seq[0], U(S[0])) * std::max(channels64, U(S[2]));
}

}  // namespace

// The list is filled only on success: after an error it stays empty, since the default designation
// is built locally and pushed last.
StatusCode NPUOpDesc::updateCacheDesignations(const kpx::Bundle& bundle) {
  cacheDesignations.clear();
  if (!bundle.getCacheDesignations().empty()) {
    cacheDesignations = bundle.getCacheDesignations();
    return StatusCode::OK;
  }
  const auto& seqLens = bundle.getSequenceLengths();
  if (std::none_of(seqLens.begin(), seqLens.end(), [](const kpx::SequenceLength& s) { return s.cache; }))
    return StatusCode::OK;

  kpx::CacheDesignation designation;
  designation.name = "cache_0";
  designation.type = kpx::CacheType::Default;
  designation.size = 0;
  designation.batches.push_back(kpx::CacheBatch{0, {}});
  for (const kpx::CoreConfig& core : bundle.getCores()) {
    // In Global mode the entry for kGlobalCore alone gets an area; the other cores in that mode
    // are passed over.
    if (core.coreMode == kpx::CoreMode::Global && core.core != kpx::kGlobalCore) continue;
    // The cache lies between the end of the inputs and the first output.
    UInt128 inputsEnd = 0;
    for (size_t k = 0; k < bundle.getInputs().size(); ++k) {
      for (const kpx::Target& target : bundle.getInputs()[k].targets) {
        if (!onCore(target, core)) continue;
        const auto size = inputSize(bundle, k);
        if (!size) return StatusCode::Model_BrokenKPX;
        // The sum is 128 bits wide because the size is, so an input near the top of the address
        // space cannot wrap to a small end.
        inputsEnd = std::max(inputsEnd, target.address + *size);
      }
    }
    // An end beyond the address space leaves no room before any output.
    const uint64_t R = static_cast<uint64_t>(std::min<UInt128>(inputsEnd, std::numeric_limits<uint64_t>::max()));
    uint64_t S = std::numeric_limits<uint64_t>::max();
    bool anyOutput = false;
    for (const kpx::Output& output : bundle.getOutputs())
      for (const kpx::Target& target : output.targets)
        if (onCore(target, core)) {
          S = std::min(S, target.address);
          anyOutput = true;
        }
    // R is 0 when no input lies on the core. With inputs ending at 0x1800 and the first output at
    // 0x4000, the area starts at 0x1800 and has 0x2800 bytes.
    if (R == 0 || !anyOutput || S < R || inputsEnd > std::numeric_limits<uint64_t>::max()) {
      SPDLOG_ERROR("[0x{:x}] Failed to initialize CacheDesignation -Invalid cache area (0x{:x} ~ 0x{:x})",
                   core.cluster | core.core, R, S);
      return StatusCode::Model_BrokenKPX;
    }
    kpx::Target target;
    target.address = R;
    target.absolute = true;
    target.coreConfig = core;
    target.section = static_cast<uint32_t>(kpx::SectionIdentifier::IMEM_CACHE);
    designation.batches.front().targets.push_back(target);
    // One size serves the targets of all cores, so a size already set must be matched by the cores
    // that follow; 0 stands for not yet set.
    if (designation.size == 0) {
      designation.size = S - R;
    } else if (designation.size != S - R) {
      SPDLOG_ERROR("Failed to initialize CacheDesignation - Different size");
      return StatusCode::Model_BrokenKPX;
    }
  }
  cacheDesignations.push_back(std::move(designation));
  return StatusCode::OK;
}

}  // namespace quenlark
