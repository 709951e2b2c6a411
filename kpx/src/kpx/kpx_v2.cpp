// The reader of format version 2.

#include <spdlog/spdlog.h>

#include "fs_bridge.h"
#include "kpx/format.h"
#include "kpx/kpx_v2.h"
#include "kpx/loader.h"
#include "kpx/model.h"
#include "kpx_v2_fields.h"

namespace kpx {

namespace {

// Kept apart from the other format versions' helpers, which share these
// names when the files are compiled together.
namespace v2_reader {

// The least each entry occupies, for bounding counts read from the file
// before anything is allocated or looped over.
constexpr uint64_t kMinBundleBytes = 44;     // five tags with empty counts, bundle end
constexpr uint64_t kCoreBytes = 36;          // id, three addresses, flags, end word
constexpr uint64_t kTargetBytes = 16;        // id, flags, address
constexpr uint64_t kMinInputBytes = 40;      // target count, six shape words, flags, sub-checksum, end word
constexpr uint64_t kMinOutputBytes = 52;     // the same with nine shape words
constexpr uint64_t kMinReferenceBytes = 8;   // element count, sub-checksum
constexpr uint64_t kMinSectionBytes = 20;    // target count, flags, size, sub-checksum, end word
constexpr uint64_t kMinMetadatumBytes = 16;  // flags, size, zero word, end word

// One load: the file, the variant and where extracted payloads go.
struct Reading {
  Loader& loader;
  Model& model;
  const std::string& path;
  bool inPlace;
  uint32_t variant;
};

bool isEfficient(uint32_t reposition) { return reposition >= 1 && reposition <= 3; }

// The end word after a record; logs "Organizing <what> : ..." when another
// word stands there.
bool readEndWord(Loader& loader, const char* what) {
  const uint32_t word = loader.read<uint32_t>();
  if (loader.failed()) return false;
  if (word == v2::kEndWord) return true;
  SPDLOG_ERROR("Organizing {} : Boundary has been compromised.", what);
  return false;
}

// Inputs and outputs carry the address before the flags, section binaries
// the flags before the address.
enum class TargetOrder { AddressFirst, FlagsFirst };

bool readTargets(std::vector<Target>& list, Loader& loader, TargetOrder order) {
  const uint32_t count = loader.read<uint32_t>();
  if (!loader.require(count, kTargetBytes)) return false;
  list.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    Target target;
    const uint32_t id = loader.read<uint32_t>();
    uint32_t flags = 0;
    if (order == TargetOrder::FlagsFirst) flags = loader.read<uint32_t>();
    target.address = loader.read<uint64_t>();
    if (order == TargetOrder::AddressFirst) flags = loader.read<uint32_t>();
    if (loader.failed()) return false;
    target.cluster = unpackCluster(id);
    target.core = unpackCore(id);
    v2::decodeTargetFlags(flags, target);
    list.push_back(std::move(target));
  }
  return true;
}

// Like the references of later versions, but without a marker after each.
template <typename R>
bool readReferences(R& record, Loader& loader) {
  const uint32_t count = loader.read<uint32_t>();
  if (!loader.require(count, kMinReferenceBytes)) return false;
  record.references.reserve(count);
  for (uint32_t r = 0; r < count; ++r) {
    const uint32_t k = loader.read<uint32_t>();
    if (!loader.require(k, 3 * sizeof(int32_t), 4)) return false;
    RepositionReference reference;
    for (auto* list : {&reference.src, &reference.num, &reference.dst}) {
      list->resize(k);
      for (uint32_t i = 0; i < k; ++i) (*list)[i] = loader.read<int32_t>();
    }
    if (!loader.skip(4)) return false;
    record.references.push_back(std::move(reference));
  }
  return true;
}

void readShape(Shape3& shape, Loader& loader) {
  for (uint32_t& value : shape) value = loader.read<uint32_t>();
}

// The entry of an input (hasReshaped: its reshaped shape is stored) or an
// output (always stored); carriesReferences says whether this variant
// stores the references of such records.
template <typename R>
bool readIoEntry(R& record, Loader& loader, bool hasReshaped, bool carriesReferences, const char* what) {
  if (!readTargets(record.targets, loader, TargetOrder::AddressFirst)) return false;
  readShape(record.originalShape, loader);
  readShape(record.shape, loader);
  if (hasReshaped) {
    readShape(record.reshapedShape, loader);
  } else {
    record.reshapedShape = record.originalShape;
  }
  const uint32_t flags = loader.read<uint32_t>();
  if (loader.failed()) return false;
  record.channelWiseScale = (flags & 1u) != 0;
  const uint32_t reposition = flags >> 1 & 7u;
  if (carriesReferences) {
    record.repositionType = reposition == 7 ? RepositionType::Error : static_cast<RepositionType>(reposition);
    if (isEfficient(reposition) && !readReferences(record, loader)) return false;
  } else {
    // Where the variant stores no references the type cannot be one that
    // needs them.
    record.repositionType = RepositionType::Default;
  }
  loader.readScales(record);
  if (loader.failed() || !readEndWord(loader, what)) return false;
  // Version 2 stores none of these: every record of it was made for these
  // types, symmetric.
  record.ioType = IOType::Normal;
  record.userDataTypes = {DataType::Float32, DataType::Int8};
  record.npuDataType = DataType::Int8;
  record.asymmetric = false;
  record.zeroPoints.assign(record.scales.size(), 0);
  return true;
}

bool readCores(Bundle& bundle, Loader& loader) {
  const uint32_t tag = loader.read<uint32_t>();
  if (loader.failed()) return false;
  if (tag != kTagCores) {
    SPDLOG_ERROR("Wrong Core Config Magic!, {}", tag);
    return false;
  }
  const uint32_t count = loader.read<uint32_t>();
  if (!loader.require(count, kCoreBytes)) return false;
  std::vector<CoreConfig> cores;
  cores.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    CoreConfig core;
    const uint32_t id = loader.read<uint32_t>();
    core.statusRegisterAddr = loader.read<uint64_t>();
    core.controlRegisterAddr = loader.read<uint64_t>();
    core.ddrAddr = loader.read<uint64_t>();
    const uint32_t flags = loader.read<uint32_t>();
    if (loader.failed() || !readEndWord(loader, "core")) return false;
    core.cluster = unpackCluster(id);
    core.core = unpackCore(id);
    v2::decodeCoreFlags(flags, core);
    cores.push_back(std::move(core));
  }
  bundle.setCores(std::move(cores));
  return true;
}

bool readInputs(Bundle& bundle, const Reading& reading) {
  Loader& loader = reading.loader;
  loader.skip(4);
  const uint32_t count = loader.read<uint32_t>();
  const bool stored = reading.variant == kVersion2_2;
  if (!loader.require(count, kMinInputBytes + (stored ? 12 : 0))) return false;
  std::vector<Input> inputs;
  inputs.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    Input input;
    if (!readIoEntry(input, loader, stored, stored, "input")) return false;
    inputs.push_back(std::move(input));
  }
  bundle.setInputs(std::move(inputs));
  return true;
}

