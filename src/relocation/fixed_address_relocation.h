#pragma once

// Relocation of a model compiled for fixed device addresses whose memory the
// driver granted somewhere else: every device address inside the granted
// span moves by the distance between the address granted and the address
// asked for, and the NPU learns the distance of its DDR window through the
// DRAM base offset.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "graph/npu_op_desc.h"
#include "hwdep/hw_dep.h"
#include "kpx/model.h"
#include "relocation/model_bundles.h"
#include "relocation/relocation_records.h"

namespace quenlark {

// Copies of the model's bundles with every input, output, device-memory
// section and cache-batch target inside the one placed chunk moved with it.
// Addresses outside the chunk, on-chip sections, relocation records and a
// cache designation's own targets stay. Absent (logged) unless the placement
// holds exactly one chunk.
std::optional<std::vector<kpx::Bundle>> relocateOldBlocks(const kpx::Model& model, const BlockPlacement& placement);

// The low 32 bits of (address granted for the lowest requested address) minus
// the DDR address of core 0 of cluster 0 in the hardware description (0 when
// the description has no such core or address). 0 for an empty placement.
int32_t dramBaseOffset(const BlockPlacement& placement, const Platform& platform);

// The model moved to its granted chunk, model and descriptors left as they
// are: the moved bundles and what descriptor i designates as KV caches in
// bundle i (no patch records). Absent, logged, when relocateOldBlocks
// refuses or a descriptor refuses its moved bundle.
std::optional<RelocatedModel> relocateOldModelCopy(const kpx::Model& model, std::span<const NPUOpDesc> descs,
                                                   const BlockPlacement& placement);

}  // namespace quenlark
