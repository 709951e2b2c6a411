#include "fixture_model.h"

#include <optional>
#include <stdexcept>
#include <vector>

#include "emu/programs.h"
#include "hwdep/hw_dep.h"
#include "kpx/format.h"

namespace fixture {

namespace {

using quenlark::Platform;

kpx::HardwareVersion versionOf(const std::string& hardware) {
  if (hardware == "tarsa-rb") return kpx::HardwareVersion::TarsaRB;
  if (hardware == "bellmir-ra") return kpx::HardwareVersion::BellmirRA;
  if (hardware == "bellmir-rb") return kpx::HardwareVersion::BellmirRB;
  throw std::invalid_argument("no fixture model for \"" + hardware + "\"");
}

// The cores of the hardware that run programs of their own.
std::vector<quenlark::CoreId> localCores(const std::string& hardware) {
  const Platform platform(hardware);
  std::vector<quenlark::CoreId> cores;
  for (const Platform::Cluster cluster : platform.getClusters())
    for (const Platform::Core core : platform.getClusterInfo(cluster).getCores()) {
      const quenlark::CoreId id{static_cast<quenlark::Cluster>(cluster), static_cast<quenlark::Core>(core)};
      if (id.core != quenlark::Core::GlobalCore) cores.push_back(id);
    }
  return cores;
}

// A fixed-address model names device addresses: the offset in the DDR
// window of the core, as the hardware description places it.
kpx::Target targetOn(const Platform& platform, const kpx::CoreConfig& core, uint64_t offset) {
  Platform::ClusterInfo cluster = platform.getClusterInfo(static_cast<Platform::Cluster>(core.cluster));
  kpx::Target target;
  target.coreConfig = core;
  target.address =
      cluster.getOrAddCoreInfo(static_cast<Platform::Core>(core.core)).getAddress(Platform::MemorySection::DDR) +
      offset;
  target.absolute = true;
  return target;
}

template <typename IO>
IO tensor(const char* name, const Platform& platform, const std::vector<kpx::CoreConfig>& cores, uint64_t offset,
          float scale) {
  IO io;
  io.name = name;
  io.ioType = kpx::IOType::Normal;
  const kpx::Shape3 shape{kHeight, kWidth, kChannels};
  io.originalShape = shape;
  io.reshapedShape = shape;
  io.shape = shape;
  io.scales = {scale};
  io.zeroPoints = {0};
  io.repositionType = kpx::RepositionType::Default;
  io.npuDataType = kpx::DataType::Int8;
  for (const kpx::CoreConfig& core : cores) io.targets.push_back(targetOn(platform, core, offset));
  return io;
}

bool fixtureProgram(emu::ProgramContext& context) {
  const std::optional<emu::MemorySpan> ddr = context.section("DDR");
  if (!ddr) {
    context.fault(0, "the core has no DDR window");
    return false;
  }
  return emu::programs::addOne(ddr->address + kImageOffset, ddr->address + kScoresOffset, kElements)(context);
}

}  // namespace

kpx::Model fixtureModel(const std::string& hardware) {
  const kpx::HardwareVersion version = versionOf(hardware);
  const Platform platform(hardware);
  std::vector<kpx::CoreConfig> cores;
  for (const quenlark::CoreId& id : localCores(hardware)) {
    kpx::CoreConfig config;
    config.cluster = static_cast<uint32_t>(id.cluster);
    config.core = static_cast<uint32_t>(id.core);
    config.coreMode = kpx::CoreMode::Single;
    cores.push_back(config);
  }
  auto image = tensor<kpx::Input>("image", platform, cores, kImageOffset, kInputScale);
  image.userDataTypes = {kpx::DataType::Float32, kpx::DataType::Int8, kpx::DataType::Uint8};
  auto scores = tensor<kpx::Output>("scores", platform, cores, kScoresOffset, kOutputScale);
  scores.userDataTypes = {kpx::DataType::Float32, kpx::DataType::Int8};

  kpx::SectionBinary program;
  program.sectionIdentifier = kpx::SectionIdentifier::DDR_IMEM;
  program.payloadSize = 0x1000;
  program.noPayload = true;
  for (const kpx::CoreConfig& core : cores) program.targets.push_back(targetOn(platform, core, kProgramOffset));

  kpx::Bundle bundle;
  bundle.setInferenceScenario(kpx::InferenceScenario::Normal);
  bundle.setCores(cores);
  bundle.setInputs({image});
  bundle.setOutputs({scores});
  bundle.setSectionBinaries({program});

  kpx::Model model;
  model.setHeader(kpx::kVersion7_1, 0x80500, version);
  model.setBundles({bundle});
  return model;
}

kpx::Model languageModel(const std::string& hardware) {
  kpx::Model model = fixtureModel(hardware);
  const Platform platform(hardware);
  kpx::Bundle& bundle = model.getBundles().front();
  uint64_t offset = kCacheOffset;
  const auto designation = [&](const char* name, uint64_t size, kpx::CacheType type) {
    kpx::CacheDesignation cache;
    cache.name = name;
    cache.size = size;
    cache.type = type;
    for (uint32_t slot = 0; slot < 2; ++slot, offset += size) {
      kpx::CacheBatch batch;
      batch.index = slot;
      for (const kpx::CoreConfig& core : bundle.getCores()) batch.targets.push_back(targetOn(platform, core, offset));
      cache.batches.push_back(batch);
    }
    return cache;
  };
  const kpx::CacheDesignation key = designation("key", kKeyCacheSize, kpx::CacheType::Batch);
  const kpx::CacheDesignation tail = designation("tail", kTailCacheSize, kpx::CacheType::FixedTailCache);
  bundle.setCacheDesignations({key, tail});
  return model;
}

void attachFixtureProgram(emu::CardModel& card) {
  for (const quenlark::CoreId& core : localCores(card.addressMap().hardwareName))
    card.attachProgram(core, fixtureProgram);
}

void attachInterpreter(emu::CardModel& card) {
  for (const quenlark::CoreId& core : localCores(card.addressMap().hardwareName))
    card.attachProgram(core, emu::programs::interpreter());
}

kpx::HardwareVersion hardwareVersion(const std::string& hardware) { return versionOf(hardware); }

void setLatency(emu::CardModel& card, std::chrono::microseconds latency) {
  for (const quenlark::CoreId& core : localCores(card.addressMap().hardwareName)) card.setLatency(core, latency);
}

}  // namespace fixture
