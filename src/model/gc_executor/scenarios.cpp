// Per request, what each global core's executor is to do: the request's NPU
// operations as scenario ops, each program the bundle's INITSTART image
// with the request's RMEM values patched in, linked by the builder into one
// image per global core.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "base/env_var.h"
#include "exec/core_address_table.h"
#include "exec/rmem_sources.h"
#include "global_core/link_error.h"
#include "model/gc_executor/gc_executor_manager.h"
#include "qcommon/fs_utils.h"
#include "qcommon/tracer.h"
#include "relocation/initstart_rmem.h"

namespace quenlark {

namespace {

using T = kpx::RmemType;
using gc_scenario::HLOp;

// Position of the first RMEM id of the type, -1 when the bundle has none.
int64_t firstOfType(const std::vector<kpx::RmemId>& ids, T type) {
  for (size_t p = 0; p < ids.size(); ++p)
    if (ids[p].type == type) return static_cast<int64_t>(p);
  return -1;
}

// A row shorter than the key's position yields 0 instead of a read past its end. The caller skips
// negative keys first; here one would turn into a huge index and read as 0 as well.
uint32_t valueAt(const std::vector<uint32_t>& row, int64_t key) {
  return static_cast<size_t>(key) < row.size() ? row[static_cast<size_t>(key)] : 0;
}

// The image is taken by value and moved into the op, so a caller that moves its own in copies no
// bytes. Only the local-core ops pass a core; the others leave it at 0.
HLOp imageOp(HLOp::Kind kind, std::vector<uint8_t> image, uint32_t core = 0) {
  HLOp op;
  op.kind = kind;
  op.payload = std::move(image);
  op.core = core;
  return op;
}

}  // namespace

std::vector<GCCoreEntry> buildGCCoreEntries(const std::vector<CoreId>& targetCores,
                                            const std::vector<CoreId>& gcCores) {
  // One list per global core, in the order of gcCores, so that an entry's gcIndex is also the
  // index into the request's op lists. Target cores of a cluster with no global core in the run
  // end up in no list.
  std::vector<std::vector<GCCoreEntry>> perGc(gcCores.size());
  for (size_t g = 0; g < gcCores.size(); ++g) {
    for (const CoreId& core : targetCores) {
      if (core.cluster != gcCores[g].cluster || core.core == Core::GlobalCore) continue;
      const auto number = static_cast<uint32_t>(core.core);
      // The range check has to come before the subtraction below: localCore runs from 0 to 3 only
      // for core numbers 1 to 4, and a smaller number would wrap around.
      if (number < static_cast<uint32_t>(Core::Core0) || number > static_cast<uint32_t>(Core::Core3)) continue;
      perGc[g].push_back({static_cast<uint32_t>(g), number - 1, core});
    }
  }
  std::vector<GCCoreEntry> entries;
  // Round k takes the k-th core of every list that still has one, and the first round that adds
  // nothing ends the loop. With cores A0, A1, A2 under the first global core and B0 under the
  // second, the result is A0, B0, A1, A2. An empty gcCores ends in round 0 with no entries.
  for (size_t k = 0;; ++k) {
    bool any = false;
    for (const std::vector<GCCoreEntry>& list : perGc) {
      if (k >= list.size()) continue;
      entries.push_back(list[k]);
      any = true;
    }
    if (!any) break;
  }
  return entries;
}

bool compareGCRows(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int64_t seqLenKey,
                   int64_t cacheSizeKey) {
  // The cache size decides only between rows of equal sequence length: (32, 0) goes before (16,
  // 512), and (16, 512) before (16, 256). Rows equal in both keys compare false both ways, which
  // the sort needs from a strict ordering.
  for (const int64_t key : {seqLenKey, cacheSizeKey}) {
    if (key < 0) continue;
    const uint32_t x = valueAt(a, key);
    const uint32_t y = valueAt(b, key);
    if (x != y) return x > y;
  }
  return false;
}

// Walks the bundle's RMEM ids and the row's values in parallel, matched by position, and keys the
// result by the word's id. What depends on the slot or the placement is not known here:
// buildGCScenarios fills it in afterwards. A row index out of range throws from at().
StatusCode GCExecutorManager::buildGCRmemMap(int32_t bundle, const GCOpRequest& request, size_t row,
                                             std::map<uint32_t, uint32_t>& values) const {
  const std::vector<kpx::RmemId>& ids =
      tables_.operation(static_cast<size_t>(bundle)).getBundle().getRmemIds();
  const std::vector<uint32_t>& rowValues = request.inferInfo.rmemValues.at(row);
  values.clear();
  for (size_t p = 0; p < ids.size(); ++p) {
    const T type = ids[p].type;
    switch (rmemSourceOf(type)) {
      case RmemSource::Request:
        // Sizing gives every row one value per id; a shorter one would be
        // read past its end.
        if (p >= rowValues.size()) {
          SPDLOG_ERROR("Row {} of bundle {} holds {} RMEM values for {} RMEM ids.", row, bundle, rowValues.size(),
                       ids.size());
          return StatusCode::InternalError;
        }
        values[ids[p].id] = rowValues[p];
        break;
      case RmemSource::InputActivation:
      case RmemSource::OutputActivation:
        // The slot's offsets go in per run; the one word of both sides has
        // no entry of its own.
        if (type != T::DramActivationOffset) values[ids[p].id] = 0;
        break;
      // These get no entry here. The DRAM base offset is added by buildGCScenarios, which has the
      // placement at hand.
      case RmemSource::DramBase:
      case RmemSource::Kept: break;
      case RmemSource::Invalid:
        // SkipLastLayers, Error and whatever else a file holds, negative
        // values included.
        SPDLOG_ERROR("Failed to write RMEM: Invalid RmemType, 0x{:x}", static_cast<uint8_t>(type));
        return StatusCode::Model_InvalidRmemType;
    }
  }
  return StatusCode::OK;
}

StatusCode GCExecutorManager::buildGCInitstart(LaunchPlacement& placement, int32_t bundle, CoreId core,
                                               const std::map<uint32_t, uint32_t>& values,
                                               std::vector<uint8_t>& image) const {
  // The core's program is found by address: a chunk belongs to the core when it is placed at the
  // start of that core's IMEM. The platform supplies this address for local and global cores
  // alike.
  const Platform& platform = *description_.platform();
  const uint64_t imem = platform.getClusterInfo(static_cast<Platform::Cluster>(core.cluster))
                            .getCoreInfo(static_cast<Platform::Core>(core.core))
                            .getAddress(Platform::MemorySection::IMEM);
  const std::vector<BundleProgram>& programs = placement.getBundlePrograms();
  // A named empty vector rather than a temporary, so that the conditional below yields a reference
  // and does not copy the chunk list. A bundle index past the programs then takes the same error
  // path as a bundle without a matching chunk.
  const std::vector<BinaryChunk> none;
  const std::vector<BinaryChunk>& chunks =
      static_cast<size_t>(bundle) < programs.size() ? programs[static_cast<size_t>(bundle)].chunks : none;
  const auto chunk = std::find_if(chunks.begin(), chunks.end(),
                                  [&](const BinaryChunk& c) { return c.address == imem && c.data != nullptr; });
  if (chunk == chunks.end()) {
    SPDLOG_ERROR("Bundle {} has no INITSTART binary at 0x{:x}, the IMEM of core 0x{:x}.", bundle, imem,
                 packedCoreId(core));
    for (const BinaryChunk& c : chunks)
      SPDLOG_ERROR("  the bundle has a binary for core 0x{:x} at 0x{:x}.", static_cast<uint32_t>(c.core.core),
                   c.address);
    return StatusCode::Model_NoTargetCores;
  }
  // Patching works on a copy. The placement's chunk is shared by all rows and by requests running
  // at the same time, so it must keep its bytes.
  image.assign(chunk->data, chunk->data + chunk->size);
  const std::string hardware(placement.getAccelerator()->config().chipName);
  const int rc = updateInitstartRmem(image.data(), image.size(), values, hardware);
  if (rc != kInitStartOk) {
    SPDLOG_ERROR("[{:x}] Failed to update RMEM into initstart (rc={})", packedCoreId(core), rc);
    return StatusCode::Driver_FailedToWriteMemoryBuffer;
  }
  return StatusCode::OK;
}

StatusCode GCExecutorManager::buildGCScenarios(LaunchPlacement& placement, const std::vector<GCOpRequest>& requests,
                                               const std::vector<CoreId>& gcCores, int32_t slot,
                                               std::vector<gc_scenario::LinkedScenario>& scenarios) const {
  qcommon::TSEventScope scope(&qcommon::globalEventTracer, "", "build gc scenario");
  if (gcCores.empty()) {
    SPDLOG_ERROR("No GlobalCore is available to run the model by the GC executor.");
    return StatusCode::Model_NoTargetCores;
  }
  const std::vector<GCCoreEntry> entries = buildGCCoreEntries(placement.targetCoreIds(description_), gcCores);
  // Checked for every request, whatever its core modes; the Single case below relies on it when it
  // takes the row number modulo the number of entries.
  if (entries.empty()) {
    SPDLOG_ERROR("No local core is available to run the model by the GC executor.");
    return StatusCode::Model_NoTargetCores;
  }
  gc_scenario::ScenarioRequest request;
  request.abi = state_->abi;
  request.gc_ops.resize(gcCores.size());
  if (gcCores.size() != 1 && gcCores.size() != 2) throw gc_scenario::LinkError("num_gc must be 1 or 2");
  const size_t gcCount = gcCores.size();
  const auto append = [&](size_t gc, HLOp op) {
    if (gc >= request.gc_ops.size()) throw gc_scenario::LinkError("gc index out of range");
    request.gc_ops[gc].push_back(std::move(op));
  };

  for (const GCOpRequest& op : requests) {
    const auto b = static_cast<size_t>(op.bundleIndex);
    const InternalCoreMode mode = description_.resolvedConfigs().at(b).coreMode;
    const std::vector<kpx::RmemId>& ids = tables_.operation(b).getBundle().getRmemIds();
    const int64_t seqLenKey = firstOfType(ids, T::SequenceLength);
    const int64_t cacheSizeKey = firstOfType(ids, T::CacheSize);
    const std::vector<std::vector<uint32_t>>& rows = op.inferInfo.rmemValues;
    // Row indices are sorted, not the rows, so the request stays as it was and order[i] still
    // names the row in rmemValues. Sequence lengths 8, 32, 8 give the order 1, 0, 2: the stable
    // sort keeps equal rows in request order.
    std::vector<size_t> order(rows.size());
    std::iota(order.begin(), order.end(), size_t{0});
    if (seqLenKey >= 0 || cacheSizeKey >= 0) {
      std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return compareGCRows(rows[x], rows[y], seqLenKey, cacheSizeKey);
      });
    }
    // Where this request's slot puts the bundle's activations.
    const std::optional<uint64_t> inputBase = activations_.findActivationOffset(op.bundleIndex, slot, true);
    const std::optional<uint64_t> outputBase = activations_.findActivationOffset(op.bundleIndex, slot, false);
    if (!inputBase || !outputBase) {
      SPDLOG_ERROR("Bundle {} has no activation area in slot {}.", op.bundleIndex, slot);
      return StatusCode::InternalError;
    }

