#pragma once

// What a model's task scheduler and its NPU watchdogs read of the model they
// run: the model core fills one of these per model and keeps it, at a fixed
// address, from the model's launch to its dispose. Both keep a pointer to
// it; the descriptions (core modes, operation descriptors, target cores,
// activation slots, the flags below) must be in place when the scheduler is
// created, the programs before the first Task runs.

#include <cstdint>
#include <span>
#include <vector>

#include "base/thread_annotations.h"
#include "graph/activation_layout.h"
#include "kpx/bundle.h"
#include "quenlark/type.h"

namespace quenlark {

class AcceleratedModel;
class MemoryPool;
class NPUOpDesc;
struct PinnedImageCache;

// One binary written to one core: host bytes, their length, the core it
// belongs to and its device address.
struct BinaryChunk {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  CoreId core{Cluster::Error, Core::Error};
  uint64_t address = 0;
};

// The regular program of one bundle.
struct BundleProgram {
  // The section images (IMEM, CLMEM, DLMEM, SRAM), written on a reload.
  static constexpr uint8_t kSectionImages = 1;
  // An IMEM INIT program, which a run of its own loads into instruction memory.
  static constexpr uint8_t kImemInit = 2;
  // An IMEM INITSTART program, written on a reload.
  static constexpr uint8_t kImemInitStart = 3;

  uint8_t kind = kSectionImages;
  // As the launch made them; nothing changes them until dispose. A
  // watchdog that rewrites a program's RMEM writes keeps copies of its own.
  std::vector<BinaryChunk> chunks;
  // The INITSTART program writes RMEM words of the bundle itself as it
  // starts, over what RMEM holds, with the values the launch or the
  // compiler put in: a run's values for those words go into the program.
  bool initStartCarriesRmem = false;
};

// One program the model core runs in place of a bundle's regular one (a KV
// cache rearrangement, say).
struct SupplementaryProgram {
  std::vector<BinaryChunk> chunks;
  // The RMEM types the run's arguments are for, in the order of the Task's
  // rmemArgs.
  std::vector<uint8_t> rmemTypes;
};

// A bundle's supplementary programs. Nothing is kept to write back after
// one: it marks the watchdog's cores for a reload, and the bundle's next
// run loads its BundleProgram.
struct SupplementaryPrograms {
  std::vector<SupplementaryProgram> programs;
};

struct WatchdogModelView {
  // The model as the accelerator records its device memory: every transfer
  // of a request must lie in what the accelerator holds for it. Null only
  // for views made without a model, which nothing checks.
  const AcceleratedModel* owner = nullptr;
  // One descriptor per bundle, in bundle order, with its index tables.
  std::span<const NPUOpDesc> opDescs;
  // The bundles where the launch placed them (relocated ones for a relocated
  // model), in the same order: they give the device addresses of the
  // inputs, outputs and sections. The descriptors' own bundles are the
  // model file's and give everything else.
  std::span<const kpx::Bundle> bundles;
  // The InternalCoreMode of each bundle's resolved configuration.
  std::vector<uint8_t> bundleCoreModes;
  // The model's target cores, in order.
  std::vector<CoreId> targetCores;
  // The scheduler takes and returns its slots; watchdogs read the offsets.
  ActivationLayout* activationLayout = nullptr;
  // The roads of the model's requests (RoadStep::road indexes them), as the
  // layout was given them: the scheduler keeps a request's core and slot
  // along its road.
  std::span<const RequestRoad> roads;
  // The model's sections were relocated when it was placed.
  bool relocatable = false;
  // Some variant of the model takes batched LLM requests.
  bool supportBatchLLM = false;
  // The activation-slot count of the model's configuration; 0 means that
  // the request buffers are not placed in device memory, so only pinned
  // memory and NPU-resident data can run.
  int32_t configuredActivationSlots = 1;
  // Written into DramBaseOffset RMEM words.
  uint32_t dramBaseOffset = 0;

  // Per bundle, in bundle order; filled at launch.
  std::vector<BundleProgram> programs;
  std::vector<SupplementaryPrograms> supplementaryPrograms;

  // Pinned-memory inference: the relocation data and its images, guarded by
  // `mutex`, and the pool the images' host buffers come from. Null when the
  // model runs no pinned-memory requests.
  PinnedImageCache* pinnedImages = nullptr;
  Mutex* mutex = nullptr;
  MemoryPool* memoryPool = nullptr;
};

}  // namespace quenlark
