// The global-core executor at launch and dispose: its interface
// description read and checked, its binary placed in model memory, and
// both let go again.

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/env_var.h"
#include "base/every_step.h"
#include "device/platform_cores.h"
#include "exec/rmem_sources.h"
#include "exec/slot_handout.h"
#include "kpx/print.h"
#include "model/gc_executor/gc_executor_manager.h"
#include "model/launch/section_payload.h"
#include "relocation/initstart_rmem.h"

namespace quenlark {

namespace {

// One payload of the executor record, whole. Model_BrokenKPX, logged, when
// its file cannot be opened or holds less than the payload.
StatusCode readExecutorPayload(const std::string& path, uint64_t offset, bool inPlace, uint32_t size,
                               const char* name, std::vector<uint8_t>& bytes) {
  bytes.clear();
  // A payload of no bytes has no file to read; what it decodes to decides.
  if (size == 0) return StatusCode::OK;
  kpx::SectionBinary section;
  section.payloadPath = path;
  section.payloadSize = size;
  section.inPlace = inPlace;
  section.payloadOffset = offset;
  SectionPayload payload;
  if (!payload.open(section)) {
    SPDLOG_ERROR("Failed to open the {} file ({}).", name, path);
    return StatusCode::Model_BrokenKPX;
  }
  // Never more is allocated than the file holds: the size is the file's word.
  if (payload.readAll(bytes) != size) {
    SPDLOG_ERROR("Failed to read the {} payload from the file ({}).", name, path);
    return StatusCode::Model_BrokenKPX;
  }
  return StatusCode::OK;
}

// The interface description as the builder's reader takes it: the decoded
// document as compact JSON, UTF-8 as it is. The model file is outside
// input, so what the reader or the serialisation refuses is a broken file,
// not an exception out of launch.
StatusCode parseAbiDocument(const nlohmann::json& document, gc_scenario::GcAbi& abi) {
  try {
    const std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    abi = gc_scenario::parseAbi(text);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    SPDLOG_ERROR("The GC executor ABI is not valid: {}", e.what());
    return StatusCode::Model_BrokenKPX;
  }
  return StatusCode::OK;
}

}  // namespace

StatusCode GCExecutorManager::initializeGCExecutorManager(LaunchPlacement& placement) {
  // A launch that comes after a failed one starts clean.
  releaseGCExecutorManager(placement);
  if (!getEnvBool("ZKRUNTIME_DEV_GLOBAL_CORE_SCHEDULING")) return StatusCode::OK;
  const kpx::GcExecutor& record = description_.kpxModel().getGcExecutor();
  if (!record.is_present) {
    SPDLOG_WARN("GlobalCore scheduling is enabled, but this KPX does not support it. Falling back to host scheduling.");
    return StatusCode::OK;
  }
  // A run starts the global cores through their command queue; a device
  // whose start does nothing would have every run wait on idle cores (or
  // find an earlier run's end and return stale outputs), so such a model
  // keeps to the host as one without executor does.
  const AcceleratorImpl* accelerator = placement.getAccelerator();
  if (accelerator == nullptr || !accelerator->capabilities().commandQueueStart) {
    SPDLOG_WARN("GlobalCore scheduling is enabled, but this device cannot start the GC executor. Falling back to "
                "host scheduling.");
    return StatusCode::OK;
  }
  // A layer's input that the host's road carries from an earlier layer to
  // a place of its own is written by no one on the executor's road.
  if (const std::optional<HostCarriedInput> input = firstHostCarriedInput(placement)) {
    SPDLOG_WARN("Input {} of bundle {} takes output {} of bundle {} through the host, at a place of its own, where "
                "the card's executor, which writes only the user's inputs, would leave it unfilled. Falling back to "
                "host scheduling.",
                input->input, input->bundle, input->output, input->producer);
    return StatusCode::OK;
  }
  // A length or a batch entry that a program does not write would be
  // whatever the last run of any road left in RMEM; the host's road writes
  // each request's values into RMEM itself.
  if (const std::optional<UnwrittenWord> word = firstUnwrittenWord(placement, takesRequestValue)) {
    SPDLOG_WARN("The start-up program of bundle {} on core 0x{:x} writes no RMEM word {} of type {}, whose value each "
                "request gives and the card's executor sets only by rewriting the program's own writes. Falling "
                "back to host scheduling.",
                word->bundle, packedCoreId(word->core), word->index, kpx::to_str(word->type));
    return StatusCode::OK;
  }

  std::vector<uint8_t> abiBytes;
  StatusCode status =
      readExecutorPayload(record.abiPath, record.abiOffset, record.inPlace, record.abiSize, "GC executor ABI", abiBytes);
  if (status != StatusCode::OK) return status;
  const nlohmann::json document = nlohmann::json::from_msgpack(abiBytes, /*strict=*/true, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    SPDLOG_ERROR("Failed to parse the GC executor ABI as msgpack.");
    return StatusCode::Model_BrokenKPX;
  }
  GCExecutorState state;
  status = parseAbiDocument(document, state.abi);
  if (status != StatusCode::OK) return status;
  status = parseGCExecutorRmemLayout(document, state);
  if (status != StatusCode::OK) return status;
  status = checkStartBlockFits(placement, state);
  if (status != StatusCode::OK) return status;
  status = placeExecutor(placement, state);
  if (status != StatusCode::OK) return status;
  // A program that does not write an offset word reads what the last run
  // of any road left in RMEM: every road keeps to slot 0 then, so that the
  // word always holds slot 0's offset, whose copy the program then names.
  if (activations_.getSlotCount() >= 2) {
    if (const std::optional<UnwrittenWord> word = firstUnwrittenWord(placement, isActivationWord)) {
      SPDLOG_WARN(
          "The start-up program of bundle {} on core 0x{:x} writes no activation offset into RMEM word {}, which "
          "the card's executor sets by rewriting the program's own writes: the model runs in activation slot 0 "
          "only.",
          word->bundle, packedCoreId(word->core), word->index);
      if (SlotHandout* handout = placement.getAccelerator()->slotHandout(&owner_); handout != nullptr)
        handout->limit(1);
    }
  }
  state_ = std::move(state);
  return StatusCode::OK;
}

std::optional<UnwrittenWord> GCExecutorManager::firstUnwrittenWord(const LaunchPlacement& placement,
                                                                   bool (*kind)(kpx::RmemType)) const {
  const std::string chip(placement.getAccelerator()->config().chipName);
  const std::vector<BundleProgram>& programs = placement.getBundlePrograms();
  for (size_t b = 0; b < programs.size() && b < tables_.operations().size(); ++b) {
    std::vector<kpx::RmemId> words;
    for (const kpx::RmemId& id : tables_.operation(b).getBundle().getRmemIds())
      if (kind(id.type)) words.push_back(id);
    if (words.empty()) continue;
    for (const BinaryChunk& chunk : programs[b].chunks) {
      std::set<uint32_t> written;
      // A program the scenario cannot rewrite fails its runs anyway.
      if (initstartRmemAddresses(chunk.data, chunk.size, chip, written) != kInitStartOk) continue;
      for (const kpx::RmemId& word : words)
        if (written.count(word.id) == 0) return UnwrittenWord{b, chunk.core, word.id, word.type};
    }
  }
  return std::nullopt;
}

std::optional<HostCarriedInput> GCExecutorManager::firstHostCarriedInput(const LaunchPlacement& placement) const {
  const std::vector<kpx::Bundle>& bundles = placement.placedBundles(description_);
  // Where the run would have the consumer read, in every slot and on every
  // core it reads on, the producer writes. The slots' offsets come from the
  // activation layout, which gives one offset to bundles whose compiled
  // places meet (the hand-over groups): comparing the addresses a run uses
  // covers fixed and relocated models alike.
  const auto readsWhereWritten = [&](int32_t producer, size_t output, int32_t consumer, size_t input) {
    const std::vector<kpx::Target>& written = bundles[static_cast<size_t>(producer)].getOutputs()[output].targets;
    const std::vector<kpx::Target>& read = bundles[static_cast<size_t>(consumer)].getInputs()[input].targets;
    for (int32_t slot = 0; slot < activations_.getSlotCount(); ++slot) {
      const std::optional<uint64_t> from = activations_.findActivationOffset(producer, slot, false);
      const std::optional<uint64_t> to = activations_.findActivationOffset(consumer, slot, true);
      if (!from || !to) return false;
      for (const kpx::Target& in : read) {
        const bool met = std::any_of(written.begin(), written.end(), [&](const kpx::Target& out) {
          return out.placementCluster() == in.placementCluster() && out.placementCore() == in.placementCore() &&
                 out.address + *from == in.address + *to;
        });
        if (!met) return false;
      }
    }
    return true;
  };
  for (const ModelDesc& variant : description_.modelDescs()) {
    // The tensors by name as the run keeps them, each with the NPU output
    // that made it; the run writes an input from the host exactly when its
    // name is one of the user's.
    const std::set<std::string> userNames(variant.getModelInputList().begin(), variant.getModelInputList().end());
    std::map<std::string, std::pair<int32_t, size_t>> producers;
    for (const OpDesc& op : variant.getOpDescs()) {
      if (op.isUnsupported) {
        // The executor refuses a variant with host layers in its run.
        producers.erase(op.layerName);
      } else if (op.bundleIndex >= 0 && static_cast<size_t>(op.bundleIndex) < bundles.size()) {
        const std::vector<kpx::Input>& inputs = bundles[static_cast<size_t>(op.bundleIndex)].getInputs();
        for (size_t i = 0; i < op.inputList.size() && i < inputs.size(); ++i) {
          if (inputs[i].ioType == kpx::IOType::InNPU || executorWritesInput(inputs[i], op.inputList[i], userNames))
            continue;
          const auto made = producers.find(op.inputList[i]);
          if (made == producers.end()) continue;
          const auto [producer, output] = made->second;
          if (!readsWhereWritten(producer, output, op.bundleIndex, i))
            return HostCarriedInput{op.bundleIndex, i, producer, output};
        }
        const size_t outputs = bundles[static_cast<size_t>(op.bundleIndex)].getOutputs().size();
        for (size_t o = 0; o < op.outputList.size() && o < outputs; ++o)
          producers.insert_or_assign(op.outputList[o], std::pair{op.bundleIndex, o});
      }
      for (const std::string& name : op.removeActList) producers.erase(name);
    }
  }
  return std::nullopt;
}

StatusCode GCExecutorManager::parseGCExecutorRmemLayout(const nlohmann::json& document,
                                                        GCExecutorState& state) const {
  if (!document.is_object() || !document.contains("rmem")) {
    SPDLOG_ERROR("The GC executor ABI has no \"rmem\" section.");
    return StatusCode::Model_BrokenKPX;
  }
  const nlohmann::json& rmem = document["rmem"];
  const std::pair<const char*, uint32_t*> keys[] = {
      {"scenario_dram_info", &state.scenarioDramInfo},
      {"imem_dram_info", &state.imemDramInfo},
      {"mode", &state.mode},
  };
  for (const auto& [key, field] : keys) {
    const nlohmann::json* value = rmem.is_object() && rmem.contains(key) ? &rmem[key] : nullptr;
    // A value beyond 32 bits would be cut to another word index.
    const bool valid = value != nullptr && (value->is_number_unsigned() ||
                                            (value->is_number_integer() && value->get<int64_t>() >= 0)) &&
                       value->get<uint64_t>() <= std::numeric_limits<uint32_t>::max();
    if (!valid) {
      SPDLOG_ERROR("The GC executor ABI has no valid \"rmem.{}\" entry.", key);
      return StatusCode::Model_BrokenKPX;
    }
    *field = static_cast<uint32_t>(value->get<uint64_t>());
  }
  // The start block's three words must lie inside a core's RMEM, or a run
  // would write them anywhere on the card.
  if (state.abi.total_words != 0 && uint64_t{state.scenarioDramInfo} + 3 > state.abi.total_words) {
    SPDLOG_ERROR("The GC executor ABI has no valid \"rmem.{}\" entry.", "scenario_dram_info");
    return StatusCode::Model_BrokenKPX;
  }
  return StatusCode::OK;
}

StatusCode GCExecutorManager::checkStartBlockFits(const LaunchPlacement& placement,
                                                  const GCExecutorState& state) const {
  // Whatever the ABI says of its RMEM, a run writes the start block into
  // each global core's RMEM as the card has it: past its end the words
  // would land in another memory of the card.
  const Platform& platform = *description_.platform();
  const std::vector<OnChipRegion> regions = onChipRegions(platform);
  for (const CoreId& gc : getGlobalCoreIds(placement)) {
    const Platform::CoreInfo* info =
        findCoreInfo(platform, static_cast<Platform::Cluster>(gc.cluster), static_cast<Platform::Core>(gc.core));
    const uint64_t words = info == nullptr ? 0 : rmemWordsOf(regions, *info);
    if (uint64_t{state.scenarioDramInfo} + 3 > words) {
      SPDLOG_ERROR("The GC executor's start block at RMEM word {} lies past the RMEM of core 0x{:x}, which holds {} "
                   "words.",
                   state.scenarioDramInfo, packedCoreId(gc), words);
      return StatusCode::Model_BrokenKPX;
    }
  }
  return StatusCode::OK;
}

StatusCode GCExecutorManager::placeExecutor(LaunchPlacement& placement, GCExecutorState& state) {
  const kpx::GcExecutor& record = description_.kpxModel().getGcExecutor();
  // An empty executor would leave the global cores running whatever their
  // IMEM held before.
  if (record.executorSize == 0) {
    SPDLOG_ERROR("The GC executor payload of the model is empty.");
    return StatusCode::Model_BrokenKPX;
  }
  std::vector<uint8_t> bytes;
  StatusCode status = readExecutorPayload(record.executorPath, record.executorOffset, record.inPlace,
                                          record.executorSize, "GC executor", bytes);
  if (status != StatusCode::OK) return status;

  MemoryPool& pool = placement.getMemoryPool();
  void* buffer = nullptr;
  status = pool.allocateHostMemory(&buffer, bytes.size());
  if (status != StatusCode::OK) {
    SPDLOG_ERROR("Failed to take a host buffer of {} bytes for the GC executor.", bytes.size());
    return status;
  }
  std::memcpy(buffer, bytes.data(), bytes.size());

  // Whatever fails or throws from here on (the driver logs its own
  // failures, and a log line may throw), the buffer and the executor's
  // memory go back before anything more is said about it.
  Driver& driver = placement.getAccelerator()->driver();
  uint64_t address = 0;
  bool placed = false;
  const auto giveBack = [&] {
    EveryStep steps;
    if (placed) steps.run([&] { static_cast<void>(driver.freeModelMemory(address)); });
    steps.run([&] { static_cast<void>(pool.freeHostMemory(buffer)); });
    steps.rethrowFirst();
  };
  bool written = false;
  try {
    status = driver.allocateModelMemory(bytes.size(), &address, 0);
    placed = status == StatusCode::OK;
    written = placed && driver.writeMemoryBuffer(address, 0, bytes.size(), buffer) == bytes.size();
  } catch (...) {
    giveBack();
    throw;
  }
  if (!placed) {
    giveBack();
    SPDLOG_ERROR("Failed to allocate {} bytes of model memory for the GC executor.", bytes.size());
    return status;
  }
  if (!written) {
    giveBack();
    SPDLOG_ERROR("Failed to write the GC executor to model memory at 0x{:x}.", address);
    return StatusCode::Driver_FailedToWriteMemoryBuffer;
  }
  state.executorHostBuffer = static_cast<uint8_t*>(buffer);
  state.executorSize = bytes.size();
  state.executorDeviceAddress = address;
  return StatusCode::OK;
}

void GCExecutorManager::releaseGCExecutorManager(LaunchPlacement& placement) {
  if (!state_) return;
  // The state goes first, so that nothing is given back twice; then every
  // piece goes, whatever the driver or a log line throws for one.
  const GCExecutorState state = std::move(*state_);
  state_.reset();
  std::vector<uint64_t> quarantined;
  {
    LockGuard lock(quarantineMutex_);
    quarantined.swap(quarantined_);
  }
  // Their results change nothing: the state is gone either way.
  EveryStep steps;
  if (AcceleratorImpl* acc = placement.getAccelerator(); acc != nullptr) {
    steps.run([&] { static_cast<void>(acc->driver().freeModelMemory(state.executorDeviceAddress)); });
    for (const uint64_t address : quarantined)
      steps.run([&] { static_cast<void>(acc->driver().freeModelMemory(address)); });
  }
  steps.run([&] { static_cast<void>(placement.getMemoryPool().freeHostMemory(state.executorHostBuffer)); });
  steps.rethrowFirst();
}

std::vector<CoreId> GCExecutorManager::getGlobalCoreIds(const LaunchPlacement& placement) const {
  std::vector<CoreId> cores;
  if (!description_.platform()) return cores;
  const Platform& platform = *description_.platform();
  const std::vector<CoreId>& targets = placement.targetCoreIds(description_);
  for (const Platform::Cluster cluster : platform.getClusters()) {
    const std::vector<Platform::Core> clusterCores = platform.getClusterInfo(cluster).getCores();
    if (std::find(clusterCores.begin(), clusterCores.end(), Platform::Core::GlobalCore) == clusterCores.end())
      continue;
    const auto ours = static_cast<Cluster>(cluster);
    const bool used =
        std::any_of(targets.begin(), targets.end(), [&](const CoreId& core) { return core.cluster == ours; });
    if (used) cores.push_back({ours, Core::GlobalCore});
  }
  return cores;
}

}  // namespace quenlark
