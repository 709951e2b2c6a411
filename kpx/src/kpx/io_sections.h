#pragma once

// The input and output sections "@IPT" and "@OPT" as every version from 3
// on frames them: tag, record count, records, closing marker. Only the
// records differ between versions; the caller reads or writes those.

#include <cstdint>
#include <type_traits>
#include <vector>

#include "kpx/bundle.h"
#include "kpx/loader.h"
#include "kpx/record_io.h"
#include "kpx/saver.h"
#include "model_frame.h"

namespace kpx {

// readRecord(record, index, recordName) reads one record, its closing
// marker included, reporting a broken marker under recordName.
template <typename R, typename ReadRecord>
bool loadIoSection(Bundle& bundle, Loader& loader, uint64_t minRecordBytes, ReadRecord readRecord) {
  constexpr bool kInput = std::is_same_v<R, Input>;
  std::vector<R> records;
  const auto readOne = [&readRecord](R& record, uint32_t i) {
    return readRecord(record, i, kInput ? "Input" : "Output");
  };
  if (!loadSectionEntries(loader, kInput ? kTagInputs : kTagOutputs, kInput ? "Body Input" : "Body Output",
                          minRecordBytes, records, readOne)) {
    return false;
  }
  if constexpr (kInput) {
    bundle.setInputs(std::move(records));
  } else {
    bundle.setOutputs(std::move(records));
  }
  return readBoundary(loader, kInput ? "Inputs" : "Outputs");
}

// Both sections, inputs first. readRecord(record, recordName) is called with
// an Input and with an Output; implied, when given, collects the sequence
// lengths that files without a sequence-length record imply.
template <typename ReadRecord>
bool loadIoSectionPair(Bundle& bundle, Loader& loader, uint64_t minInputBytes, uint64_t minOutputBytes,
                       ImpliedSequenceLengths* implied, ReadRecord readRecord) {
  return loadIoSection<Input>(bundle, loader, minInputBytes,
                              [&](Input& input, uint32_t i, const char* name) {
                                if (!readRecord(input, name)) return false;
                                if (implied != nullptr) implied->addInput(i, input);
                                return true;
                              }) &&
         loadIoSection<Output>(bundle, loader, minOutputBytes, [&](Output& output, uint32_t o, const char* name) {
           if (!readRecord(output, name)) return false;
           if (implied != nullptr) implied->addOutput(o, output, bundle.getInputs());
           return true;
         });
}

// writeRecord(record) writes one record, its closing marker included.
template <typename R, typename WriteRecord>
bool attachIoSection(const std::vector<R>& list, Saver& saver, WriteRecord writeRecord) {
  saver.writeWord(std::is_same_v<R, Input> ? kTagInputs : kTagOutputs);
  saver.writeWord(static_cast<uint32_t>(list.size()));
  for (const R& record : list) {
    if (!writeRecord(record)) return false;
  }
  saver.writeWord(kBoundary);
  return true;
}

// Whether records of this reposition type carry reference data.
bool carriesReferences(RepositionType type);

// The reader takes exactly expectedScaleCount values (scales, and zero
// points when present); any other number would shift every field after
// them. what names the values in the message.
bool checkScaleCount(size_t found, bool channelWise, uint32_t channels, const char* what);

// The reference count and the references; false (logged) at the first whose
// three lists differ in length.
bool attachReferences(const std::vector<RepositionReference>& references, Saver& saver);

}  // namespace kpx
