// The whole-model dump: walks the model once, filling a table, then writes
// the table. The order of the rows is what people read dumps by.
#include <map>
#include <ostream>
#include <set>

#include <fmt/format.h>

#include "kpx/format.h"
#include "kpx/model.h"
#include "kpx/print.h"
#include "qcommon/fs_utils.h"

namespace kpx {
namespace {

// Cores of one mode per row, so that wide bundles stay readable.
constexpr size_t kCoresPerRow = 5;
// Limits how many distinct addresses targetAddresses() lists before it shortens the row.
constexpr size_t kShownAddresses = 3;

// Most callers pass a position counted from 0, giving "Bundle"-style labels such as "Input Section
// #0"; addAxes() passes a map key instead, so its numbers may have gaps.
std::string numbered(const std::string& label, size_t index) { return label + std::to_string(index); }

// Makes an empty name visible as a dash instead of a blank cell.
std::string orDash(const std::string& text) { return text.empty() ? "-" : text; }

std::string compilerVersionText(uint32_t version) {
  // One byte per part, highest first, with shifts binding tighter than the masks: 0x80201 gives
  // 0.8.2.1.
  return fmt::format("{}.{}.{}.{}", version >> 24, version >> 16 & 0xffu, version >> 8 & 0xffu, version & 0xffu);
}

// Joins the names of the set flags in table order, so preprocessing and llm give "Preprocessing,
// LLM". With no flag set the result is empty, and print() then leaves the row out.
std::string metadatumKinds(const Metadatum& entry) {
  const std::pair<bool, const char*> flags[] = {
      {entry.preprocessing, "Preprocessing"}, {entry.postprocessing, "Postprocessing"}, {entry.hardware, "Hardware"},
      {entry.llm, "LLM"},                     {entry.memory, "Memory"},                 {entry.dummyFill, "DummyFill"},
  };
  std::string text;
  for (const auto& [set, name] : flags) {
    if (!set) continue;
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

void addCores(TableBuilder& table, const std::vector<CoreConfig>& cores, bool withAddresses) {
  table.addRow("Cores");
  table.indent();
  // The map orders the groups by the numeric value of the mode, while cores within a group keep
  // the bundle's order. It holds pointers into cores, which must not change while the rows are
  // built.
  std::map<uint32_t, std::vector<const CoreConfig*>> byMode;
  for (const CoreConfig& core : cores) byMode[static_cast<uint32_t>(core.coreMode)].push_back(&core);
  for (const auto& [mode, group] : byMode) {
    // Twelve cores of one mode give rows of five, five and two. Only the first row carries the
    // mode text, the others continue it with an empty label.
    for (size_t first = 0; first < group.size(); first += kCoresPerRow) {
      std::string ids;
      for (size_t i = first; i < group.size() && i < first + kCoresPerRow; ++i) {
        if (i != first) ids += ", ";
        // Cluster and core are merged into one number, so the id is distinct only while they
        // occupy different bits: 0x10000 and 0x1 give 0x10001.
        ids += toHex(group[i]->cluster | group[i]->core);
      }
      table.addRow(first == 0 ? to_str(static_cast<CoreMode>(mode)) : std::string(), ids);
    }
  }
  if (withAddresses) {
    // Runs over the ungrouped list, so these rows follow the bundle's core order and not the order
    // of the mode rows above.
    for (const CoreConfig& core : cores) {
      table.addHexRow("Status Register Addr", core.statusRegisterAddr);
      table.addHexRow("Control Register Addr", core.controlRegisterAddr);
      table.addHexRow("DDR Addr", core.ddrAddr);
      table.addRow("Size PE Input", core.sizePeInput);
      table.addRow("Size PE Output", core.sizePeOutput);
    }
  }
  table.unindent();
}

// A reference list may be empty; its ends are then shown as "-".
void addReferenceList(TableBuilder& table, const char* name, const std::vector<int32_t>& list) {
  table.addRow(name);
  table.indent();
  table.addRow("Size", static_cast<uint64_t>(list.size()));
  table.addRow("Head", list.empty() ? std::string("-") : toHexDec(list.front()));
  table.addRow("Tail", list.empty() ? std::string("-") : toHexDec(list.back()));
  table.unindent();
}

void addTargets(TableBuilder& table, const std::vector<Target>& targets) {
  table.addRow("Target");
  table.indent();
  for (const Target& target : targets) table.addTargetRow(target);
  table.unindent();
}

std::string dataTypeList(const std::vector<DataType>& types) {
  std::string text;
  // The separator goes before every element but the first, so an empty list gives an empty text.
  for (size_t i = 0; i < types.size(); ++i) text += (i == 0 ? "" : ", ") + to_str(types[i]);
  return text;
}

// Inputs and outputs share every row the dump shows.
template <typename Section>
void addSection(TableBuilder& table, const std::string& label, const Section& section, bool verbose) {
  // The first part is wrapped in std::string because two character pointers cannot be added. A
  // per-channel scale with a symmetric range reads "(ch-wise scale, symmetric)".
  table.addRow(label, std::string(section.channelWiseScale ? "(ch-wise scale" : "(uniform scale") +
                          (section.asymmetric ? ", asymmetric)" : ", symmetric)"));
  table.indent();
  table.addRow("Name", orDash(section.name));
  table.addRow("IO Type", to_str(section.ioType));
  table.addRow("User DataType", dataTypeList(section.userDataTypes));
  table.addRow("NPU DataType", to_str(section.npuDataType));
  const auto& original = section.originalShape;
  const auto& reshaped = section.reshapedShape;
  const auto& shape = section.shape;
  const auto& seqLen = section.seqLenIndex;
  table.addRow("Original Shape", original[0], original[1], original[2]);
  table.addRow("Reshaped Shape", reshaped[0], reshaped[1], reshaped[2]);
  table.addRow("Shape", shape[0], shape[1], shape[2]);
  table.addRow("Index (SeqLen)", seqLen[0], seqLen[1], seqLen[2]);
  table.addRow("Max Batch Data Size", section.maxBatchDataSize);
  if (verbose) {
    table.addRow("Scale", section.scales);
    table.addRow("Zero Point", section.zeroPoints);
    table.addRow("Reposition", to_str(section.repositionType));
    // Only these two types have their reference lists shown; for the others the list is skipped
    // even if it holds entries.
    if (section.repositionType == RepositionType::Efficient ||
        section.repositionType == RepositionType::EfficientRuntimeInterleave) {
      table.indent();
      for (size_t k = 0; k < section.references.size(); ++k) {
        const RepositionReference& reference = section.references[k];
        table.addRow(numbered("Reference #", k));
        table.indent();
        addReferenceList(table, "src", reference.src);
        addReferenceList(table, "num", reference.num);
        addReferenceList(table, "dst", reference.dst);
        table.unindent();
      }
      table.unindent();
    }
    addTargets(table, section.targets);
  }
  // Closes the indent opened after the heading. Each indent() needs its unindent() on every path,
  // since the table is shared and later rows would otherwise shift.
  table.unindent();
}

void addAxes(TableBuilder& table, const char* label, const std::map<uint32_t, std::vector<SequenceLengthAxis>>& axes) {
  // An empty map adds no row at all, not even a heading. The keys come out in ascending order, and
  // the label shows the key itself.
  for (const auto& [key, list] : axes) {
    table.addRow(numbered(label, key));
    table.indent();
    for (const SequenceLengthAxis& axis : list) {
      table.addRow("Axis", to_str(axis.axis));
      table.indent();
      table.addRow("Type", to_str(axis.type));
      // Fixed notation with six decimals, so 0.5 shows as 0.500000 and values line up between
      // dumps.
      table.addRow("Multiplier", fmt::format("{:f}", static_cast<double>(axis.multiplier)));
      table.addRow("Bias", fmt::format("{:f}", static_cast<double>(axis.bias)));
      table.unindent();
    }
    table.unindent();
  }
}

void addSequenceLengths(TableBuilder& table, const std::vector<SequenceLength>& entries, bool verbose) {
  table.addRow("SequenceLengths");
  table.indent();
  for (size_t k = 0; k < entries.size(); ++k) {
    const SequenceLength& entry = entries[k];
    table.addRow(numbered("SeqLen ID #", k), entry.cache ? "(Cache)" : "");
    table.indent();
    table.addRow("Name", orDash(entry.name));
    table.addRow("Type", to_str(entry.type));
    table.addRow("Max SeqLen", entry.maxSeqLen);
    table.addRow("Max Cache", entry.maxCache);
    table.addRow("Max Cache Window", entry.maxCacheWindow);
    table.addRow("Max Cache Batch Size", entry.maxCacheBatchSize);
    // The axes and RMEM lists are the long part of an entry, so the short dump stops at the limits
    // above.
    if (verbose) {
      addAxes(table, "Input #", entry.inputAxes);
      addAxes(table, "Output #", entry.outputAxes);
      table.addRow("RMEMs (SeqLen)", entry.rmemsSeqLen);
      table.addRow("RMEMs (Cache)", entry.rmemsCache);
    }
    table.unindent();
  }
  table.unindent();
}

void addRmemIds(TableBuilder& table, const std::vector<RmemId>& ids) {
  table.addRow("RMEM IDs");
  table.indent();
  for (size_t k = 0; k < ids.size(); ++k) {
    table.addRow(numbered("RMEM ID #", k));
    table.indent();
    table.addRow("Rmem Type", to_str(ids[k].type));
    table.addRow("ID", ids[k].id);
    table.addRow("Multiplier (SeqLen)", fmt::format("{:f}", static_cast<double>(ids[k].multiplier)));
    table.addRow("Bias (SeqLen)", fmt::format("{:f}", static_cast<double>(ids[k].bias)));
    table.unindent();
  }
  table.unindent();
}

void addCaches(TableBuilder& table, const std::vector<CacheDesignation>& caches, bool verbose) {
  table.addRow("Cache Designations", fmt::format("(size = {})", caches.size()));
  table.indent();
  for (size_t k = 0; k < caches.size(); ++k) {
    const CacheDesignation& cache = caches[k];
    // The short form is one row per cache and leaves the loop before indent(), so the nesting
    // stays balanced.
    if (!verbose) {
      table.addRow(numbered("Cache #", k), "Size: " + toHexDec(cache.size));
      continue;
    }
    table.addRow(numbered("Cache #", k));
    table.indent();
    table.addRow("Name", orDash(cache.name));
    table.addRow("Type", to_str(cache.type));
    table.addRow("Size", cache.size);
    for (size_t m = 0; m < cache.batches.size(); ++m) {
      table.addRow(numbered("Batch #", m));
      table.indent();
      table.addRow("Index", cache.batches[m].index);
      addTargets(table, cache.batches[m].targets);
      table.unindent();
    }
    table.unindent();
  }
  table.unindent();
}

std::string targetAddresses(const std::vector<Target>& targets) {
  // The set sorts the addresses and drops duplicates, as several targets may share one. Targets at
  // 0x30, 0x10, 0x10, 0x40 and 0x20 give "0x10, 0x20, 0x30, ... (size: 4)".
  std::set<uint64_t> addresses;
  for (const Target& target : targets) addresses.insert(target.address);
  std::string text;
  size_t shown = 0;
  for (uint64_t address : addresses) {
    if (shown == kShownAddresses) break;
    if (shown++ != 0) text += ", ";
    text += fmt::format("0x{:x}", address);
  }
  // The size counts distinct addresses, not targets. With exactly three addresses all are listed
  // and nothing is appended.
  if (addresses.size() > kShownAddresses) text += fmt::format(", ... (size: {})", addresses.size());
  return text;
}

std::string targetCoreModes(const std::vector<Target>& targets) {
  // Lists each mode once, ordered by numeric value and not by the order of the targets.
  std::set<uint32_t> modes;
  for (const Target& target : targets) modes.insert(static_cast<uint32_t>(target.coreConfig.coreMode));
  std::string text;
  for (uint32_t mode : modes) text += (text.empty() ? "" : ", ") + to_str(static_cast<CoreMode>(mode));
  return text;
}

// A payload left in the model file has its size recorded; an extracted one
// is as large as its file. A file that cannot be measured shows the -1 that
// the measurement gives, not that number read as unsigned.
std::string binarySize(const SectionBinary& binary) {
  // The two cases read different sources: the recorded number, or the file on disk at the time of
  // the dump.
  if (binary.inPlace) return fmt::format("{}", binary.payloadSize);
  return fmt::format("{}", qcommon::getFileSize(binary.payloadPath));
}

void addSectionBinaries(TableBuilder& table, const std::vector<SectionBinary>& binaries, bool verbose) {
  table.addRow("Section Binaries", fmt::format("(size = {})", binaries.size()));
  // The short dump keeps the count in the heading and, by stopping here, touches no payload files.
  if (!verbose) return;
  table.indent();
  for (size_t k = 0; k < binaries.size(); ++k) {
    const SectionBinary& binary = binaries[k];
    table.addRow(numbered("Binary #", k), "(" + to_str(binary.sectionIdentifier) + ")");
    table.indent();
    table.addRow("Size", binarySize(binary));
    table.addRow("Target Addresses", targetAddresses(binary.targets));
    table.addRow("Core Modes", targetCoreModes(binary.targets));
    table.unindent();
  }
  table.addRow("Total", static_cast<uint64_t>(binaries.size()));
  table.unindent();
}

// Cores, sequence lengths and RMEM ids get a heading only when present, while caches and section
// binaries appear even with size 0. The format version is passed in because it belongs to the
// model, not to the bundle.
void addBundle(TableBuilder& table, const Bundle& bundle, size_t index, uint32_t formatVersion, bool verbose) {
  table.addRow(numbered("BUNDLE #", index));
  table.indent();
  table.addRow("Inference Scenario", to_str(bundle.getInferenceScenario()));
  // Only the oldest format family records the core registers and PE sizes.
  if (!bundle.getCores().empty()) addCores(table, bundle.getCores(), verbose && formatVersion < kVersion3);
  for (size_t j = 0; j < bundle.getInputs().size(); ++j)
    addSection(table, numbered("Input Section #", j), bundle.getInputs()[j], verbose);
  for (size_t j = 0; j < bundle.getOutputs().size(); ++j)
    addSection(table, numbered("Output Section #", j), bundle.getOutputs()[j], verbose);
  if (!bundle.getSequenceLengths().empty()) addSequenceLengths(table, bundle.getSequenceLengths(), verbose);
  if (!bundle.getRmemIds().empty()) addRmemIds(table, bundle.getRmemIds());
  addCaches(table, bundle.getCacheDesignations(), verbose);
  addSectionBinaries(table, bundle.getSectionBinaries(), verbose);
  table.unindent();
}

}  // namespace

// Builds the whole table before anything reaches the stream. Values are shown as stored, without
// calling verify(), so an incomplete model can be dumped too.
void Model::print(std::ostream& stream, bool verbose) const {
  TableBuilder table;
  table.addRow("KPX Version", toHex(formatVersion_));
  table.addRow("Compiler Version", compilerVersionText(compilerVersion_));
  table.addRow("Target Hardware", to_str(targetHardware_));
  if (verbose && !repoCommitHashes_.empty()) {
    table.addRow("Repo Commit Hashes");
    table.indent();
    for (const auto& [repo, commit] : repoCommitHashes_) table.addRow(repo, commit);
    table.unindent();
  }
  for (size_t i = 0; i < metadata_.size(); ++i) {
    table.addRow(numbered("Metadata #", i));
    table.indent();
    table.addRow("Size", metadata_[i].size);
    const std::string kinds = metadatumKinds(metadata_[i]);
    if (verbose && !kinds.empty()) table.addRow("Kind", kinds);
    table.unindent();
  }
  // An absent executor leaves no rows, so it cannot be mistaken for one of size 0.
  if (gcExecutor_.is_present) {
    table.addRow("GC Executor");
    table.indent();
    table.addRow("Executor Size", gcExecutor_.executorSize);
    table.addRow("ABI Size", gcExecutor_.abiSize);
    table.unindent();
  }
  for (size_t i = 0; i < bundles_.size(); ++i) addBundle(table, bundles_[i], i, formatVersion_, verbose);
  table.write(stream);
}

// Streaming gives the short form; the verbose one needs a direct call to print().
std::ostream& operator<<(std::ostream& stream, const Model& model) {
  model.print(stream, false);
  return stream;
}

}  // namespace kpx