bool readOutputs(Bundle& bundle, const Reading& reading) {
  Loader& loader = reading.loader;
  loader.skip(4);
  const uint32_t count = loader.read<uint32_t>();
  if (!loader.require(count, kMinOutputBytes)) return false;
  std::vector<Output> outputs;
  outputs.reserve(count);
  const bool references = reading.variant != kVersion2_0;
  for (uint32_t i = 0; i < count; ++i) {
    Output output;
    if (!readIoEntry(output, loader, true, references, "output")) return false;
    outputs.push_back(std::move(output));
  }
  bundle.setOutputs(std::move(outputs));
  return true;
}

bool readSections(Bundle& bundle, uint32_t bundleIndex, const Reading& reading) {
  Loader& loader = reading.loader;
  std::vector<uint8_t> buffer;  // sized on the first extracted payload
  loader.skip(4);
  const uint32_t count = loader.read<uint32_t>();
  if (!loader.require(count, kMinSectionBytes)) return false;
  std::vector<SectionBinary> sections;
  sections.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    SectionBinary section;
    if (!readTargets(section.targets, loader, TargetOrder::FlagsFirst)) return false;
    const uint32_t flags = loader.read<uint32_t>();
    section.payloadSize = loader.read<uint32_t>();
    if (loader.failed()) return false;
    section.noPayload = (flags & 1u) != 0;
    section.secondFlag = (flags >> 1 & 1u) != 0;
    section.sectionIdentifier = static_cast<SectionIdentifier>(flags >> 2 & 0x1fu);
    section.inPlace = reading.inPlace;
    if (!readSectionBinaryPayload(section, loader, bundleIndex, i, reading.path, reading.model, buffer)) {
      return false;
    }
    loader.skip(4);
    if (loader.failed() || !readEndWord(loader, "KPX")) return false;
    sections.push_back(std::move(section));
  }
  bundle.setSectionBinaries(std::move(sections));
  return true;
}

