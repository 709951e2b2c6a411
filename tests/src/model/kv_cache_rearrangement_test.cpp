// Requests after the KV cache was rearranged on the card. The rearrangement
// program takes the place of the model's own in the core's instruction
// memory; the next request must run the model's program as the launch
// loaded it (relocated, with the RMEM writes it carries), whatever that
// request's values are, also when they equal the last request's.
//
// The model's programs run on the emulated card's interpreter: the
// INITSTART program in instruction memory hands the core over to a program
// in device memory, which answers with its input plus one, followed by as
// many cache positions as the request's cache-size word says (its cached
// positions and its one new token), then zeros. A program that is stale,
// unrelocated or reads a stale RMEM word shows as a wrong answer or a card
// fault. The card tells the rearrangement program apart by its first word
// and applies its arguments to the cache as the KV-cache fixture does.
//
// After each rearrangement (every tail position kept, none kept, some kept,
// a tail move, the zeroing of the fixed-tail cache) come requests of every
// cache size, the first of them of the size the request before the
// rearrangement had; each answer, and then the cache, is compared with the
// host's copy. Relocatable and fixed-address models, on tarsa-rb,
// bellmir-ra and bellmir-rb.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "add_one_model.h"
#include "emu/isa.h"
#include "emu/programs.h"
#include "llm_fixture.h"
#include "reposition/npu_buffer_size.h"

