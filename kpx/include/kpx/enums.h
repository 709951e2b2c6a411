#pragma once

#include <cstdint>

// The enumerations of the model records. Their numeric values are stored in
// model files, so they must never be renumbered.
namespace kpx {

// 32-bit word meaning "not set" in headers and in the two 32-bit enums below.
inline constexpr uint32_t kUnset = 0x7fffffff;

// Cluster and core values as model records hold them (unsigned 32-bit
// fields). The unset pair names no core; the placement rule then falls back
// to the embedded core designation.
inline constexpr uint32_t kCluster0 = 0x10000;
inline constexpr uint32_t kCluster1 = 0x20000;
inline constexpr uint32_t kClusterError = 0x7fff0000;
inline constexpr uint32_t kCore0 = 1;
inline constexpr uint32_t kCore1 = 2;
inline constexpr uint32_t kCore2 = 3;
inline constexpr uint32_t kCore3 = 4;
inline constexpr uint32_t kGlobalCore = 0xfffe;
inline constexpr uint32_t kCoreError = 0xffff;

enum class CoreMode : uint32_t { Single = 0, Multi = 1, Global = 2, Global4 = 3, Global8 = 4, Error = 15 };

enum class DataType : uint8_t { Float32 = 0, Float16 = 1, Int8 = 2, Uint8 = 3, BInt16 = 4, Error = 15 };

enum class SectionIdentifier : uint32_t {
  IMEM = 0,
  CLMEM = 1,
  DLMEM = 2,
  SRAM = 3,
  IMEM_INIT = 4,
  IMEM_INITSTART = 5,
  IMEM_CACHE = 6,
  IMEM_CACHE_REARRANGE = 7,
  DDR = 15,
  DDR_IMEM = 16,
  DDR_CLMEM = 17,
  DDR_DLMEM = 18,
  DDR_weight = 19,
  DDR_L2SRAM = 20,
  DDR_Etc = 30,
  Error = 31,
};

// The section kinds that live in device memory (DDR) rather than in a core's
// on-chip memories.
constexpr bool isDeviceMemorySection(SectionIdentifier id) {
  using S = SectionIdentifier;
  return id == S::DDR || id == S::DDR_IMEM || id == S::DDR_CLMEM || id == S::DDR_DLMEM || id == S::DDR_weight ||
         id == S::DDR_L2SRAM || id == S::DDR_Etc;
}

// The section kinds a launch writes to the card, where they stay for every
// run: IMEM CACHE and every device-memory kind, and any kind above them no
// writer names. The on-chip programs up to IMEM INITSTART go with each run,
// and IMEM CACHE REARRANGE is not the launch's to write.
constexpr bool isUploadedSection(SectionIdentifier id) {
  return static_cast<uint32_t>(id) > static_cast<uint32_t>(SectionIdentifier::IMEM_INITSTART) &&
         id != SectionIdentifier::IMEM_CACHE_REARRANGE;
}

enum class RepositionType : uint8_t {
  Default = 0,
  Efficient = 1,
  EfficientInterleave = 2,
  EfficientRuntimeInterleave = 3,
  RuntimeSequential = 4,
  NPUReposition = 5,
  RuntimeSequentialPadding = 6,
  Error = 15,
};

enum class HardwareVersion : uint32_t {
  K302M = 0,
  TarsaRA = 1,
  BellmirRA = 2,
  TarsaRB = 3,
  BellmirRB = 4,
  BellmirRC = 5,
  TarsaRC = 6,
  BellmirRBUsb = 7,
  Dummy = 0x7ffffffe,
  Error = 0x7fffffff,
};

enum class IOType : int8_t {
  Normal = 0,
  Cell = 1,
  Hidden = 2,
  TotalHidden = 3,
  SequentialNormal = 4,
  InNPU = 5,
  Error = -1,
};

enum class InferenceScenario : uint32_t {
  Normal = 0,
  RNN = 1,
  LSTM = 2,
  LLM = 3,
  CollectiveNormal = 4,
  BackwardRNN = 5,
  BackwardLSTM = 6,
  Error = 0x7fffffff,
};

enum class CacheType : uint8_t { Default = 0, Batch = 1, FixedTailCache = 2, Error = 15 };

enum class RmemType : int8_t {
  DramBaseOffset = 0,
  SequenceLength = 1,
  CacheSize = 2,
  CacheTailStart = 3,
  CacheTailSize = 4,
  CacheTailMask = 5,
  CacheMoveSrc = 6,
  CacheMoveDst = 7,
  CacheMoveSize = 8,
  CacheClearStart = 9,
  CacheClearSize = 10,
  CacheWindowSize = 11,
  SkipLastLayers = 12,
  DramActivationOffset = 13,
  FramebufferCommandQueueFlag = 14,
  BatchId = 15,
  InputActivationOffset = 16,
  OutputActivationOffset = 17,
  BatchLen = 18,
  BatchSeqLen = 19,
  BatchInputOffset = 20,
  BatchOutputOffset = 21,
  Error = -1,
};

enum class Axis : uint8_t { Height = 0, Width = 1, Channel = 2, Error = 15 };

enum class SequenceLengthAxisType : uint8_t { SequenceLength = 0, Cache = 1, WindowCache = 2, Batch = 3, Error = 255 };

enum class SequenceLengthType : uint8_t { Default = 0, Constant = 1, PatchSize = 2, Batch = 3, Error = 255 };

}  // namespace kpx