    for (size_t i = 0; i < order.size(); ++i) {
      std::map<uint32_t, uint32_t> values;
      StatusCode status = buildGCRmemMap(op.bundleIndex, op, order[i], values);
      if (status != StatusCode::OK) return status;
      // Overwrites the zeros that buildGCRmemMap left for the activation words, so it has to run
      // after that call and before the image is built. A word that serves both sides gets the
      // input base; only the output word gets the output base.
      for (const kpx::RmemId& id : ids) {
        if (isActivationWord(id.type))
          values[id.id] = static_cast<uint32_t>(id.type == T::OutputActivationOffset ? *outputBase : *inputBase);
        else if (id.type == T::DramBaseOffset)
          values[id.id] = placement.getDramBaseOffset();
      }
      std::vector<uint8_t> image;
      switch (mode) {
        // Every global core gets the row, each with the program of its own cluster and the same
        // RMEM values. The image moved away in one turn is filled anew by the next
        // buildGCInitstart.
        case InternalCoreMode::Global8:
          for (size_t j = 0; j < gcCount; ++j) {
            status = buildGCInitstart(placement, op.bundleIndex, gcCores[j], values, image);
            if (status != StatusCode::OK) return status;
            append(j, imageOp(HLOp::Kind::ClusterRun, std::move(image)));
          }
          break;
        // Each row runs on one global core, in turn: with two of them, sorted rows 0 and 2 go to
        // the first and 1 and 3 to the second, which spreads the long rows over both.
        case InternalCoreMode::Global4: {
          const size_t j = i % gcCount;
          status = buildGCInitstart(placement, op.bundleIndex, gcCores[j], values, image);
          if (status != StatusCode::OK) return status;
          append(j, imageOp(HLOp::Kind::RunGlobal, std::move(image)));
          break;
        }
        // Rows go round the interleaved local cores, so neighbouring rows land under different
        // global cores while both have cores left. With four entries, rows 4 and 5 return to
        // entries 0 and 1.
        case InternalCoreMode::Single: {
          const GCCoreEntry& entry = entries[i % entries.size()];
          status = buildGCInitstart(placement, op.bundleIndex, entry.coreId, values, image);
          if (status != StatusCode::OK) return status;
          append(entry.gcIndex, imageOp(HLOp::Kind::RunLocalOnCore, std::move(image), entry.localCore));
          break;
        }
        default:
          SPDLOG_ERROR("Core mode 0x{:x} of bundle {} is not supported by the GC executor.",
                       static_cast<uint32_t>(mode), op.bundleIndex);
          return StatusCode::NotImplemented;
      }
    }
    // One Sync closes the operation on every global core, also on one that received no row of it,
    // so all op lists carry the same number of Syncs.
    if (mode == InternalCoreMode::Single) {
      for (size_t j = 0; j < gcCount; ++j) append(j, imageOp(HLOp::Kind::Sync, {}));
    }
  }

  std::vector<gc_scenario::LinkedScenario> built = gc_scenario::buildScenarios(request);
  if (built.size() != gcCount) {
    SPDLOG_ERROR("The GC executor built {} scenarios, but {} GCs are in use.", built.size(), gcCount);
    return StatusCode::InternalError;
  }
  // The caller's vector is replaced only here; every earlier return or exception leaves it as it
  // was. Scenario i belongs to gcCores[i].
  scenarios = std::move(built);
  dumpScenarios(scenarios);
  return StatusCode::OK;
}

