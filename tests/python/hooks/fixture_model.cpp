/*
 * Builds kpx models in memory and attaches to emulated cards the callables that play their
 * programs. The two halves meet through the offsets and RMEM words of the header: a model puts
 * them into its targets, and the attached callable computes the same addresses again from the
 * windows of the core it runs on. localCores gives both halves the same set of cores.
 * languageModel starts from fixtureModel and extends its one bundle; its card needs
 * attachLanguageModelPrograms, which tells a request from a rearrangement by the state of the RMEM
 * words.
 */
#include "fixture_model.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <vector>

#include "emu/programs.h"
#include "hwdep/hw_dep.h"
#include "kpx/format.h"

namespace fixture {

namespace {

using quenlark::Platform;

// fixtureModel calls this before it builds a Platform, so an unknown name ends in this exception
// and not in whatever Platform does with it.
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
      // GlobalCore is left out here, so it gets neither a target in a model nor an attached
      // program nor a latency.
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
  // With kScoresOffset, for example, the address is the start of this core's DDR window plus
  // 0x80000, so the same offset gives a different address wherever the windows differ.
  target.address =
      cluster.getOrAddCoreInfo(static_cast<Platform::Core>(core.core)).getAddress(Platform::MemorySection::DDR) +
      offset;
  target.absolute = true;
  return target;
}

// Fills the fields that kpx::Input and kpx::Output have in common, with one target per core at the
// same offset. The caller still has to set userDataTypes, which differ between the two.
template <typename IO>
IO tensor(const char* name, const Platform& platform, const std::vector<kpx::CoreConfig>& cores, uint64_t offset,
          float scale) {
  IO io;
  io.name = name;
  io.ioType = kpx::IOType::Normal;
  // 2 x 4 x 64 makes 512 Int8 values, so a tensor takes 512 bytes and the image ends far below the
  // scores at 0x80000.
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

// Looks the DDR window up on each run, so one function serves all the cores without knowing their
// addresses. addOne returns a callable for the two addresses, which is called at once on the same
// context.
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
  // The section states a size but carries no bytes: on the emulated card the attached callable
  // does the work. It spans 0x100000 to 0x100FFF of the window, clear of the image, the scores and
  // the caches.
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

kpx::Model languageModel(const std::string& hardware, const std::string& rearrangePayload) {
  kpx::Model model = fixtureModel(hardware);
  const Platform platform(hardware);
  // A reference into the model, so the setters below change the model that is returned.
  kpx::Bundle& bundle = model.getBundles().front();

  kpx::SequenceLength length;
  length.type = kpx::SequenceLengthType::Default;
  length.cache = true;
  length.maxSeqLen = 1;
  // The limit of 200 positions stays below the 256 bytes of a "key" slot, where the rearrangement
  // program counts one byte a position.
  length.maxCache = kMaxCacheSize;
  length.inputAxes[0] = {{kpx::SequenceLengthAxisType::SequenceLength, kpx::Axis::Height, 1.0f, 0.0f}};
  // The total-length entry must stay first in this list, since rmemsCache below names entry 0.
  std::vector<kpx::RmemId> rmem{{kpx::RmemType::CacheSize, kTotalLengthRmem, 1.0f, 0.0f}};
  // Relies on eight consecutive RmemType values from CacheTailStart on. j = 0 goes to word 20 and
  // j = 7 to word 27, the order in which the attached program reads them as v[0] to v[7].
  for (uint32_t j = 0; j < 8; ++j)
    rmem.push_back({static_cast<kpx::RmemType>(static_cast<int>(kpx::RmemType::CacheTailStart) + static_cast<int>(j)),
                    kFirstRearrangeRmem + j, 1.0f, 0.0f});
  length.rmemsCache = {0};
  bundle.setRmemIds(rmem);
  bundle.setSequenceLengths({length});
  std::vector<kpx::Input> inputs = bundle.getInputs();
  // Ties the first axis, the height, to sequence length 0, the only one set; -1 leaves width and
  // channels without one.
  inputs.front().seqLenIndex = {0, -1, -1};
  bundle.setInputs(inputs);

  kpx::SectionBinary rearrange;
  rearrange.sectionIdentifier = kpx::SectionIdentifier::IMEM_CACHE_REARRANGE;
  rearrange.payloadPath = rearrangePayload;
  rearrange.payloadSize = kRearrangeSize;
  for (const kpx::CoreConfig& core : bundle.getCores()) {
    Platform::ClusterInfo cluster = platform.getClusterInfo(static_cast<Platform::Cluster>(core.cluster));
    kpx::Target target;
    target.coreConfig = core;
    // targetOn cannot serve here, because it places targets in the DDR window and this program
    // lies in IMEM.
    target.address = cluster.getOrAddCoreInfo(static_cast<Platform::Core>(core.core))
                         .getAddress(Platform::MemorySection::IMEM) +
                     kRearrangeImemOffset;
    target.absolute = true;
    rearrange.targets.push_back(target);
  }
  std::vector<kpx::SectionBinary> sections = bundle.getSectionBinaries();
  sections.push_back(rearrange);
  bundle.setSectionBinaries(sections);

  // Runs on across both designations, because the lambda captures it by reference. "key" takes
  // 0xC0000 and 0xC0100, "tail" 0xC0200 and 0xC0240, and the last slot ends at 0xC0280, below the
  // program.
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
  // "key" has to be laid out before "tail": the rearrangement program looks for slot 0 of "key"
  // exactly at kCacheOffset.
  const kpx::CacheDesignation key = designation("key", kKeyCacheSize, kpx::CacheType::Batch);
  const kpx::CacheDesignation tail = designation("tail", kTailCacheSize, kpx::CacheType::FixedTailCache);
  bundle.setCacheDesignations({key, tail});
  return model;
}

void attachFixtureProgram(emu::CardModel& card, std::function<void()> beforeEachRun) {
  for (const quenlark::CoreId& core : localCores(card.addressMap().hardwareName)) {
    if (!beforeEachRun) {
      card.attachProgram(core, fixtureProgram);
      continue;
    }
    // Captures the hook by value, so the callable kept by the card does not depend on this
    // function's parameter still being alive.
    card.attachProgram(core, [beforeEachRun](emu::ProgramContext& context) {
      beforeEachRun();
      return fixtureProgram(context);
    });
  }
}

void attachInterpreter(emu::CardModel& card) {
  for (const quenlark::CoreId& core : localCores(card.addressMap().hardwareName))
    card.attachProgram(core, emu::programs::interpreter());
}

kpx::HardwareVersion hardwareVersion(const std::string& hardware) { return versionOf(hardware); }

void attachLanguageModelPrograms(emu::CardModel& card) {
  const auto program = [](emu::ProgramContext& context) {
    static constexpr uint32_t kMark = 0xFFFFFFFF;
    const std::optional<emu::MemorySpan> rmem = context.section("RMEM");
    const std::optional<emu::MemorySpan> ddr = context.section("DDR");
    if (!rmem || !ddr) {
      context.fault(0, "the core has no RMEM or DDR window");
      return false;
    }
    // RMEM words are four bytes wide, so word 20 lies 80 bytes into the window.
    const uint64_t words = rmem->address + 4 * uint64_t{kFirstRearrangeRmem};
    uint32_t v[8] = {};
    if (!context.read(words, v, sizeof(v))) return false;
    // Marked, or never written (a fresh core): a request.
    if (v[0] == kMark || std::all_of(std::begin(v), std::end(v), [](uint32_t w) { return w == 0; }))
      return fixtureProgram(context);
    // The arguments in their order: tail start, tail size and mask of a
    // filter (its tail size first, then where the tail starts), then the
    // move's source, destination and size and the span it clears.
    const uint32_t tailSize = v[0], tailStart = v[1], mask = v[2];
    const uint32_t src = v[3], dst = v[4], size = v[5], clearStart = v[6], clearSize = v[7];
    // The whole slot is read, changed in this copy and written back at the end, so arguments that
    // fault leave the card's cache as it was.
    std::vector<int8_t> cache(kKeyCacheSize);
    const uint64_t key = ddr->address + kCacheOffset;
    if (!context.read(key, cache.data(), cache.size())) return false;
    // The arguments have 32 bits and are added as 64-bit values, so the sum cannot wrap round and
    // pass the test.
    const auto fits = [&](uint64_t start, uint64_t count) { return start + count <= cache.size(); };
    // A non-zero move size or clear size selects the move; a filter leaves both at zero.
    if (size != 0 || clearSize != 0) {
      if (!fits(src, size) || !fits(dst, size) || !fits(clearStart, clearSize)) {
        context.fault(words, "move arguments outside the cache");
        return false;
      }
      // Source and destination may overlap, hence memmove. Clearing comes second: with source 100,
      // destination 90 and size 20, bytes 100 to 119 land on 90 to 109, and a clear of 10 from 110
      // wipes what is left behind.
      std::memmove(cache.data() + dst, cache.data() + src, size);
      std::fill_n(cache.begin() + clearStart, clearSize, int8_t{0});
    } else {
      // The mask is a single 32-bit word, so a longer tail would shift by 32 or more, which is
      // undefined.
      if (tailSize > 32 || !fits(tailStart, tailSize)) {
        context.fault(words, "filter arguments outside the cache");
        return false;
      }
      // Packs the kept positions to the front in their order; `to` never passes the position being
      // read, so nothing is overwritten unread. With start 10, size 4 and mask 0b1011, positions
      // 10, 11 and 13 move to 10, 11 and 12, and 13 is zeroed.
      uint32_t to = tailStart;
      for (uint32_t i = 0; i < tailSize; ++i)
        if ((mask >> i & 1u) != 0) cache[to++] = cache[tailStart + i];
      std::fill(cache.begin() + to, cache.begin() + tailStart + tailSize, int8_t{0});
    }
    // The mark goes into the first word only, and only once the cache is written. Without it the
    // next request would find the old arguments and be taken for another rearrangement.
    return context.write(key, cache.data(), cache.size()) && context.write(words, &kMark, sizeof(kMark));
  };
  for (const quenlark::CoreId& core : localCores(card.addressMap().hardwareName)) card.attachProgram(core, program);
}

void setLatency(emu::CardModel& card, std::chrono::microseconds latency) {
  for (const quenlark::CoreId& core : localCores(card.addressMap().hardwareName)) card.setLatency(core, latency);
}

}  // namespace fixture
