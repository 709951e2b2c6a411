// Texts of the kpx enums, for the model dump. The texts are what people
// compare dumps by, so they stay as they are, spelling included.
#include <type_traits>

#include "kpx/print.h"
#include "qcommon/unreachable.h"

namespace kpx {
namespace {

// The stored value as an unsigned number of the enum's width, so that a
// negative one logs as its two's complement.
template <typename Enum>
unsigned long long rawOf(Enum value) {
  using Underlying = std::underlying_type_t<Enum>;
  // The step through the unsigned type of the same width matters: a 32-bit -1 becomes 4294967295,
  // whereas widening it directly to unsigned long long would fill all 64 bits.
  return static_cast<std::make_unsigned_t<Underlying>>(static_cast<Underlying>(value));
}

}  // namespace

// The switch has no default label here or in the overloads below, so a compiler that checks
// switches over enums can warn when a new enumerator lacks a text. The dump calls this with
// numbers cast back to CoreMode, so values outside the list can arrive.
std::string to_str(CoreMode value) {
  switch (value) {
    case CoreMode::Single: return "Single";
    case CoreMode::Multi: return "Multi";
    case CoreMode::Global: return "Global";
    case CoreMode::Global4: return "Global4";
    case CoreMode::Global8: return "Global8";
    case CoreMode::Error: return "Error";
  }
  // Reached only by a value that matches no enumerator, for instance a number cast to the enum.
  // Error is an enumerator with its own text and does not come here.
  QCOMMON_LOG_UNHANDLED_ENUM("CoreMode", rawOf(value));
  // The same text serves all overloads, so a dump row does not show which number was met; the log
  // line above carries the enum name and the value. The return also keeps control from running off
  // the end of a non-void function.
  return qcommon::kUnreachableText;
}

// Used for the single NPU type of a section and, joined with commas, for its list of user types,
// so a text containing a comma would make that list ambiguous.
std::string to_str(DataType value) {
  switch (value) {
    case DataType::Float32: return "Float32";
    case DataType::Float16: return "Float16";
    case DataType::Int8: return "Int8";
    case DataType::Uint8: return "Uint8";
    case DataType::BInt16: return "BInt16";
    case DataType::Error: return "Error";
  }
  QCOMMON_LOG_UNHANDLED_ENUM("DataType", rawOf(value));
  return qcommon::kUnreachableText;
}

// The texts are not simply the enumerator names: underscores become spaces, as in "IMEM INIT", and
// DDR_Etc ends in a period. Deriving them from the names would change existing dumps. Targets
// built by makeTargets() carry Error here until something sets a section.
std::string to_str(SectionIdentifier value) {
  switch (value) {
    case SectionIdentifier::IMEM: return "IMEM";
    case SectionIdentifier::CLMEM: return "CLMEM";
    case SectionIdentifier::DLMEM: return "DLMEM";
    case SectionIdentifier::SRAM: return "SRAM";
    case SectionIdentifier::IMEM_INIT: return "IMEM INIT";
    case SectionIdentifier::IMEM_INITSTART: return "IMEM INITSTART";
    case SectionIdentifier::IMEM_CACHE: return "IMEM CACHE";
    case SectionIdentifier::IMEM_CACHE_REARRANGE: return "IMEM CACHE REARRANGE";
    case SectionIdentifier::DDR: return "DDR";
    case SectionIdentifier::DDR_IMEM: return "DDR IMEM";
    case SectionIdentifier::DDR_CLMEM: return "DDR CLMEM";
    case SectionIdentifier::DDR_DLMEM: return "DDR DLMEM";
    case SectionIdentifier::DDR_weight: return "DDR weight";
    case SectionIdentifier::DDR_L2SRAM: return "DDR L2SRAM";
    case SectionIdentifier::DDR_Etc: return "DDR Etc.";
    case SectionIdentifier::Error: return "Error";
  }
  // The name is passed as a literal, so an overload copied for a new enum needs it changed by
  // hand, or the log blames the wrong type.
  QCOMMON_LOG_UNHANDLED_ENUM("SectionIdentifier", rawOf(value));
  return qcommon::kUnreachableText;
}

// Only the text comes from here. Whether reference lists are dumped is decided in addSection() by
// comparing the enum value, so changing a text does not affect which rows appear.
std::string to_str(RepositionType value) {
  switch (value) {
    case RepositionType::Default: return "Default";
    case RepositionType::Efficient: return "Efficient";
    case RepositionType::EfficientInterleave: return "EfficientInterleave";
    case RepositionType::EfficientRuntimeInterleave: return "EfficientRuntimeInterleave";
    case RepositionType::RuntimeSequential: return "RuntimeSequential";
    case RepositionType::NPUReposition: return "NPUReposition";
    case RepositionType::RuntimeSequentialPadding: return "RuntimeSequentialPadding";
    case RepositionType::Error: return "Error";
  }
  QCOMMON_LOG_UNHANDLED_ENUM("RepositionType", rawOf(value));
  return qcommon::kUnreachableText;
}

// Apart from K302M, Dummy and Error the texts are lower case with hyphens, so TarsaRA reads
// "tarsa-ra". One text is a prefix of another: searching dumps for "bellmir-rb" also finds
// "bellmir-rb-usb". A model after clear() shows "Error", since that is the value clear() stores.
std::string to_str(HardwareVersion value) {
  switch (value) {
    case HardwareVersion::K302M: return "K302M";
    case HardwareVersion::TarsaRA: return "tarsa-ra";
    case HardwareVersion::BellmirRA: return "bellmir-ra";
    case HardwareVersion::TarsaRB: return "tarsa-rb";
    case HardwareVersion::BellmirRB: return "bellmir-rb";
    case HardwareVersion::BellmirRC: return "bellmir-rc";
    case HardwareVersion::TarsaRC: return "tarsa-rc";
    case HardwareVersion::BellmirRBUsb: return "bellmir-rb-usb";
    case HardwareVersion::Dummy: return "Dummy";
    case HardwareVersion::Error: return "Error";
  }
  QCOMMON_LOG_UNHANDLED_ENUM("HardwareVersion", rawOf(value));
  return qcommon::kUnreachableText;
}

// Inputs and outputs go through the same addSection() template, so one set of texts serves both.
std::string to_str(IOType value) {
  switch (value) {
    case IOType::Normal: return "Normal";
    case IOType::Cell: return "Cell";
    case IOType::Hidden: return "Hidden";
    case IOType::TotalHidden: return "TotalHidden";
    case IOType::SequentialNormal: return "SequentialNormal";
    case IOType::InNPU: return "InNPU";
    case IOType::Error: return "Error";
  }
  QCOMMON_LOG_UNHANDLED_ENUM("IOType", rawOf(value));
  return qcommon::kUnreachableText;
}

// Printed as the first row beneath each bundle heading, in short and verbose dumps alike.
std::string to_str(InferenceScenario value) {
  switch (value) {
    case InferenceScenario::Normal: return "Normal";
    case InferenceScenario::RNN: return "RNN";
    case InferenceScenario::LSTM: return "LSTM";
    case InferenceScenario::LLM: return "LLM";
    case InferenceScenario::CollectiveNormal: return "CollectiveNormal";
    case InferenceScenario::BackwardRNN: return "BackwardRNN";
    case InferenceScenario::BackwardLSTM: return "BackwardLSTM";
    case InferenceScenario::Error: return "Error";
  }
  QCOMMON_LOG_UNHANDLED_ENUM("InferenceScenario", rawOf(value));
  return qcommon::kUnreachableText;
}

// "Default" and "Batch" are also texts of SequenceLengthType, so they identify a value only
// together with the row they stand in. Short dumps do not show the cache type.
std::string to_str(CacheType value) {
  switch (value) {
    case CacheType::Default: return "Default";
    case CacheType::Batch: return "Batch";
    case CacheType::FixedTailCache: return "FixedTailCache";
    case CacheType::Error: return "Error";
  }
  QCOMMON_LOG_UNHANDLED_ENUM("CacheType", rawOf(value));
  return qcommon::kUnreachableText;
}

// Each text equals its enumerator name, which lets a row of the dump be searched for directly in
// the code. A renamed enumerator must still keep its old text, or dumps made before and after no
// longer match.
std::string to_str(RmemType value) {
  switch (value) {
    case RmemType::DramBaseOffset: return "DramBaseOffset";
    case RmemType::SequenceLength: return "SequenceLength";
    case RmemType::CacheSize: return "CacheSize";
    case RmemType::CacheTailStart: return "CacheTailStart";
    case RmemType::CacheTailSize: return "CacheTailSize";
    case RmemType::CacheTailMask: return "CacheTailMask";
    case RmemType::CacheMoveSrc: return "CacheMoveSrc";
    case RmemType::CacheMoveDst: return "CacheMoveDst";
    case RmemType::CacheMoveSize: return "CacheMoveSize";
    case RmemType::CacheClearStart: return "CacheClearStart";
    case RmemType::CacheClearSize: return "CacheClearSize";
    case RmemType::CacheWindowSize: return "CacheWindowSize";
    case RmemType::SkipLastLayers: return "SkipLastLayers";
    case RmemType::DramActivationOffset: return "DramActivationOffset";
    case RmemType::FramebufferCommandQueueFlag: return "FramebufferCommandQueueFlag";
    case RmemType::BatchId: return "BatchId";
    case RmemType::InputActivationOffset: return "InputActivationOffset";
    case RmemType::OutputActivationOffset: return "OutputActivationOffset";
    case RmemType::BatchLen: return "BatchLen";
    case RmemType::BatchSeqLen: return "BatchSeqLen";
    case RmemType::BatchInputOffset: return "BatchInputOffset";
    case RmemType::BatchOutputOffset: return "BatchOutputOffset";
    case RmemType::Error: return "Error";
  }
  QCOMMON_LOG_UNHANDLED_ENUM("RmemType", rawOf(value));
  return qcommon::kUnreachableText;
}

// Sequence length axes are dumped only in verbose mode, so an unlisted value here goes unlogged by
// a short dump.
std::string to_str(Axis value) {
  switch (value) {
    case Axis::Height: return "Height";
    case Axis::Width: return "Width";
    case Axis::Channel: return "Channel";
    case Axis::Error: return "Error";
  }
  QCOMMON_LOG_UNHANDLED_ENUM("Axis", rawOf(value));
  return qcommon::kUnreachableText;
}

// The type of a single axis, shown beneath that axis; it is a separate enum from the type of the
// whole entry below, although both contain "Batch".
std::string to_str(SequenceLengthAxisType value) {
  switch (value) {
    case SequenceLengthAxisType::SequenceLength: return "SequenceLength";
    case SequenceLengthAxisType::Cache: return "Cache";
    case SequenceLengthAxisType::WindowCache: return "WindowCache";
    case SequenceLengthAxisType::Batch: return "Batch";
    case SequenceLengthAxisType::Error: return "Error";
  }
  QCOMMON_LOG_UNHANDLED_ENUM("SequenceLengthAxisType", rawOf(value));
  return qcommon::kUnreachableText;
}

// Shown for each sequence length entry even in a short dump, unlike the axis types above.
std::string to_str(SequenceLengthType value) {
  switch (value) {
    case SequenceLengthType::Default: return "Default";
    case SequenceLengthType::Constant: return "Constant";
    case SequenceLengthType::PatchSize: return "PatchSize";
    case SequenceLengthType::Batch: return "Batch";
    case SequenceLengthType::Error: return "Error";
  }
  QCOMMON_LOG_UNHANDLED_ENUM("SequenceLengthType", rawOf(value));
  return qcommon::kUnreachableText;
}

}  // namespace kpx
