#pragma once

// Lowering: the high-level ops one global core must carry out, turned into
// the executor's scenario ops and the payload slots that the linked scenario
// carries behind its command words.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quenlark::gc_scenario {

struct HLOp {
  enum class Kind : uint32_t {
    RunLocal = 0,        // a local-core RMEM block, run in batches of equal sizes
    RunLocalOnCore = 1,  // an instruction image on one local core
    Sync = 2,
    RunGlobal = 3,   // an instruction image on the global core
    ClusterRun = 4,  // an instruction image on the whole cluster (two executors only)
    CopyData = 5,    // device memory to device memory
  };

  Kind kind = Kind::RunLocal;  // any other value is skipped
  std::vector<uint8_t> payload;
  uint32_t core = 0;                         // RunLocalOnCore: local core 0 to 3, passed on unchanged
  uint64_t src = 0;                          // CopyData
  uint64_t dst = 0;                          // CopyData
  uint32_t size = 0;                         // CopyData bytes; 0 drops the op
  uint32_t imem_dma_size = 0;                // RunLocal: instruction bytes the local cores load
  std::array<uint64_t, 4> core_imem_addr{};  // RunLocal: image address per local core
};

// The executor's op codes; the names opName gives are the keys of the
// interface description's op layouts.
enum class Op : uint8_t {
  SetImemDmaSize = 0,
  SetBatchCount = 1,
  RunLocal = 2,
  RunLocalOnCore = 3,
  WaitLocal = 4,
  SyncCluster = 5,
  RunGlobal = 6,
  RunCluster = 7,
  Nop = 8,
  Halt = 9,
  CopyData = 10,
};
inline constexpr uint8_t kLastOpCode = 10;

// "SET_IMEM_DMA_SIZE" ... "COPY_DATA"; "?" for a code above 10.
const char* opName(Op op);

// A parameter is named by its text; lowering points name at one of its
// static strings.
struct ScenarioParam {
  const char* name = nullptr;
  uint32_t value = 0;
};

struct ScenarioOp {
  Op op = Op::SetImemDmaSize;
  std::array<ScenarioParam, 4> params{};
  uint32_t param_count = 0;  // entries of params in use
};

// What a RunLocal slot's start-info block is filled from.
struct SlotStartInfo {
  uint32_t imem_dma_size = 0;
  std::array<uint64_t, 4> core_imem_addr{};
};

struct PayloadSlot {
  std::span<const uint8_t> payload;         // the HLOp's bytes: the op list must outlive the result
  uint32_t slot_bytes = 0;                  // a multiple of 64
  std::optional<SlotStartInfo> start_info;  // RunLocal slots only
};

// Where the local-core start-info block's entries sit, in words. Lowering
// reads words and total_words only.
struct StartInfoLayout {
  uint32_t words = 0;  // 0: the interface has no start-info block
  uint32_t imem_dma_size_offset = 0;
  std::array<uint32_t, 4> core_imem_addr_offset{};
  uint32_t total_words = 0;  // a local core's RMEM in words; 0 = no limit
};

struct LoweredScenario {
  std::vector<ScenarioOp> scenario_ops;  // execution order
  std::vector<PayloadSlot> slots;        // slot-region order
  uint32_t slot_region_bytes = 0;
};

// Largest instruction image a run may announce with SET_IMEM_DMA_SIZE.
inline constexpr uint32_t kMaxImemDmaSize = 65472;

// The first parameter of op named name, or nullptr.
const ScenarioParam* findParam(const ScenarioOp& op, std::string_view name);
ScenarioParam* findParam(ScenarioOp& op, std::string_view name);

// Lowers one executor's op list. dual: the scenario runs beside a second
// one (syncs become SYNC_CLUSTER, ClusterRun is allowed). Slot offsets count
// from slotRegionStart. Throws LinkError.
LoweredScenario lowerScenario(const std::vector<HLOp>& ops, bool dual, uint32_t slotRegionStart, uint32_t addrShift,
                              const StartInfoLayout& layout, bool trailingSync);

}  // namespace quenlark::gc_scenario
