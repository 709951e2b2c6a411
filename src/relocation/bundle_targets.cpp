/*
 * Walks a bundle's target lists in a fixed order and hands each one to the callback by reference,
 * so that edits land in the bundle itself.
 */
#include "relocation/bundle_targets.h"

#include "relocation/relocation_records.h"

namespace quenlark {

bool moveDeviceTargets(kpx::Bundle& bundle, const std::function<bool(std::vector<kpx::Target>&)>& move) {
  for (kpx::Input& input : bundle.getInputs())
    if (!move(input.targets)) return false;
  for (kpx::Output& output : bundle.getOutputs())
    if (!move(output.targets)) return false;
  // The section test comes first, so move is not called for an on-chip section.
  for (kpx::SectionBinary& section : bundle.getSectionBinaries())
    if (kpx::isDeviceMemorySection(section.sectionIdentifier) && !move(section.targets)) return false;
  // What lives in device memory is each batch of a cache.
  for (kpx::CacheDesignation& cache : bundle.getCacheDesignations())
    for (kpx::CacheBatch& batch : cache.batches)
      if (!move(batch.targets)) return false;
  return true;
}

}  // namespace quenlark