// A debugging aid that cannot fail a request: errors are logged and the next scenario is tried.
// The file names carry only the global core's index, so each run replaces the files of the one
// before.
void GCExecutorManager::dumpScenarios(const std::vector<gc_scenario::LinkedScenario>& scenarios) const {
  const char* directory = std::getenv("ZKRUNTIME_DEV_DUMP_GC_SCENARIO");
  // An empty value names no directory: the files would land in the root.
  if (directory == nullptr || *directory == '\0' || scenarios.empty()) return;
  // Requests running at once would interleave their files otherwise; each
  // file appears whole, by a rename.
  static std::mutex dumpMutex;
  std::lock_guard<std::mutex> lock(dumpMutex);
  for (size_t i = 0; i < scenarios.size(); ++i) {
    const std::string path = std::string(directory) + "/gc" + std::to_string(i) + ".bin";
    // The partial file lies in the same directory as its target, which keeps the rename within one
    // file system.
    const std::string partial = path + ".part";
    const std::vector<uint8_t>& blob = scenarios[i].blob;
    if (!qcommon::writeBinaryFile(partial, blob.data(), blob.size())) {
      SPDLOG_ERROR("Failed to write the GC scenario dump {}.", partial);
      std::remove(partial.c_str());
      continue;
    }
    if (std::rename(partial.c_str(), path.c_str()) != 0) {
      SPDLOG_ERROR("Failed to write the GC scenario dump {}.", path);
      std::remove(partial.c_str());
    }
  }
}

}  // namespace quenlark
