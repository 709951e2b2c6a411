/*
 * Moves a model's device targets by the distance between the chunk asked for and the chunk
 * granted, working on copies so that the model stays as it was. relocateOldModelCopy drives the
 * move: the bundles are relocated first, and the descriptors are then tried against the moved
 * bundles to collect their cache designations. dramBaseOffset is separate arithmetic on the same
 * placement, measured from the hardware's DDR address instead of the requested one.
 */
#include "relocation/fixed_address_relocation.h"

#include <spdlog/spdlog.h>

#include "qcommon/tracer.h"
#include "relocation/bundle_targets.h"
#include "relocation/model_bundles.h"
#include "relocation/relocation_blocks.h"

namespace quenlark {

namespace {

// The one chunk and how far it moved (modulo 2^64: a chunk granted below the
// address asked for moves down).
struct ChunkMove {
  uint64_t requested = 0;
  uint64_t size = 0;
  uint64_t delta = 0;

  // Relies on unsigned wraparound for downward moves: with 0x1000 requested and 0x800 granted,
  // delta is 2^64 - 0x800, and a target at 0x1010 becomes 0x810.
  void apply(std::vector<kpx::Target>& targets) const {
    for (kpx::Target& target : targets)
      if (blockContains(requested, size, target.address)) target.address += delta;
  }
};

}  // namespace

std::optional<std::vector<kpx::Bundle>> relocateOldBlocks(const kpx::Model& model, const BlockPlacement& placement) {
  if (placement.size() != 1) {
    SPDLOG_ERROR("relocateOldBlocks expects exactly 1 block, got {}", placement.size());
    return std::nullopt;
  }
  const auto& [requested, placed] = *placement.begin();
  const ChunkMove move{requested, placed.size, placed.address - requested};

  std::vector<kpx::Bundle> bundles;
  bundles.reserve(model.getBundles().size());
  for (const kpx::Bundle& bundle : model.getBundles()) {
    // The copy goes in first and is edited in place through back(), so the model's own bundle is
    // never touched.
    bundles.push_back(bundle);
    // On-chip memories are not part of the chunk, whatever their addresses.
    moveDeviceTargets(bundles.back(), [&](std::vector<kpx::Target>& targets) {
      move.apply(targets);
      return true;
    });
  }
  return bundles;
}

int32_t dramBaseOffset(const BlockPlacement& placement, const Platform& platform) {
  if (placement.empty()) return 0;
  uint64_t ddr = 0;
  const auto& clusters = platform.getClusterInfoMap();
  const auto cluster = clusters.find(Platform::Cluster::Cluster0);
  if (cluster != clusters.end()) {
    // Asked through a copy: looking a core up may add an empty record.
    Platform::ClusterInfo info = cluster->second;
    ddr = info.getOrAddCoreInfo(Platform::Core::Core0).getAddress(constant::platform::MemorySection::DDR);
  }
  // The cast to 32 bits drops the upper half, and the signed cast lets a grant below DDR come out
  // negative: 0x1000 below gives -0x1000.
  return static_cast<int32_t>(static_cast<uint32_t>(placement.begin()->second.address - ddr));
}

std::optional<RelocatedModel> relocateOldModelCopy(const kpx::Model& model, std::span<const NPUOpDesc> descs,
                                                   const BlockPlacement& placement) {
  qcommon::TSEventScope trace(&qcommon::globalEventTracer, "", "relocate model");
  auto bundles = relocateOldBlocks(model, placement);
  RelocatedModel moved;
  if (bundles) moved.bundles = std::move(*bundles);
  // designateMovedCaches reads moved.bundles, so they must be in place by now; the short circuit
  // skips it when there are none.
  if (!bundles || !designateMovedCaches(model, descs, moved)) {
    SPDLOG_ERROR("[RELOCATION] KPX relocation failed.");
    return std::nullopt;
  }
  return moved;
}

}  // namespace quenlark
