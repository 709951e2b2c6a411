// Targets, the core list "@CRE" and the section binaries "@BIN" of format
// versions 4 and later.

#include <climits>

#include <spdlog/spdlog.h>

#include "kpx/model.h"
#include "kpx/record_io.h"
#include "model_frame.h"
#include "section_binaries.h"

namespace kpx {

namespace {

// Four 4-byte words (id, flags, extra and one that is skipped) and the 8-byte address.
constexpr uint64_t kTargetBytes = 24;
constexpr uint64_t kCoreEntryBytes = 12;       // id, flags, marker
constexpr uint64_t kMinSectionBytes = 24;      // flags, target count, size, sub-checksum, marker

// Undoes the shifts of coreFlagsWord: core bits start at bit 5, cluster bits at bit 11. The first
// helper is handed the word unmasked, so the cluster bits still stand above the six core bits.
void decodeCoreFlags(uint32_t flags, CoreConfig& core) {
  core.coreMode = static_cast<CoreMode>(flags & 0xfu);
  coreBitsToCores(flags >> 5, core.targetCores);
  clusterBitsToClusters(flags >> 11, core.targetClusters);
}

}  // namespace

// Packs the mode from bit 0, the cores into bits 5 to 10 and the clusters into bits 11 and 12.
// Mode 0, core 2, no target cores and target cluster 0x10000 give 2 << 5 | 1 << 11 = 0x840.
// Returns nullopt when the mode does not fit; callers then abandon the save.
std::optional<uint32_t> coreFlagsWord(const CoreConfig& core) {
  const uint32_t mode = static_cast<uint32_t>(core.coreMode);
  // A mode beyond five bits would run into the core bits.
  if (mode > 0x1f) {
    SPDLOG_ERROR("Core mode {} does not fit the core flags", mode);
    return std::nullopt;
  }
  // Each identifier names bit (id - 1) taken modulo 32; of those only the
  // low six core bits and two cluster bits are kept.
  uint32_t coreBits = 1u << ((core.core - 1) & 31u);
  for (uint32_t id : core.targetCores) {
    if (id != 0xfffd && id != kGlobalCore) coreBits |= 1u << ((id - 1) & 31u);
  }
  uint32_t clusterBits = 0;
  // The cluster number sits in the upper half of the identifier: 0x20000 is cluster 2 and sets bit
  // 1. Number 0 wraps to bit 31, which the mask below drops.
  for (uint32_t cluster : core.targetClusters) clusterBits |= 1u << (((cluster >> 16) - 1) & 31u);
  return mode | (coreBits & 0x3fu) << 5 | (clusterBits & 3u) << 11;
}

void loadTarget(Target& target, Loader& loader) {
  const uint32_t id = loader.read<uint32_t>();
  const uint32_t flags = loader.read<uint32_t>();
  const uint32_t extra = loader.read<uint32_t>();
  loader.skip(4);
  const uint64_t address = loader.read<uint64_t>();
  // Nothing is stored until all fields have been read, so a failed read leaves target as it was
  // passed in.
  if (loader.failed()) return;
  target.coreConfig.cluster = unpackCluster(id);
  target.coreConfig.core = unpackCore(id);
  decodeCoreFlags(flags, target.coreConfig);
  target.absolute = (extra & 1u) != 0;
  // Bit 0 of extra is the absolute flag and the six bits above it are the section: 0x0b means
  // absolute, section 5.
  target.section = extra >> 1 & 0x3fu;
  target.address = address;
}

void loadTargets(std::vector<Target>& list, Loader& loader) {
  const uint32_t count = loader.read<uint32_t>();
  // The count comes from the file, so it is checked at 24 bytes an entry before the loop relies on
  // it. No result is returned; readSection tests loader.failed() afterwards instead.
  if (!loader.require(count, kTargetBytes)) return;
  for (uint32_t i = 0; i < count && !loader.failed(); ++i) {
    Target target;
    loadTarget(target, loader);
    if (!loader.failed()) list.push_back(std::move(target));
  }
}

// False means that a target's flags cannot be encoded. Failed writes are not tested here, because
// the saver latches them and commit() then fails.
bool attachTargets(const std::vector<Target>& list, Saver& saver, bool ownCoreFirst) {
  saver.writeWord(static_cast<uint32_t>(list.size()));
  for (const Target& target : list) {
    const std::optional<uint32_t> flags = coreFlagsWord(target.coreConfig);
    if (!flags) return false;
    // Chooses which identifier is stored; section binaries pass false and so store the cluster and
    // core of the target's own configuration.
    saver.writeWord(ownCoreFirst ? target.placementId() : (target.coreConfig.cluster | target.coreConfig.core));
    saver.writeWord(*flags);
    saver.writeWord(target.section << 1 | static_cast<uint32_t>(target.absolute));
    // Fills the word that loadTarget skips and keeps the address at byte 16 of the entry.
    saver.writeWord(0);
    saver.writeU64(target.address);
  }
  return true;
}

bool loadCores(Bundle& bundle, Loader& loader) {
  std::vector<CoreConfig> cores;
  const auto readCore = [&loader](CoreConfig& core, uint32_t) {
    const uint32_t id = loader.read<uint32_t>();
    const uint32_t flags = loader.read<uint32_t>();
    if (loader.failed() || !readBoundary(loader, "Core")) return false;
    core.cluster = unpackCluster(id);
    core.core = unpackCore(id);
    decodeCoreFlags(flags, core);
    // The stored entry has no room for these two sizes, so they start at zero.
    core.sizePeInput = 0;
    core.sizePeOutput = 0;
    return true;
  };
  if (!loadSectionEntries(loader, kTagCores, "Core Config", kCoreEntryBytes, cores, readCore) ||
      !readBoundary(loader, "Cores")) {
    return false;
  }
  // Reached only after the section's closing marker matched, so a failed load leaves the bundle's
  // cores unchanged.
  bundle.setCores(std::move(cores));
  return true;
}

bool attach_cores(const Bundle& bundle, Saver& saver) {
  saver.writeWord(kTagCores);
  saver.writeWord(static_cast<uint32_t>(bundle.getCores().size()));
  for (const CoreConfig& core : bundle.getCores()) {
    const std::optional<uint32_t> flags = coreFlagsWord(core);
    if (!flags) return false;
    saver.writeWord(core.cluster | core.core);
    saver.writeWord(*flags);
    saver.writeWord(kBoundary);
  }
  saver.writeWord(kBoundary);
  return true;
}

bool loadSectionBinaryList(Bundle& bundle, Loader& loader, uint32_t bundleIndex, const std::string& path,
                           Model& model, bool inPlace, const SectionBinaryForm& form) {
  std::vector<uint8_t> buffer;  // sized on the first extracted payload
  std::vector<SectionBinary> sections;
  // Reads one record in the order attachSectionBinaryList writes it: flags, targets, size,
  // payload, sub-checksum, marker. The form decides how targets are read and whether the size
  // takes 8 or 4 bytes.
  const auto readSection = [&](SectionBinary& section, uint32_t i) {
    const uint32_t flags = loader.read<uint32_t>();
    form.readTargets(section.targets, loader);
    section.payloadSize = form.wide ? loader.read<uint64_t>() : loader.read<uint32_t>();
    if (loader.failed()) return false;
    section.noPayload = (flags & 1u) != 0;
    section.secondFlag = (flags >> 1 & 1u) != 0;
    section.sectionIdentifier = static_cast<SectionIdentifier>(flags >> 2 & 0x1fu);
    section.attributeByte = static_cast<uint8_t>(flags >> 8);
    section.inPlace = inPlace;
    if (!readSectionBinaryPayload(section, loader, bundleIndex, i, path, model, buffer)) return false;
    // Steps over the sub-checksum word, which the writer stores even for a section without
    // payload, so that the next read meets the marker.
    loader.skip(4);
    const bool closed = form.wide ? readBoundaryShowingWord(loader, "Section Binary")
                                  : !loader.failed() && readBoundary(loader, "Section Binary");
    return closed;
  };
  if (!loadSectionEntries(loader, kTagBinaries, "Binary", form.minSectionBytes, sections, readSection)) return false;
  bundle.setSectionBinaries(std::move(sections));
  return readBoundary(loader, "Section Binaries");
}

bool attachSectionBinaryList(const Bundle& bundle, Saver& saver, const SectionBinaryForm& form) {
  saver.writeWord(kTagBinaries);
  saver.writeWord(static_cast<uint32_t>(bundle.getSectionBinaries().size()));
  for (const SectionBinary& section : bundle.getSectionBinaries()) {
    // The size goes into the file ahead of the payload, so it has to be settled before any byte is
    // copied. The same value later limits the copy.
    uint64_t size = section.payloadSize;
    if (!section.noPayload &&
        !payloadAvailable(section.payloadPath, section.inPlace, section.payloadOffset, section.payloadSize, size)) {
      SPDLOG_ERROR("Metadata payload does not exist : {}", section.payloadPath);
      return false;
    }
    // Checked before the cast to 32 bits below, which would store a size of 2^32 + 5 as 5 and
    // misplace everything after the payload.
    if (!form.wide && size > UINT32_MAX) {
      SPDLOG_ERROR("Section binary of {} bytes does not fit the 32-bit size word of version 3", size);
      return false;
    }
    // Bit 0 is noPayload, bit 1 secondFlag, bits 2 to 6 the identifier and bits 8 to 15 the
    // attribute byte; bit 7 stays 0. Identifier 3 with attribute 2 and both flags clear gives 0x0c
    // | 0x200 = 0x20c.
    saver.writeWord(static_cast<uint32_t>(section.noPayload) | static_cast<uint32_t>(section.secondFlag) << 1 |
                    (static_cast<uint32_t>(section.sectionIdentifier) << 2 & 0x7cu) |
                    static_cast<uint32_t>(section.attributeByte) << 8);
    if (!form.writeTargets(section.targets, saver, false)) return false;
    if (form.wide) {
      saver.writeU64(size);
    } else {
      saver.writeWord(static_cast<uint32_t>(size));
    }
    // Without a payload no bytes follow the size, but the sub-checksum word is still written, as
    // 0, to keep the record's layout.
    if (section.noPayload) {
      saver.writeWord(0);
    } else {
      saver.beginSubChecksum();
      const bool ok = saver.writePayloadFile(section.payloadPath, section.inPlace, section.payloadOffset, size);
      // Ends the sub-checksum even when the copy failed, and before the word itself is written, so
      // the sum covers the payload bytes alone.
      saver.writeWord(saver.endSubChecksum());
      if (!ok) {
        SPDLOG_ERROR("Metadata payload does not exist : {}", section.payloadPath);
        return false;
      }
    }
    saver.writeWord(kBoundary);
  }
  saver.writeWord(kBoundary);
  return true;
}

namespace {

// Shared by the load and attach functions below, so that both sides use the same target layout and
// 64-bit sizes.
constexpr SectionBinaryForm kSectionBinaries{kMinSectionBytes, loadTargets, attachTargets, true};

}  // namespace

bool loadSectionBiaries(Bundle& bundle, Loader& loader, uint32_t bundleIndex, const std::string& path, Model& model,
                        bool inPlace) {
  return loadSectionBinaryList(bundle, loader, bundleIndex, path, model, inPlace, kSectionBinaries);
}

bool attach_binary(const Bundle& bundle, Saver& saver) {
  return attachSectionBinaryList(bundle, saver, kSectionBinaries);
}

}  // namespace kpx
