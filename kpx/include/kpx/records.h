#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kpx/enums.h"

// The records a bundle holds. They are plain values: copying one copies
// every list it holds, so a copy never shares state with its source, and
// two records are equal when every field is.
namespace kpx {

// One core a bundle is compiled for, or the core part of a placement.
struct CoreConfig {
  uint32_t cluster = kClusterError;
  uint32_t core = kCoreError;
  uint64_t statusRegisterAddr = 0;
  uint64_t controlRegisterAddr = 0;
  uint64_t ddrAddr = 0;
  CoreMode coreMode = CoreMode::Error;
  uint32_t sizePeInput = 0;
  uint32_t sizePeOutput = 0;
  bool flag = false;
  std::vector<uint32_t> targetCores;
  std::vector<uint32_t> targetClusters;

  bool operator==(const CoreConfig&) const = default;
};

// Where an input, output, section binary or cache lives on the device.
struct Target {
  uint32_t cluster = kClusterError;
  uint32_t core = kCoreError;
  uint64_t address = 0;
  bool absolute = false;
  int32_t auxiliaryMode = 15;
  std::vector<uint32_t> auxiliaryList;
  CoreConfig coreConfig;
  uint32_t section = static_cast<uint32_t>(SectionIdentifier::Error);

  // The placement's core: its own pair unless that pair is unset, then the
  // embedded core designation's. Readers of later formats only fill the
  // embedded one, so every user of a placement must go through these.
  bool hasOwnCore() const { return !(cluster == kClusterError && core == kCoreError); }
  uint32_t placementCluster() const { return hasOwnCore() ? cluster : coreConfig.cluster; }
  uint32_t placementCore() const { return hasOwnCore() ? core : coreConfig.core; }
  uint32_t placementId() const { return placementCluster() | placementCore(); }

  bool operator==(const Target&) const = default;
};

struct RepositionReference {
  std::vector<int32_t> src;
  std::vector<int32_t> num;
  std::vector<int32_t> dst;

  bool operator==(const RepositionReference&) const = default;
};

using Shape3 = std::array<uint32_t, 3>;

// One model input of a bundle.
struct Input {
  std::vector<Target> targets;
  Shape3 originalShape{0, 0, 0};
  Shape3 shape{0, 0, 0};
  Shape3 reshapedShape{0, 0, 0};
  // Carried and copied with the record; nothing reads or writes them yet.
  std::array<int32_t, 2> reservedWords{0, 0};
  bool channelWiseScale = false;
  std::array<bool, 2> reservedFlags{false, false};
  std::vector<float> scales;
  RepositionType repositionType = RepositionType::Error;
  std::vector<RepositionReference> references;
  uint64_t auxiliaryWord = 0;
  Shape3 axisSeqLens{0, 0, 0};
  uint32_t maxCache = 0;
  IOType ioType = IOType::Error;
  std::vector<DataType> userDataTypes;
  DataType npuDataType = DataType::Error;
  bool asymmetric = false;
  std::vector<int8_t> zeroPoints;
  std::array<int32_t, 3> seqLenIndex{-1, -1, -1};
  uint32_t maxBatchDataSize = 0;
  std::string name;

  bool operator==(const Input&) const = default;
};

// One model output of a bundle: an input without the input-only fields.
struct Output {
  std::vector<Target> targets;
  Shape3 originalShape{0, 0, 0};
  Shape3 shape{0, 0, 0};
  Shape3 reshapedShape{0, 0, 0};
  bool channelWiseScale = false;
  std::vector<float> scales;
  RepositionType repositionType = RepositionType::Error;
  std::vector<RepositionReference> references;
  uint64_t auxiliaryWord = 0;
  Shape3 axisSeqLens{0, 0, 0};
  IOType ioType = IOType::Error;
  std::vector<DataType> userDataTypes;
  DataType npuDataType = DataType::Error;
  bool asymmetric = false;
  std::vector<int8_t> zeroPoints;
  std::array<int32_t, 3> seqLenIndex{-1, -1, -1};
  uint32_t maxBatchDataSize = 0;
  std::string name;

  bool operator==(const Output&) const = default;
};

// One code or data image of a bundle. Its bytes are never required in
// memory: they are found through payloadPath (and payloadOffset when in
// place).
struct SectionBinary {
  std::vector<Target> targets;
  std::string payloadPath;
  uint64_t payloadSize = 0;
  bool noPayload = false;
  bool secondFlag = false;
  SectionIdentifier sectionIdentifier = SectionIdentifier::Error;
  uint8_t attributeByte = 255;
  bool inPlace = false;
  uint64_t payloadOffset = 0;

  bool operator==(const SectionBinary&) const = default;
};

struct SequenceLengthAxis {
  SequenceLengthAxisType type = SequenceLengthAxisType::Error;
  Axis axis = Axis::Error;
  float multiplier = 1.0f;
  float bias = 0.0f;

  bool operator==(const SequenceLengthAxis&) const = default;
};

struct SequenceLength {
  SequenceLengthType type = SequenceLengthType::Error;
  bool cache = false;
  uint32_t maxSeqLen = 0;
  uint32_t maxCache = 0;
  uint32_t maxCacheWindow = 0;
  uint32_t maxCacheBatchSize = 0;
  std::map<uint32_t, std::vector<SequenceLengthAxis>> inputAxes;
  std::map<uint32_t, std::vector<SequenceLengthAxis>> outputAxes;
  std::vector<uint32_t> rmemsSeqLen;
  std::vector<uint32_t> rmemsCache;
  std::string name;

  bool operator==(const SequenceLength&) const = default;
};

struct RmemId {
  RmemType type = RmemType::Error;
  uint32_t id = 0;
  float multiplier = 1.0f;
  float bias = 0.0f;

  bool operator==(const RmemId&) const = default;
};

struct CacheBatch {
  uint32_t index = 0;
  std::vector<Target> targets;

  bool operator==(const CacheBatch&) const = default;
};

struct CacheDesignation {
  std::vector<Target> targets;
  uint64_t size = 0;
  CacheType type = CacheType::Error;
  std::string name;
  std::vector<CacheBatch> batches;

  bool operator==(const CacheDesignation&) const = default;
};

struct RelocationBlock {
  uint64_t start = 0;
  uint64_t size = 0;
  uint8_t type = 31;

  bool operator==(const RelocationBlock&) const = default;
};

struct RelocAddrSets {
  std::set<uint32_t> first;
  std::set<uint32_t> second;
  std::set<uint32_t> third;

  bool operator==(const RelocAddrSets&) const = default;
};

// Kept as read and written back unchanged; model relocation is the only
// party that gives these fields a meaning.
struct RelocationInfo {
  std::map<uint64_t, RelocationBlock> blocks;
  std::map<uint64_t, RelocAddrSets> relocAddrs;
  std::vector<uint64_t> values;
  uint32_t lowNibble = 15;
  uint8_t highNibble = 15;

  bool operator==(const RelocationInfo&) const = default;
};

}  // namespace kpx
