// The reader of format version 3.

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
namespace v3_reader {

// The least each entry occupies, for bounding counts read from the file.
constexpr uint64_t kMinBundleBytes = 68;     // five empty records and a marker
constexpr uint64_t kMinCoreBytes = 36;       // id, flags, three addresses, marker
constexpr uint64_t kTargetBytes = 24;
constexpr uint64_t kMinIoBytes = 76;         // name and target counts, words, sub-checksum, marker
constexpr uint64_t kMinSectionBytes = 20;    // flags, target count, size, sub-checksum, marker

void decodeCoreFlags(uint32_t flags, CoreConfig& core) {
  coreBitsToCores(flags >> 12, core.targetCores);
  clusterBitsToClusters(flags >> 18, core.targetClusters);
}

bool readCores(Bundle& bundle, Loader& loader) {
  std::vector<CoreConfig> cores;
  const auto readCore = [&loader](CoreConfig& core, uint32_t) {
    const uint32_t id = loader.read<uint32_t>();
    const uint32_t flags = loader.read<uint32_t>();
    core.statusRegisterAddr = loader.read<uint64_t>();
    core.controlRegisterAddr = loader.read<uint64_t>();
    core.ddrAddr = loader.read<uint64_t>();
    if (loader.failed() || !readBoundary(loader, "Core")) return false;
    core.cluster = unpackCluster(id);
    core.core = unpackCore(id);
    const uint32_t mode = flags & 3u;
    core.coreMode = mode == 3 ? CoreMode::Error : static_cast<CoreMode>(mode);
    core.sizePeInput = 1u << (flags >> 2 & 0xfu);
    core.sizePeOutput = 1u << (flags >> 6 & 0xfu);
    core.flag = (flags >> 10 & 1u) != 0;
    decodeCoreFlags(flags, core);
    return true;
  };
  if (!loadSectionEntries(loader, kTagCores, "Core Config", kMinCoreBytes, cores, readCore) ||
      !readBoundary(loader, "Cores")) {
    return false;
  }
  bundle.setCores(std::move(cores));
  return true;
}

// Reads one I/O entry of an input or output (the same form for both).
template <typename R>
bool readIoEntry(R& record, Loader& loader, const char* name) {
  record.name = loader.readString();
  v3::readTargets(record.targets, loader);
  record.auxiliaryWord = loader.read<uint64_t>();
  const uint32_t flags = loader.read<uint32_t>();
  for (auto* shape : {&record.axisSeqLens, &record.reshapedShape, &record.originalShape, &record.shape}) {
    for (uint32_t& value : *shape) value = loader.read<uint32_t>();
  }
  if (loader.failed()) return false;
  record.channelWiseScale = (flags & 1u) != 0;
  const uint32_t reposition = flags >> 1 & 7u;
  record.repositionType = reposition == 7 ? RepositionType::Error : static_cast<RepositionType>(reposition);
  record.ioType = static_cast<IOType>(static_cast<int8_t>(static_cast<uint8_t>(flags >> 4)));
  loader.readScales(record);
  loader.readRepositionReferences(record);
  if (loader.failed()) return false;
  // Version 3 carries none of these; every record of it was made for these
  // types, symmetric.
  record.userDataTypes = {DataType::Float32, DataType::Int8};
  record.npuDataType = DataType::Int8;
  record.asymmetric = false;
  record.zeroPoints.assign(record.scales.size(), 0);
  return readBoundary(loader, name);
}

constexpr SectionBinaryForm kSectionBinaries{kMinSectionBytes, v3::readTargets, nullptr, false};

bool readBundle(Bundle& bundle, Loader& loader, uint32_t index, const std::string& path, Model& model,
                bool inPlace) {
  if (!loadBodyMetaData(bundle, loader, index, model, path, inPlace)) return false;
  if (!readCores(bundle, loader)) return false;
  ImpliedSequenceLengths sequenceLengths;
  const auto readEntry = [&loader](auto& record, const char* name) { return readIoEntry(record, loader, name); };
  if (!loadIoSectionPair(bundle, loader, kMinIoBytes, kMinIoBytes, &sequenceLengths, readEntry)) return false;

  if (!loadSectionBinaryList(bundle, loader, index, path, model, inPlace, kSectionBinaries)) return false;
  if (!readBoundary(loader, "KPX Bundle")) return false;
  bundle.setSequenceLengths(std::move(sequenceLengths.entries()));
  return true;
}

}  // namespace v3_reader

}  // namespace

namespace v3 {

void readTargets(std::vector<Target>& list, Loader& loader) {
  const uint32_t count = loader.read<uint32_t>();
  if (!loader.require(count, v3_reader::kTargetBytes)) return;
  for (uint32_t i = 0; i < count; ++i) {
    Target target;
    const uint32_t id = loader.read<uint32_t>();
    const uint32_t flags = loader.read<uint32_t>();
    const uint32_t extra = loader.read<uint32_t>();
    loader.skip(4);
    target.address = loader.read<uint64_t>();
    if (loader.failed()) return;
    target.coreConfig.cluster = unpackCluster(id);
    target.coreConfig.core = unpackCore(id);
    // Unlike a core entry, a placement keeps mode 3 as Global4.
    target.coreConfig.coreMode = static_cast<CoreMode>(flags & 3u);
    v3_reader::decodeCoreFlags(flags, target.coreConfig);
    target.absolute = (extra & 1u) != 0;
    target.section = extra >> 1 & 0x3fu;
    list.push_back(std::move(target));
  }
}

}  // namespace v3

bool loadV3(const std::string& path, Model& model, bool inPlace) {
  return loadBundledModel(path, model, inPlace, isVersion3, HeaderForm::V2ToV5, v3_reader::kMinBundleBytes,
                          v3_reader::readBundle);
}

}  // namespace kpx
