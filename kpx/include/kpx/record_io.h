#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kpx/bundle.h"
#include "kpx/loader.h"
#include "kpx/metadatum.h"
#include "kpx/records.h"
#include "kpx/saver.h"

// The record readers and writers of format versions 3 to 6. Every reader
// reports a malformed record as false after logging why; every writer
// refuses, with a logged reason, a value that its field cannot hold.
namespace kpx {

class Model;

constexpr bool isVersion4(uint32_t version) { return version == kVersion4; }
constexpr bool isVersion5(uint32_t version) { return version == kVersion5; }

// Whole files.
bool loadV3(const std::string& path, Model& model, bool inPlace);
bool saveV3(const std::string& path, const Model& model, uint32_t formatVersion);
bool loadV4(const std::string& path, Model& model, bool inPlace);
bool saveV4(const std::string& path, const Model& model, uint32_t formatVersion);
bool loadV5(const std::string& path, Model& model, bool inPlace);
bool saveV5(const std::string& path, const Model& model, uint32_t formatVersion);

// Metadata records, the same in every version from 3 on.
bool loadKPXMetaData(Model& model, Loader& loader, const std::string& path, bool inPlace);
bool loadBodyMetaData(Bundle& bundle, Loader& loader, uint32_t bundleIndex, Model& model, const std::string& path,
                      bool inPlace);
bool attach_metadata(const std::vector<Metadatum>& list, Saver& saver);
bool attach_model_metadata(const std::vector<Metadatum>& list, Saver& saver);
bool attach_body_metadata(const Bundle& bundle, Saver& saver);

// Bit fields of the core flags words.
void coreBitsToCores(uint32_t bits, std::vector<uint32_t>& cores);
void clusterBitsToClusters(uint32_t bits, std::vector<uint32_t>& clusters);
void dataTypesFromBits(uint32_t bits, std::vector<DataType>& types);

// The sequence lengths that files without a sequence-length record imply,
// built while the inputs and outputs are read.
class ImpliedSequenceLengths {
 public:
  void addInput(uint32_t index, Input& input);
  void addOutput(uint32_t index, Output& output, const std::vector<Input>& inputs);
  std::vector<SequenceLength>& entries() { return entries_; }

