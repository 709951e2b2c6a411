/*
 * Holds the records of one compiled program: a scenario value and nine lists, each handed out by
 * reference for reading or editing and replaceable through a setter. Nothing here checks the lists
 * against one another, so whoever fills a bundle has to keep them consistent. The two typed
 * metadata getters search the metadata list on each call, so they follow later edits to it.
 */
#pragma once

#include <vector>

#include "kpx/enums.h"
#include "kpx/metadatum.h"
#include "kpx/records.h"
#include "kpx/structured_meta.h"

namespace kpx {

// One NPU program of a model with everything it is compiled for.
class Bundle {
 public:
  InferenceScenario getInferenceScenario() const { return inferenceScenario; }
  // The non-const form gives the bundle's own list, so edits through it change the bundle; the
  // reference is valid only as long as the bundle lives.
  std::vector<CoreConfig>& getCores() { return cores; }
  const std::vector<CoreConfig>& getCores() const { return cores; }
  std::vector<Input>& getInputs() { return inputs; }
  const std::vector<Input>& getInputs() const { return inputs; }
  std::vector<Output>& getOutputs() { return outputs; }
  const std::vector<Output>& getOutputs() const { return outputs; }
  std::vector<SequenceLength>& getSequenceLengths() { return sequenceLengths; }
  const std::vector<SequenceLength>& getSequenceLengths() const { return sequenceLengths; }
  std::vector<SectionBinary>& getSectionBinaries() { return sectionBinaries; }
  const std::vector<SectionBinary>& getSectionBinaries() const { return sectionBinaries; }
  std::vector<Metadatum>& getMetadata() { return metadata; }
  const std::vector<Metadatum>& getMetadata() const { return metadata; }
  std::vector<RmemId>& getRmemIds() { return rmemIds; }
  const std::vector<RmemId>& getRmemIds() const { return rmemIds; }
  std::vector<CacheDesignation>& getCacheDesignations() { return cacheDesignations; }
  const std::vector<CacheDesignation>& getCacheDesignations() const { return cacheDesignations; }
  std::vector<RelocationInfo>& getRelocationInfo() { return relocationInfo; }
  const std::vector<RelocationInfo>& getRelocationInfo() const { return relocationInfo; }

  // Each list setter moves the given list in; pass a copy to keep yours.
  void setInferenceScenario(InferenceScenario value) { inferenceScenario = value; }
  // Replacing a list invalidates pointers and iterators to its former elements, while a reference
  // to the list itself, as getCores returns, stays valid and sees the new contents.
  void setCores(std::vector<CoreConfig> list) { cores = std::move(list); }
  void setInputs(std::vector<Input> list) { inputs = std::move(list); }
  void setOutputs(std::vector<Output> list) { outputs = std::move(list); }
  void setSequenceLengths(std::vector<SequenceLength> list) { sequenceLengths = std::move(list); }
  void setSectionBinaries(std::vector<SectionBinary> list) { sectionBinaries = std::move(list); }
  void setMetadata(std::vector<Metadatum> list) { metadata = std::move(list); }
  void setRmemIds(std::vector<RmemId> list) { rmemIds = std::move(list); }
  void setCacheDesignations(std::vector<CacheDesignation> list) { cacheDesignations = std::move(list); }
  void setRelocationInfo(std::vector<RelocationInfo> list) { relocationInfo = std::move(list); }

  // The typed record of the first metadata entry flagged for it, or one
  // with default values.
  MetaLLM getMetaLLM() const { return findMetaLLM(metadata); }
  // The record is returned by value, so assigning to it leaves the metadata list alone.
  MetaMemory getMetaMemory() const { return findMetaMemory(metadata); }

 private:
  // Error stands until a scenario is set; a fresh bundle also starts with its lists empty.
  InferenceScenario inferenceScenario = InferenceScenario::Error;
  std::vector<CoreConfig> cores;
  std::vector<Input> inputs;
  std::vector<Output> outputs;
  std::vector<SequenceLength> sequenceLengths;
  std::vector<SectionBinary> sectionBinaries;
  std::vector<Metadatum> metadata;
  std::vector<RmemId> rmemIds;
  std::vector<CacheDesignation> cacheDesignations;
  std::vector<RelocationInfo> relocationInfo;
};

}  // namespace kpx