// Copies a metadata payload out of the model file. The name carries the
// bundle's index as well as the entry's, so that the entries of different
// bundles never share a file.
bool extractMetadatum(Metadatum& entry, uint32_t bundleIndex, uint32_t index, const Reading& reading,
                      std::vector<uint8_t>& buffer) {
  const std::string name = "model" + std::to_string(bundleIndex) + "_meta" + std::to_string(index) + ".bin";
  if (reading.model.getDirectory().empty()) {
    // A bare name would land in the working directory and never be removed.
    SPDLOG_ERROR("Failed to write a metadata file ({}).", name);
    return false;
  }
  entry.payloadPath = fsb::join(reading.model.getDirectory(), name);
  const ExtractResult result = extractPayload(reading.loader, entry.size, entry.payloadPath, reading.model, buffer);
  if (result.error == ExtractError::None) return true;
  SPDLOG_ERROR("Failed to write a metadata file ({}).", entry.payloadPath);
  return false;
}

bool readMetadata(Bundle& bundle, uint32_t bundleIndex, const Reading& reading) {
  Loader& loader = reading.loader;
  std::vector<uint8_t> buffer;
  loader.skip(4);
  const uint32_t count = loader.read<uint32_t>();
  if (!loader.require(count, kMinMetadatumBytes)) return false;
  std::vector<Metadatum> entries;
  entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    Metadatum entry;
    const uint32_t flags = loader.read<uint32_t>();
    entry.size = loader.read<uint32_t>();
    if (!loader.require(entry.size, 1)) return false;
    entry.preprocessing = (flags & 1u) != 0;
    entry.postprocessing = (flags >> 1 & 1u) != 0;
    entry.hardware = (flags >> 2 & 1u) != 0;
    entry.inPlace = reading.inPlace;
    if (reading.inPlace) {
      entry.payloadPath = fsb::absolute(reading.path);
      entry.offset = loader.getOffset();
      if (!loader.skip(entry.size)) return false;
    } else if (!extractMetadatum(entry, bundleIndex, i, reading, buffer)) {
      return false;
    }
    loader.skip(4);
    if (loader.failed() || !readEndWord(loader, "metadata")) return false;
    entries.push_back(std::move(entry));
  }
  bundle.setMetadata(std::move(entries));
  return true;
}

bool readBundle(Bundle& bundle, uint32_t index, const Reading& reading) {
  if (!readCores(bundle, reading.loader)) return false;
  if (!readInputs(bundle, reading)) return false;
  if (!readOutputs(bundle, reading)) return false;
  if (!readSections(bundle, index, reading)) return false;
  if (!readMetadata(bundle, index, reading)) return false;
  const uint32_t end = reading.loader.read<uint32_t>();
  if (reading.loader.failed()) return false;
  if (end != kBundleEndV2) {
    SPDLOG_ERROR("Organizing KPX bundle : Boundary has been compromised.");
    return false;
  }
  bundle.setInferenceScenario(InferenceScenario::Normal);
  return true;
}

}  // namespace v2_reader

}  // namespace

bool loadV2(const std::string& path, Model& model, bool inPlace) {
  Loader loader(path);
  if (!loader.isOpen()) return false;
  if (!getChecksumVerified(loader, HeaderForm::V2ToV5)) return false;
  if (!loadKPXHeader(model, loader, isVersion2, HeaderForm::V2ToV5)) return false;
  const v2_reader::Reading reading{loader, model, path, inPlace, model.getFormatVersion()};

  const uint32_t tag = loader.read<uint32_t>();
  if (loader.failed()) return false;
  if (tag != kTagBody) {
    SPDLOG_ERROR("Wrong KPX Body Magic, {}", tag);
    return false;
  }
  const uint32_t count = loader.read<uint32_t>();
  if (!loader.require(count, v2_reader::kMinBundleBytes)) return false;
  std::vector<Bundle> bundles;
  bundles.reserve(count);
  for (uint32_t b = 0; b < count; ++b) {
    Bundle bundle;
    if (!v2_reader::readBundle(bundle, b, reading)) return false;
    bundles.push_back(std::move(bundle));
  }
  model.setMetadata(bundles.empty() ? std::vector<Metadatum>{} : bundles.front().getMetadata());
  model.setBundles(std::move(bundles));
  return true;
}

}  // namespace kpx