 private:
  std::vector<SequenceLength> entries_;
};

namespace v3 {

// The core flags word of a version 3 core or target entry; empty (logged)
// when a processing-element size does not fit its four-bit field.
std::optional<uint32_t> coreFlagsWord(const CoreConfig& core);
void readTargets(std::vector<Target>& list, Loader& loader);
bool attach_cores(const Bundle& bundle, Saver& saver);
bool attach_input(const Bundle& bundle, Saver& saver);
bool attach_output(const Bundle& bundle, Saver& saver);
bool attach_binary(const Bundle& bundle, Saver& saver);

}  // namespace v3

// Targets, cores and section binaries of versions 4 to 7.
std::optional<uint32_t> coreFlagsWord(const CoreConfig& core);
void loadTarget(Target& target, Loader& loader);
void loadTargets(std::vector<Target>& list, Loader& loader);
// Writes a target list; ownCoreFirst packs the target's own core unless it
// is unset (inputs and outputs), otherwise the embedded one is packed.
bool attachTargets(const std::vector<Target>& list, Saver& saver, bool ownCoreFirst);
bool loadCores(Bundle& bundle, Loader& loader);
bool attach_cores(const Bundle& bundle, Saver& saver);
bool loadSectionBiaries(Bundle& bundle, Loader& loader, uint32_t bundleIndex, const std::string& path, Model& model,
                        bool inPlace);
bool attach_binary(const Bundle& bundle, Saver& saver);

// The parts that input and output records of versions 4 and later share:
// the head (name, targets, 64-bit word, type words) and the tail (scales,
// zero points, reposition references, marker). The writers check the
// record first, so that nothing is written of one the reader could not
// take back.
void readIoHead(Input& record, Loader& loader);
void readIoHead(Output& record, Loader& loader);
bool readIoTail(Input& record, Loader& loader, const char* name);
bool readIoTail(Output& record, Loader& loader, const char* name);
bool checkIoRecord(const Input& record);
bool checkIoRecord(const Output& record);
bool writeIoHead(const Input& record, Saver& saver);
bool writeIoHead(const Output& record, Saver& saver);
bool writeIoTail(const Input& record, Saver& saver);
bool writeIoTail(const Output& record, Saver& saver);

namespace v4 {

bool loadCacheDesignation(Bundle& bundle, Loader& loader);
bool attach_input(const Bundle& bundle, Saver& saver);
bool attach_output(const Bundle& bundle, Saver& saver);
bool attach_rmem_ids(const Bundle& bundle, Saver& saver);
bool attach_cache_designations(const Bundle& bundle, Saver& saver);

}  // namespace v4

// The two halves of a sequence-length entry (axis maps, RMEM lists) and the
// RMEM ids with multiplier and bias, as version 5 and later store them.
bool loadSequenceLengthInOut(SequenceLength& entry, Loader& loader);
bool loadSequenceLengthRmems(SequenceLength& entry, Loader& loader);
void attachSequenceLengthInOut(const SequenceLength& entry, Saver& saver);
void attachSequenceLengthRmems(const SequenceLength& entry, Saver& saver);
bool loadRmemIds(Bundle& bundle, Loader& loader);
bool attach_rmem_ids(const Bundle& bundle, Saver& saver);

// The input and output sections and the sequence lengths of versions 5
// and 6, which differ only by one word (the batch sizes) in each record.
bool loadIoSections(Bundle& bundle, Loader& loader, bool withBatchSize);
bool attachInputs(const Bundle& bundle, Saver& saver, bool withBatchSize);
bool attachOutputs(const Bundle& bundle, Saver& saver, bool withBatchSize);
bool attachSequenceLengths(const Bundle& bundle, Saver& saver, bool withBatchSize);

namespace v5 {

bool attach_input(const Bundle& bundle, Saver& saver);
bool attach_output(const Bundle& bundle, Saver& saver);
bool attach_sequence_lengths(const Bundle& bundle, Saver& saver);

}  // namespace v5

constexpr bool isVersion6(uint32_t version) { return version == kVersion6; }
bool loadV6(const std::string& path, Model& model, bool inPlace);
bool saveV6(const std::string& path, const Model& model, uint32_t formatVersion);
// "@SQL" and "@CAD" as versions 6 and 7 store them.
bool loadSequenceLength(Bundle& bundle, Loader& loader);
// The sections of a version 6 bundle, which version 7 bundles begin with;
// the closing marker is left to the caller.
bool loadV6BundleSections(Bundle& bundle, Loader& loader, uint32_t index, const std::string& path, Model& model,
                          bool inPlace);

namespace v6 {

bool loadCacheDesignation(Bundle& bundle, Loader& loader);
bool attach_input(const Bundle& bundle, Saver& saver);
bool attach_output(const Bundle& bundle, Saver& saver);
bool attach_sequence_lengths(const Bundle& bundle, Saver& saver);
bool attach_cache_designations(const Bundle& bundle, Saver& saver);

}  // namespace v6

// Version 7 (0x70000) and 7.1 (0x70001): repository commit hashes after the
// header, the global-core executor "@GCX" after the model metadata (7.1
// only) and relocation records "@RLC" at the end of every bundle.
constexpr bool isVersion7(uint32_t version) { return version == kVersion7_0 || version == kVersion7_1; }
bool loadV7(const std::string& path, Model& model, bool inPlace);
bool saveV7(const std::string& path, const Model& model, uint32_t formatVersion);
bool loadRepoCommitHashes(Model& model, Loader& loader);
void attachRepoCommitHashes(const Model& model, Saver& saver);
bool loadGcExecutor(Model& model, Loader& loader, const std::string& path, bool inPlace);
bool attach_gc_executor(const GcExecutor& executor, Saver& saver);
bool loadRelocationInfo(Bundle& bundle, Loader& loader);
bool attach_relocation_info(const Bundle& bundle, Saver& saver);

// Shared by the writers: the bytes of a payload reference, checked before
// anything of its record is written. resolvedSize gets the number of bytes
// to write (the whole file for a zero size on a reference not in place).
bool payloadAvailable(const std::string& path, bool inPlace, uint64_t offset, uint64_t size,
                      uint64_t& resolvedSize);

// The number of scales (and zero points) a reader takes for a record with
// this channel flag and channel count.
constexpr uint64_t expectedScaleCount(bool channelWise, uint32_t channels) {
  return channelWise ? channels : (channels > 0 ? 1 : 0);
}

}  // namespace kpx
