// The writer of format version 2.

#include <climits>
#include <cstdio>

#include <spdlog/spdlog.h>

#include "kpx/format.h"
#include "kpx/kpx_v2.h"
#include "kpx/loader.h"
#include "kpx/model.h"
#include "kpx/saver.h"
#include "kpx_v2_fields.h"

namespace kpx {

namespace {

// Kept apart from the other format versions' helpers, which share these
// names when the files are compiled together.
namespace v2_writer {

// This writer reports its record checks to the user on standard error,
// one line each.
void tellUser(const std::string& line) {
  // The newline is joined to the text first, so each report goes out in a single fputs call.
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// These three types alone have their reposition references checked by checkIo and stored by
// ioEntry. References held by a record of another type are left out of the file without a message.
bool isEfficient(RepositionType type) {
  return type == RepositionType::Efficient || type == RepositionType::EfficientInterleave ||
         type == RepositionType::EfficientRuntimeInterleave;
}

// The number of bytes a payload reference yields, or nothing when the file
// cannot give them: size bytes at offset when in place, else the first size
// bytes of the file, a size of 0 meaning the whole file.
std::optional<uint64_t> payloadLength(const std::string& path, bool inPlace, uint64_t offset, uint64_t size) {
  uint64_t fileSize = 0;
  // The file is opened just to learn its size and closed at once; the copy later goes through
  // writePayloadFile, which is given the path again.
  FILE* file = openRegularFile(path, fileSize);
  if (file == nullptr) return std::nullopt;
  std::fclose(file);
  if (!inPlace) {
    offset = 0;
    if (size == 0) size = fileSize;
  }
  // The offset is tested first so that the subtraction cannot wrap, whereas offset + size could.
  // In a file of 100 bytes, offset 90 with size 20 is refused because 20 exceeds the remaining 10.
  if (offset > fileSize || size > fileSize - offset) return std::nullopt;
  return size;
}

bool fitsSizeWord(uint64_t size, const char* what) {
  if (size <= UINT32_MAX) return true;
  SPDLOG_ERROR("A {} of {} bytes does not fit the 32-bit size word of version 2", what, size);
  return false;
}

// Writes bundles one after another into a borrowed Saver, which must outlive this object. The
// variant decides which optional I/O fields exist. Words go out as the work proceeds, so a false
// result can leave part of a bundle written and the caller has to abandon the save.
class Writer {
 public:
  Writer(Saver& saver, uint32_t variant) : saver_(saver), variant_(variant) {}

  bool bundle(const Bundle& bundle) {
    if (!cores(bundle.getCores())) return false;
    saver_.writeWord(kTagInputs);
    saver_.writeWord(static_cast<uint32_t>(bundle.getInputs().size()));
    for (const Input& input : bundle.getInputs()) {
      // Inputs carry a reshaped shape and reposition references in variant 2_2 only. Outputs below
      // carry the reshaped shape in each variant and the references in all but 2_0, so the two
      // calls pass different conditions.
      if (!ioEntry(input, variant_ == kVersion2_2, variant_ == kVersion2_2)) return false;
    }
    saver_.writeWord(kTagOutputs);
    saver_.writeWord(static_cast<uint32_t>(bundle.getOutputs().size()));
    for (const Output& output : bundle.getOutputs()) {
      if (!ioEntry(output, true, variant_ != kVersion2_0)) return false;
    }
    if (!sections(bundle.getSectionBinaries())) return false;
    if (!metadata(bundle.getMetadata())) return false;
    saver_.writeWord(kBundleEndV2);
    return true;
  }

 private:
  bool cores(const std::vector<CoreConfig>& list) {
    saver_.writeWord(kTagCores);
    saver_.writeWord(static_cast<uint32_t>(list.size()));
    for (const CoreConfig& core : list) {
      // The flags are encoded before the entry's first word, so a core whose sizes do not fit adds
      // nothing of itself. The tag, the count and earlier cores are already out by then.
      const std::optional<uint32_t> flags = v2::encodeCoreFlags(core);
      if (!flags) return false;
      // The cluster value holds its number in the upper 16 bits and the core value uses the lower
      // 16, so the two combine without overlap: cluster 0x10000 with core 2 gives 0x10002.
      saver_.writeWord(core.cluster | core.core);
      saver_.writeU64(core.statusRegisterAddr);
      saver_.writeU64(core.controlRegisterAddr);
      saver_.writeU64(core.ddrAddr);
      saver_.writeWord(*flags);
      saver_.writeWord(v2::kEndWord);
    }
    return true;
  }

  // The order of flags and address depends on the record: section binaries put the flags before
  // the address, inputs and outputs put them after it.
  void targets(const std::vector<Target>& list, bool flagsFirst) {
    saver_.writeWord(static_cast<uint32_t>(list.size()));
    for (const Target& target : list) {
      const uint32_t flags = v2::encodeTargetFlags(target);
      saver_.writeWord(target.placementId());
      if (flagsFirst) saver_.writeWord(flags);
      saver_.writeU64(target.address);
      if (!flagsFirst) saver_.writeWord(flags);
    }
  }

  void shape(const Shape3& values) {
    for (uint32_t value : values) saver_.writeWord(value);
  }

  // The checks of one input or output, made before any of it is written.
  template <typename R>
  bool checkIo(const R& record, bool storesReshaped, bool storesReferences) {
    // Without a field for it, the reshaped shape may be dropped only when it says nothing new: all
    // zero, or equal to the original. For an original of {224, 224, 3}, a reshaped {112, 448, 3}
    // is refused.
    if (!storesReshaped) {
      const bool unset = record.reshapedShape == Shape3{0, 0, 0};
      if (!unset && record.reshapedShape != record.originalShape) {
        tellUser("Reshaped size is not equal to original one. Can't save as version " + std::to_string(variant_));
        return false;
      }
    }
    if (storesReferences && isEfficient(record.repositionType)) {
      for (const RepositionReference& reference : record.references) {
        // A single length word is written for all three lists, so lists of unequal length could
        // not be told apart when read back.
        if (reference.src.size() != reference.num.size() || reference.src.size() != reference.dst.size()) {
          tellUser("Wrong reposition reference composition");
          return false;
        }
      }
    }
    // Shapes run height, width, channel. With 3 channels, a channel-wise record needs exactly 3
    // scales and a uniform one exactly 1; with 0 channels both need none.
    const uint32_t channels = record.originalShape[2];
    const size_t found = record.scales.size();
    if (record.channelWiseScale || channels == 0) {
      // The reader takes one scale per channel, and none at all for a
      // record without channels, whatever its scale flag says.
      const uint32_t expected = record.channelWiseScale ? channels : 0;
      if (found != expected) {
        tellUser("Supposed to have " + std::to_string(expected) + " scales, but found " + std::to_string(found) +
                 " scales");
        return false;
      }
    } else if (found != 1) {
      tellUser("Supposed to have uniform scale, but found " + std::to_string(found) + " scales");
      return false;
    }
    return true;
  }

  // Inputs and outputs share this layout. Every check runs before the first word, so a refused
  // record adds nothing of its own to the file.
  template <typename R>
  bool ioEntry(const R& record, bool storesReshaped, bool storesReferences) {
    if (!checkIo(record, storesReshaped, storesReferences)) return false;
    targets(record.targets, false);
    shape(record.originalShape);
    shape(record.shape);
    if (storesReshaped) shape(record.reshapedShape);
    const uint32_t reposition = static_cast<uint32_t>(record.repositionType);
    // Bit 0 is the scale flag, bits 1 to 3 the reposition type, with 7 for any value that does not
    // fit, and bits 4 to 11 the I/O type. The cast through uint8_t keeps a negative I/O type from
    // spreading upward: -1 becomes 0xff and fills only its own eight bits.
    saver_.writeWord(static_cast<uint32_t>(record.channelWiseScale) | (reposition < 7 ? reposition : 7u) << 1 |
                     static_cast<uint32_t>(static_cast<uint8_t>(record.ioType)) << 4);
    if (storesReferences && isEfficient(record.repositionType)) {
      saver_.writeWord(static_cast<uint32_t>(record.references.size()));
      for (const RepositionReference& reference : record.references) {
        saver_.writeWord(static_cast<uint32_t>(reference.src.size()));
        // The sub-checksum covers the values of the three lists but not the length word before
        // them.
        saver_.beginSubChecksum();
        for (const auto* list : {&reference.src, &reference.num, &reference.dst}) {
          for (int32_t value : *list) saver_.writeI32(value);
        }
        saver_.writeWord(saver_.endSubChecksum());
      }
    }
    // No scale count is stored. It has to follow from the scale flag and the channel count, which
    // is why checkIo insists on the exact number.
    saver_.beginSubChecksum();
    for (float scale : record.scales) saver_.writeFloat(scale);
    saver_.writeWord(saver_.endSubChecksum());
    saver_.writeWord(v2::kEndWord);
    return true;
  }

  bool sections(const std::vector<SectionBinary>& list) {
    saver_.writeWord(kTagBinaries);
    saver_.writeWord(static_cast<uint32_t>(list.size()));
    for (const SectionBinary& section : list) {
      // A section without a payload keeps its declared size in the size word although no bytes
      // follow. For the others the resolved length replaces it, so a size of 0 meaning the whole
      // file is not what gets stored.
      uint64_t size = section.payloadSize;
      if (!section.noPayload) {
        const std::optional<uint64_t> length =
            payloadLength(section.payloadPath, section.inPlace, section.payloadOffset, section.payloadSize);
        if (!length) {
          tellUser("Binary Payload Error : " + section.payloadPath + " does NOT exist!");
          return false;
        }
        size = *length;
      }
      if (!fitsSizeWord(size, "section binary")) return false;
      targets(section.targets, true);
      // The identifier is cut to five bits and fills bits 2 to 6, bit 7 stays clear, and the
      // attribute starts at bit 8. With secondFlag set, identifier 3 and attribute 1, the word is
      // 2 + 12 + 256 = 270.
      saver_.writeWord(static_cast<uint32_t>(section.noPayload) | static_cast<uint32_t>(section.secondFlag) << 1 |
                       (static_cast<uint32_t>(section.sectionIdentifier) & 0x1fu) << 2 |
                       static_cast<uint32_t>(section.attributeByte) << 8);
      saver_.writeWord(static_cast<uint32_t>(size));
      saver_.beginSubChecksum();
      bool copied = true;
      if (!section.noPayload) {
        copied = saver_.writePayloadFile(section.payloadPath, section.inPlace, section.payloadOffset, size);
      }
      saver_.writeWord(saver_.endSubChecksum());
      // The copy can fail even after the length check passed, for instance when the file changes
      // in between. The test comes after endSubChecksum so that begin and end stay paired.
      if (!copied) {
        tellUser("Binary Payload Error : " + section.payloadPath + " does NOT exist!");
        return false;
      }
      saver_.writeWord(v2::kEndWord);
    }
    return true;
  }

  // The entry flags in the form later versions store.
  static uint32_t metadataFlags(const Metadatum& entry) {
    // This must agree bit for bit with decodeFlags and encodeFlags of the version 3 metadata. The
    // kind has bits 5 to 12 to itself, directly below the memory flag at bit 13.
    return static_cast<uint32_t>(entry.preprocessing) | static_cast<uint32_t>(entry.postprocessing) << 1 |
           static_cast<uint32_t>(entry.hardware) << 2 | static_cast<uint32_t>(entry.llm) << 3 |
           static_cast<uint32_t>(entry.dummyFill) << 4 | static_cast<uint32_t>(entry.kind) << 5 |
           static_cast<uint32_t>(entry.memory) << 13;
  }

  bool metadata(const std::vector<Metadatum>& list) {
    // Entries follow directly after the count; unlike the body metadata record of version 3, there
    // is no scenario word between them.
    saver_.writeWord(kTagBodyMetadata);
    saver_.writeWord(static_cast<uint32_t>(list.size()));
    // An entry that is not in place passes a size of 0, so its whole file is taken whatever
    // entry.size says. An entry in place takes entry.size bytes at its offset.
    for (const Metadatum& entry : list) {
      // Version 2 takes every metadata payload from its file.
      const std::optional<uint64_t> length =
          payloadLength(entry.payloadPath, entry.inPlace, entry.offset, entry.inPlace ? entry.size : 0);
      if (!length) {
        tellUser("Metadata Payload Error : " + entry.payloadPath + " does NOT exist!");
        return false;
      }
      if (!fitsSizeWord(*length, "metadata entry")) return false;
      saver_.writeWord(metadataFlags(entry));
      saver_.writeWord(static_cast<uint32_t>(*length));
      if (!saver_.writePayloadFile(entry.payloadPath, entry.inPlace, entry.offset, *length)) {
        tellUser("Metadata Payload Error : " + entry.payloadPath + " does NOT exist!");
        return false;
      }
      // A zero fills the position where section entries carry their sub-checksum; none is begun
      // for metadata payloads.
      saver_.writeWord(0);
      saver_.writeWord(v2::kEndWord);
    }
    return true;
  }

  Saver& saver_;
  uint32_t variant_;
};

}  // namespace v2_writer

}  // namespace

// The version is checked before writeModelFile is called, and the same number then serves as the
// writer's variant. The first bundle that fails ends the body callback with false.
bool saveV2(const std::string& path, const Model& model, uint32_t formatVersion) {
  if (!isVersion2(formatVersion)) {
    SPDLOG_ERROR("Unexpected format version, {}", formatVersion);
    return false;
  }
  return writeModelFile(path, model, formatVersion, HeaderForm::V2ToV5, [&model, formatVersion](Saver& saver) {
    saver.writeWord(kTagBody);
    saver.writeWord(static_cast<uint32_t>(model.getBundles().size()));
    v2_writer::Writer writer(saver, formatVersion);
    for (const Bundle& bundle : model.getBundles()) {
      if (!writer.bundle(bundle)) return false;
    }
    return true;
  });
}

}  // namespace kpx