// Its own namespace: the files of the program share one batch.
namespace kvrearrangement {
namespace {

using namespace launchtest;
using llmtest::rearrangeCache;

// Compile-time addresses: relocation blocks of a relocatable model, offsets
// into core 0's device memory of a fixed-address one.
constexpr uint64_t kIn = 0x100000;
constexpr uint64_t kOut = 0x180000;
constexpr uint64_t kIoBlock = 0x10000;
constexpr uint64_t kProgramAt = 0x200000;
constexpr uint64_t kZerosAt = 0x200800;
constexpr uint64_t kProgramBlock = 0x1000;
constexpr uint64_t kCacheAt = 0x300000;
constexpr uint64_t kCacheBlock = 0x1000;

// One token's input, one byte a value; the cache, one byte a position,
// enough for a tail move of whole channel blocks (64 positions on every
// card here); the answer: the input plus one, then room for every cache
// position.
constexpr uint32_t kToken = 64;
constexpr uint32_t kMaxCache = 192;
constexpr uint32_t kAnswer = kToken + kMaxCache;

// RMEM words: the rearrangement's eight arguments, the request's total
// length (cached positions and the new token), and for a fixed-address
// model the offset of its device memory, which a bellmir card moves.
constexpr uint32_t kArgWord = 20;
constexpr uint32_t kTotalWord = 30;
constexpr uint32_t kDramWord = 31;

// The first word of the rearrangement program: a value word, which the
// interpreter would take and do nothing with.
constexpr uint64_t kRearrangeTag = emu::isa::value(0x7EA77A);

struct Placement {
  Hardware hardware;
  bool relocatable;
};

void PrintTo(const Placement& placement, std::ostream* out) {
  *out << placement.hardware.name << (placement.relocatable ? ", relocatable" : ", fixed-address");
}

std::string placementName(const ::testing::TestParamInfo<Placement>& info) {
  std::string name = std::string(info.param.hardware.name) + (info.param.relocatable ? "_relocatable" : "_fixed");
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// One rearrangement between requests: run on the launched model, it gives
// the new cache size; `args` are the eight values its program must have
// received (none: it runs no program).
struct CacheChange {
  std::string name;
  int32_t sizeBefore;
  std::function<int32_t(const KvCaches&, StatusCode&)> run;
  int32_t sizeAfter;
  std::optional<std::vector<uint32_t>> args;
};

class KvCacheRearrangement : public LaunchFixture, public ::testing::WithParamInterface<Placement> {
 protected:
  void SetUp() override {
    acc_ = std::make_unique<EmulatedAccelerator>(GetParam().hardware.name);
    StatusCode status = StatusCode::InternalError;
    model_ = ModelImpl::create(writeModel(), singleConfig({c00}), status);
    ASSERT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    ASSERT_EQ(model_->description().relocatable(), GetParam().relocatable);
    const emu::Program interpreter = emu::programs::interpreter();
    acc_->card().attachProgram(c00, [this, interpreter](emu::ProgramContext& context) {
      const std::optional<emu::MemorySpan> imem = context.section("IMEM");
      uint64_t first = 0;
      if (!imem || !context.read(imem->address, &first, sizeof first)) return false;
      return first == kRearrangeTag ? rearrangeOnCard(context) : interpreter(context);
    });
    ASSERT_EQ(model_->launch(acc_->acc()), StatusCode::OK);
    cacheAddress_ = Peer::cacheEntries(*model_).at(0).batches.at(0).targets.at(0).address;

    const NPUOpDesc& desc = Peer::indexTables(*model_).operation(0);
    int64_t elements = 0;
    ASSERT_TRUE(npuElementCount(desc.inputs.at(0), 1, 1, 1, elements));
    ASSERT_EQ(elements, kToken) << "the input's NPU layout is not the user's";
    ASSERT_TRUE(npuElementCount(desc.outputs.at(0), 1, 1, 1, elements));
    ASSERT_EQ(elements, kAnswer) << "the answer's NPU layout is not the user's";
    alignment_ = desc.inputs.at(0).sizePE;
    ASSERT_GT(alignment_, 0);
    ASSERT_LE(3 * alignment_, static_cast<int32_t>(kMaxCache)) << "no tail move fits the cache";
  }

  void TearDown() override {
    if (model_) {
      EXPECT_EQ(model_->dispose(), StatusCode::OK);
    }
    model_.reset();
    acc_.reset();
  }

  // A target of core 0 at a device address. A fixed-address model lies in
  // core 0's device memory from its start, as the older fixed-address
  // layout has it: a card that places the memory elsewhere moves it by the
  // offset from that start.
  kpx::Target device(uint64_t address) const {
    kpx::Target target = zktest::makeTarget(core(), base() + address);
    target.absolute = true;
    return target;
  }
  kpx::CoreConfig core() const { return designate(kpx::CoreMode::Single, {c00}).front(); }
  uint64_t base() const { return GetParam().relocatable ? 0 : ddrOf(GetParam().hardware, c00) - kIn; }

  // A move from one compile-time address to another; a fixed-address
  // program adds the offset its memory was moved by, as a compiled one does.
  void move(emu::isa::ProgramBuilder& program, uint64_t from, uint64_t to) const {
    program.sourceAndTarget(base() + from, base() + to);
    if (!GetParam().relocatable) program.addRmemToSource(kDramWord).addRmemToTarget(kDramWord);
  }

  std::string writeModel() {
    const Hardware& hardware = GetParam().hardware;
    const bool relocatable = GetParam().relocatable;
    kpx::Bundle bundle = zktest::makeBundle({core()});
    bundle.setInputs({zktest::makeInput({1, 1, kToken}, {1, 1, kToken}, {1, 1, kToken}, {device(kIn)})});
    bundle.setOutputs({zktest::makeOutput({1, 1, kAnswer}, {1, 1, kAnswer}, {1, 1, kAnswer}, {device(kOut)})});

    std::vector<kpx::RmemId> rmem;
    for (uint32_t j = 0; j < 8; ++j) rmem.push_back({static_cast<kpx::RmemType>(3 + j), kArgWord + j, 1.0f, 0.0f});
    rmem.push_back({kpx::RmemType::CacheSize, kTotalWord, 1.0f, 0.0f});
    if (!relocatable) rmem.push_back({kpx::RmemType::DramBaseOffset, kDramWord, 1.0f, 0.0f});
    bundle.setRmemIds(rmem);
    kpx::SequenceLength length;
    length.type = kpx::SequenceLengthType::Default;
    length.cache = true;
    length.maxCache = kMaxCache;
    length.maxSeqLen = 1;
    length.name = "cache";
    length.inputAxes[0] = {zktest::makeAxis(kpx::SequenceLengthAxisType::SequenceLength, kpx::Axis::Height)};
    length.rmemsCache = {8};
    bundle.getInputs()[0].seqLenIndex = {0, -1, -1};
    bundle.setSequenceLengths({length});

    kpx::CacheDesignation cache;
    cache.name = "kv";
    cache.size = kMaxCache;
    cache.type = kpx::CacheType::FixedTailCache;
    cache.batches = {{0, {device(kCacheAt)}}};
    bundle.setCacheDesignations({cache});

    emu::isa::ProgramBuilder program(hardware.name);
    program.marker();
    move(program, kZerosAt, kOut + kToken);
    program.copy(kMaxCache);
    move(program, kIn, kOut);
    program.addOne(kToken);
    move(program, kCacheAt, kOut + kToken);
    program.lengthFromRmem(kTotalWord).copy(0);
    emu::isa::ProgramBuilder initStart(hardware.name);
    initStart.marker().sourceAndTarget(base() + kProgramAt, base() + kProgramAt);
    if (!relocatable) initStart.addRmemToSource(kDramWord);
    initStart.start();
    const std::vector<uint64_t> rearrange{kRearrangeTag, emu::isa::word(emu::isa::kMarker, 0),
                                          emu::isa::word(emu::isa::kClose, 0)};
    const uint64_t imem = imemOf(hardware, c00);
    const std::vector<kpx::Target> onChip{zktest::makeTarget(core(), imem)};
    using S = kpx::SectionIdentifier;
    bundle.setSectionBinaries(
        {payloadSection(S::DDR_IMEM, emu::isa::bytesOf(program.close()), {device(kProgramAt)}),
         payloadSection(S::DDR_weight, std::vector<uint8_t>(kMaxCache, 0), {device(kZerosAt)}),
         payloadSection(S::IMEM_INITSTART, emu::isa::bytesOf(initStart.close()), onChip),
         payloadSection(S::IMEM_CACHE_REARRANGE, emu::isa::bytesOf(rearrange), onChip),
         // The cache's memory, reserved as a compiler reserves it: without
         // it a fixed-address model would not claim it.
         zktest::makeSection(S::DDR, kCacheBlock, {device(kCacheAt)})});

    if (relocatable) {
      const std::vector<kpx::RelocationBlock> blocks{
          {kIn, kIoBlock, 1}, {kOut, kIoBlock, 2}, {kProgramAt, kProgramBlock, 0}, {kCacheAt, kCacheBlock, 0}};
      kpx::RelocationInfo main = zktest::makeRelocation(blocks, kpx::CoreMode::Single, 0);
      zktest::addSites(main, program.sites());
      main.values = {kProgramAt};
      kpx::RelocationInfo init = zktest::makeRelocation(blocks, kpx::CoreMode::Single, 1);
      zktest::addSites(init, initStart.sites());
      init.values = {imem};
      bundle.setRelocationInfo({main, init});
    }
    return files_.write(modelFor(hardware, {bundle}));
  }

  // The rearrangement program: its arguments from RMEM, applied to the
  // cache.
  bool rearrangeOnCard(emu::ProgramContext& context) {
    const std::optional<emu::MemorySpan> rmem = context.section("RMEM");
    if (!rmem) return false;
    std::vector<uint32_t> args(8);
    for (uint32_t j = 0; j < 8; ++j)
      if (!context.read(rmem->address + 4 * (kArgWord + j), &args[j], 4)) return false;
    std::vector<int8_t> cache(kMaxCache);
    if (!context.read(cacheAddress_, cache.data(), cache.size())) return false;
    rearrangeCache(cache, args);
    seen_.push_back(args);
    return context.write(cacheAddress_, cache.data(), cache.size());
  }

  // One request behind `cached` positions; empty when its answer is right
  // and the card saw nothing amiss, else what went wrong.
  std::string request(int32_t cached, int seed) {
    std::vector<float> values(kToken);
    for (size_t e = 0; e < values.size(); ++e)
      values[e] = static_cast<float>(static_cast<int>((e * 13 + static_cast<size_t>(seed) * 7) % 41) - 20);
    std::vector<NDArray<float>> outputs;
    const StatusCode status = model_->infer<float, float>({NDArray<float>(values.data(), {1, 1, 1, kToken})}, outputs,
                                                          MemoryFormat::HWC, static_cast<uint32_t>(cached), {});
    std::string faults;
    for (const emu::AccessFault& fault : acc_->takeFaults())
      faults += fmt::format("; card fault at 0x{:x}: {}", fault.address, fault.reason);
    if (status != StatusCode::OK) return fmt::format("{}{}", statusCodeToString(status), faults);
    if (!faults.empty()) return faults;
    std::vector<float> expected(kAnswer, 0.0f);
    for (size_t e = 0; e < kToken; ++e) expected[e] = values[e] + 1;
    for (int32_t p = 0; p <= cached; ++p) expected[kToken + static_cast<size_t>(p)] = reference_[static_cast<size_t>(p)];
    if (outputs.size() != 1 || outputs[0].size() != kAnswer) return "an answer of another shape";
    const std::vector<float> got(outputs[0].data(), outputs[0].data() + kAnswer);
    return got == expected ? std::string() : "a wrong answer";
  }

  // Loads the cache with the seed's bytes, and the host's copy.
  void loadCache(int seed) {
    reference_ = llmtest::cacheBytes(kMaxCache, seed);
    ASSERT_EQ(model_->kvCaches().loadCacheMemoryByName(reference_, "kv", 0), StatusCode::OK);
  }

  std::vector<int8_t> cacheOnCard() {
    StatusCode status = StatusCode::InternalError;
    std::vector<int8_t> bytes = model_->kvCaches().dumpCacheMemoryByName("kv", status, 0);
    EXPECT_EQ(status, StatusCode::OK);
    return bytes;
  }

  // The rearrangements, for the input's channel alignment d.
  std::vector<CacheChange> changes() const {
    using Mask = std::vector<bool>;
    const auto filter = [](int32_t size, const Mask& mask) {
      return [size, mask](const KvCaches& kv, StatusCode& status) {
        return kv.filterCacheTail(size, static_cast<int32_t>(mask.size()), mask, status);
      };
    };
    const auto filterArgs = [](uint32_t size, uint32_t tail, uint32_t bits) {
      return std::vector<uint32_t>{tail, size - tail, bits, 0, 0, 0, 0, 0};
    };
    // Head 1 and tail 2 of 3d - 1 positions: the tail at 2d moves to d and
    // the d positions behind it are cleared.
    const int32_t d = alignment_;
    const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    const std::vector<uint32_t> moveArgs{0, 0, 0, u(2 * d), u(d), u(d), u(2 * d), u(d)};
    return {
        {"every tail position kept", 12, filter(12, {true, true, true, true}), 12, filterArgs(12, 4, 0xF)},
        {"no tail position kept", 12, filter(12, {false, false, false, false}), 8, filterArgs(12, 4, 0)},
        {"some tail positions kept", 9, filter(12, {true, false, false, true}), 10, filterArgs(12, 4, 0x9)},
        {"a tail move", 3 * d - 1,
         [d](const KvCaches& kv, StatusCode& status) { return kv.moveCacheTail(1, 2, 3 * d - 1, status); }, 2 * d - 1,
         moveArgs},
        {"the fixed-tail cache zeroed", 12,
         [](const KvCaches& kv, StatusCode& status) {
           status = kv.resetFixedTailCacheMemory(0);
           return 12;
         },
         12, std::nullopt},
    };
  }

  std::unique_ptr<EmulatedAccelerator> acc_;
  std::unique_ptr<ModelImpl> model_;
  uint64_t cacheAddress_ = 0;
  int32_t alignment_ = 0;
  std::vector<int8_t> reference_;
  // The arguments of each rearrangement run, written by the card's program
  // and read once the run's Task has completed.
  std::vector<std::vector<uint32_t>> seen_;
};

TEST_P(KvCacheRearrangement, RequestsOfEveryCacheSizeAfterwardsGetTheirValues) {
  int seed = 1;
  for (const CacheChange& row : changes()) {
    SCOPED_TRACE(row.name);
    loadCache(seed++);
    ASSERT_EQ(request(row.sizeBefore, seed), "");
    seen_.clear();

    StatusCode status = StatusCode::InternalError;
    const int32_t size = row.run(model_->kvCaches(), status);
    ASSERT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    EXPECT_EQ(size, row.sizeAfter);
    const size_t runs = row.args ? 1 : 0;
    ASSERT_EQ(seen_.size(), runs) << "runs of the rearrangement program";
    if (row.args) {
      EXPECT_EQ(seen_[0], *row.args);
      rearrangeCache(reference_, *row.args);
    } else {
      reference_.assign(kMaxCache, 0);
    }
    ASSERT_EQ(cacheOnCard(), reference_) << "after the rearrangement";

    // The size of the last request first: its values are the ones the
    // program on the core carried before the rearrangement took its place.
    std::vector<int32_t> sizes{row.sizeBefore};
    for (int32_t s = 0; s < static_cast<int32_t>(kMaxCache); ++s) sizes.push_back(s);
    for (int32_t s : sizes) ASSERT_EQ(request(s, seed + s), "") << "request behind " << s << " cached positions";
    EXPECT_EQ(cacheOnCard(), reference_) << "after the requests";
    EXPECT_EQ(seen_.size(), runs) << "runs of the rearrangement program, the requests' included";
  }
}

INSTANTIATE_TEST_SUITE_P(Cards, KvCacheRearrangement,
                         ::testing::Values(Placement{zktest::kTarsaRB, true}, Placement{zktest::kTarsaRB, false},
                                           Placement{zktest::kBellmirRA, true}, Placement{zktest::kBellmirRA, false},
                                           Placement{zktest::kBellmirRB, true}, Placement{zktest::kBellmirRB, false}),
                         placementName);

}  // namespace
}  // namespace kvrearrangement
