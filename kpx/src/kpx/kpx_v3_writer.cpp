// The writer of format version 3.

#include <bit>

#include <spdlog/spdlog.h>

#include "io_sections.h"
#include "kpx/model.h"
#include "kpx/record_io.h"
#include "model_frame.h"
#include "section_binaries.h"

namespace kpx {

namespace {

// Kept apart from the other format versions' helpers, which share these
// names when the files are compiled together.
namespace v3_writer {

// Integer base-2 logarithm; 0 for 0 and 1.
uint32_t floorLog2(uint32_t value) { return value > 1 ? static_cast<uint32_t>(std::bit_width(value)) - 1 : 0; }

}  // namespace v3_writer

}  // namespace

namespace v3 {

// Packs one core's description into a word: mode in bits 0-1, the two size logarithms in bits 2-5
// and 6-9, the flag from bit 10, cores 1 to 6 in bits 12-17 and clusters 1 and 2 in bits 18-19.
// Mode 1 with sizes 64 and 8, no flag and core 1 gives 1 + (6 << 2) + (3 << 6) + (1 << 12) = 4313.
// Sizes that are not powers of two round down, so 48 is stored as 5. Callers must stop on nullopt,
// since no word can stand for such a core.
std::optional<uint32_t> coreFlagsWord(const CoreConfig& core) {
  const uint32_t mode = static_cast<uint32_t>(core.coreMode);
  const uint32_t peInput = v3_writer::floorLog2(core.sizePeInput);
  const uint32_t peOutput = v3_writer::floorLog2(core.sizePeOutput);
  // A logarithm above 15 would run into the neighbouring field.
  if (peInput > 15 || peOutput > 15) {
    SPDLOG_ERROR("Processing-element sizes {} and {} do not fit the version 3 core flags", core.sizePeInput,
                 core.sizePeOutput);
    return std::nullopt;
  }
  // Modes above 3 are stored as 3, because a larger value would spill into the input-size field.
  uint32_t word = (mode <= 3 ? mode : 3u) | peInput << 2 | peOutput << 6 | static_cast<uint32_t>(core.flag) << 10;
  // Only cores 1 to 6 have a bit; other identifiers (the unset and the
  // global ones among them) name no bit at all.
  uint32_t coreBits = 0;
  const auto addCore = [&coreBits](uint32_t id) {
    if (id >= 1 && id <= 6) coreBits |= 1u << (id - 1);
  };
  addCore(core.core);
  for (uint32_t id : core.targetCores) {
    if (id != 0xfffd && id != kGlobalCore) addCore(id);
  }
  uint32_t clusterBits = 0;
  for (uint32_t cluster : core.targetClusters) {
    // The cluster number sits in the upper half of the identifier: 0x20000 gives 2, which sets bit
    // 1 here and bit 19 of the finished word.
    const uint32_t number = cluster >> 16;
    if (number >= 1 && number <= 2) clusterBits |= 1u << (number - 1);
  }
  word |= coreBits << 12 | clusterBits << 18;
  return word;
}

namespace {

namespace v3_writer {

// Writes the count, then 24 bytes per target. A target whose flags cannot be packed ends the list
// with false after the count and earlier targets have gone to the saver, so the caller has to give
// up the whole section.
bool writeTargets(const std::vector<Target>& list, Saver& saver, bool ownCoreFirst) {
  saver.writeWord(static_cast<uint32_t>(list.size()));
  for (const Target& target : list) {
    const std::optional<uint32_t> flags = v3::coreFlagsWord(target.coreConfig);
    if (!flags) return false;
    const uint32_t id = ownCoreFirst ? target.placementId() : (target.coreConfig.cluster | target.coreConfig.core);
    saver.writeWord(id);
    saver.writeWord(*flags);
    // The lowest bit tells absolute addresses apart and the section number starts at bit 1:
    // section 3 with an absolute address gives 7.
    saver.writeWord(target.section << 1 | static_cast<uint32_t>(target.absolute));
    // This zero word keeps its place in the layout; without it the address would move from byte 16
    // of the entry to byte 12.
    saver.writeWord(0);
    saver.writeU64(target.address);
  }
  return true;
}

// One template serves inputs and outputs, whose entries have the same fields here. Zero points and
// data types have no place in this form and are left out.
template <typename R>
bool writeIoEntry(const R& record, Saver& saver) {
  saver.writeString(record.name);
  if (!writeTargets(record.targets, saver, true)) return false;
  saver.writeU64(record.auxiliaryWord);
  const uint32_t reposition = static_cast<uint32_t>(record.repositionType);
  // Bit 0 is the channel-wise flag, bits 1-3 the reposition type capped at 7, and the I/O type
  // starts at bit 4. I/O type 2 with reposition type 9 and the flag set gives 32 + 14 + 1 = 47.
  // The byte cast keeps a negative I/O type from filling the bits above 11.
  saver.writeWord(static_cast<uint32_t>(static_cast<uint8_t>(record.ioType)) << 4 |
                  static_cast<uint32_t>(record.channelWiseScale) | (reposition < 7 ? reposition : 7u) << 1);
  for (const Shape3* shape : {&record.axisSeqLens, &record.reshapedShape, &record.originalShape, &record.shape}) {
    for (uint32_t value : *shape) saver.writeWord(value);
  }
  if (!checkScaleCount(record.scales.size(), record.channelWiseScale, record.originalShape[2], "scales")) {
    return false;
  }
  // The sub-checksum spans the scales alone and its word follows them directly; with no scales the
  // word is still written.
  saver.beginSubChecksum();
  for (float scale : record.scales) saver.writeFloat(scale);
  saver.writeWord(saver.endSubChecksum());
  if (carriesReferences(record.repositionType) && !attachReferences(record.references, saver)) return false;
  saver.writeWord(kBoundary);
  return true;
}

}  // namespace v3_writer

}  // namespace

// Each core takes 36 bytes: identifier, flags, three 64-bit addresses and a marker. The section's
// own marker follows the last one, so an empty list still gives tag, zero count and marker.
bool attach_cores(const Bundle& bundle, Saver& saver) {
  saver.writeWord(kTagCores);
  saver.writeWord(static_cast<uint32_t>(bundle.getCores().size()));
  for (const CoreConfig& core : bundle.getCores()) {
    const std::optional<uint32_t> flags = v3::coreFlagsWord(core);
    if (!flags) return false;
    saver.writeWord(core.cluster | core.core);
    saver.writeWord(*flags);
    saver.writeU64(core.statusRegisterAddr);
    saver.writeU64(core.controlRegisterAddr);
    saver.writeU64(core.ddrAddr);
    saver.writeWord(kBoundary);
  }
  saver.writeWord(kBoundary);
  return true;
}

bool attach_input(const Bundle& bundle, Saver& saver) {
  return attachIoSection(bundle.getInputs(), saver,
                         [&saver](const Input& input) { return v3_writer::writeIoEntry(input, saver); });
}

bool attach_output(const Bundle& bundle, Saver& saver) {
  return attachIoSection(bundle.getOutputs(), saver,
                         [&saver](const Output& output) { return v3_writer::writeIoEntry(output, saver); });
}

bool attach_binary(const Bundle& bundle, Saver& saver) {
  // The form hands over this version's writeTargets, so that binaries carry the same version 3
  // flags word as inputs and outputs.
  static constexpr SectionBinaryForm kForm{0, nullptr, v3_writer::writeTargets, false};
  return attachSectionBinaryList(bundle, saver, kForm);
}

}  // namespace v3

bool saveV3(const std::string& path, const Model& model, uint32_t formatVersion) {
  // The table order is the order of the sections in the file, so moving a row changes the format.
  static constexpr BundleSectionWriter kSections[] = {
      {attach_body_metadata, "Abort, Bundles caused an error while saving."},
      {v3::attach_cores, "Abort, Cores caused an error while saving."},
      {v3::attach_input, "Abort, Inputs caused an error while saving."},
      {v3::attach_output, "Abort, Outputs caused an error while saving."},
      {v3::attach_binary, "Abort, Binaries caused an error while saving."},
  };
  // The version test stands left of the &&, so a refused version never reaches the saving step.
  return acceptFormatVersion(formatVersion, formatVersion == kVersion3) &&
         saveBundledModel(path, model, kVersion3, HeaderForm::V2ToV5, kSections);
}

}  // namespace kpx
