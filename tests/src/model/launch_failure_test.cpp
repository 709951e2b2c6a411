// Launches that fail, at every step that can: each allocation, upload and
// read of a launch fails in turn, and every time the launch reports it and
// leaves the card, the accelerator and the model as they were before.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <stdexcept>

#include "launch_fixture.h"

namespace {

using namespace launchtest;
using emu::DriverCall;

class LaunchFailure : public LaunchFixture {
 protected:
  std::vector<char> readFile() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void writeFile(const std::vector<char>& bytes, size_t length) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(length));
  }

  // The model as it was before the launch: nothing of it on the card or
  // the accelerator, no host binaries, a pool without allocator.
  static void expectUnlaunched(AcceleratorImpl& acc, emu::CardModel& card, ModelImpl& model) {
    EXPECT_EQ(LaunchState::of(acc, card, model), LaunchState{});
    EXPECT_FALSE(Peer::launched(model));
    EXPECT_EQ(Peer::taskQueue(model), nullptr);
    EXPECT_TRUE(Peer::bundleTargetCoreIds(model).empty());
    EXPECT_FALSE(poolHasAllocator(model));
  }
};

class LaunchFaults : public LaunchFailure, public ::testing::WithParamInterface<CardCase> {};

// Every allocation, upload and section read of a launch fails in turn, on
// a fresh card each time (a fault the launch never reached goes with it).
// Model memory fails from the nth request on, so that placement one block
// at a time cannot stand in for the refused piece.
TEST_P(LaunchFaults, EveryStepFailsInTurn) {
  const CardCase& param = GetParam();
  ModelOptions options;
  options.relocatable = param.relocatable;
  auto model = createModel(param.hardware, param.cores, options);
  ASSERT_NE(model, nullptr);

  std::map<DriverCall, uint64_t> calls;
  {
    EmulatedAccelerator acc(param.hardware.name);
    ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
    for (DriverCall call : {DriverCall::AllocateHostMemory, DriverCall::AllocateModelMemory, DriverCall::WriteMemory})
      calls[call] = acc.cardDriver().callCount(call);
    ASSERT_EQ(model->dispose(), StatusCode::OK);
  }
  ASSERT_GT(calls[DriverCall::WriteMemory], 0u);

  struct Fault {
    const char* what;
    DriverCall call;
    uint64_t nth;
    bool shorten;
  };
  std::vector<Fault> faults;
  for (const auto& [call, count] : calls)
    for (uint64_t nth = 1; nth <= count; ++nth) faults.push_back({"refused", call, nth, false});
  for (uint64_t nth = 1; nth <= calls[DriverCall::WriteMemory]; ++nth)
    faults.push_back({"short", DriverCall::WriteMemory, nth, true});

  for (const Fault& fault : faults) {
    SCOPED_TRACE(::testing::Message() << fault.what << " call " << static_cast<int>(fault.call) << " #" << fault.nth);
    EmulatedAccelerator acc(param.hardware.name);
    if (fault.shorten) {
      acc.cardDriver().shortenTransfer(fault.call, fault.nth, 1);
    } else if (fault.call == DriverCall::AllocateModelMemory) {
      for (uint64_t later = fault.nth; later < fault.nth + 16; ++later) acc.cardDriver().failCall(fault.call, later);
    } else {
      acc.cardDriver().failCall(fault.call, fault.nth);
    }
    zktest::LogCapture log;
    EXPECT_NE(model->launch(acc.acc()), StatusCode::OK);
    EXPECT_FALSE(log.messages(err).empty());
    expectUnlaunched(acc.acc(), acc.card(), *model);
  }

  // The section payloads stay in the model file; the file cut short inside
  // each of them in turn, or gone.
  const std::vector<char> original = readFile();
  std::vector<size_t> cuts;
  for (const kpx::SectionBinary& section : model->description().kpxModel().getBundles()[0].getSectionBinaries())
    cuts.push_back(section.payloadOffset + section.payloadSize / 2);
  for (const size_t cut : cuts) {
    SCOPED_TRACE(::testing::Message() << "file cut at " << cut);
    writeFile(original, cut);
    EmulatedAccelerator acc(param.hardware.name);
    EXPECT_EQ(model->launch(acc.acc()), StatusCode::Model_BrokenKPX);
    expectUnlaunched(acc.acc(), acc.card(), *model);
  }
  std::filesystem::remove(path_);
  {
    EmulatedAccelerator acc(param.hardware.name);
    zktest::LogCapture log;
    EXPECT_EQ(model->launch(acc.acc()), StatusCode::Model_FailedToOpenSectionBinary);
    EXPECT_TRUE(log.contains(err, "Could not find " + path_ + ", Abort."));
    expectUnlaunched(acc.acc(), acc.card(), *model);
  }

  // Nothing of the failures stays with the model.
  writeFile(original, original.size());
  EmulatedAccelerator acc(param.hardware.name);
  ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
  EXPECT_EQ(model->dispose(), StatusCode::OK);
}

INSTANTIATE_TEST_SUITE_P(ChipFamilies, LaunchFaults,
                         ::testing::Values(CardCase{zktest::kTarsaRB, {c00}, true},
                                           CardCase{zktest::kTarsaRB, {c01, c12}, false},
                                           CardCase{zktest::kBellmirRA, {c00}, true},
                                           CardCase{zktest::kBellmirRB, {c00}, false}),
                         cardCaseName);

// A card Driver that throws from one of its calls, as nothing in the
// runtime expects.
class ThrowingDriver : public emu::CardDriver {
 public:
  ThrowingDriver(emu::CardModel& card, DriverCall call, uint64_t nth, bool badAlloc)
      : CardDriver(card), call_(call), nth_(nth), badAlloc_(badAlloc) {}

  StatusCode allocateHostMemory(void** ptr, uint64_t size) override {
    maybeThrow(DriverCall::AllocateHostMemory);
    return CardDriver::allocateHostMemory(ptr, size);
  }
  StatusCode allocateModelMemory(uint64_t size, uint64_t* address, uint64_t requested) override {
    maybeThrow(DriverCall::AllocateModelMemory);
    return CardDriver::allocateModelMemory(size, address, requested);
  }

 private:
  void maybeThrow(DriverCall call) {
    if (call != call_ || ++seen_ != nth_) return;
    if (badAlloc_) throw std::bad_alloc();
    throw std::runtime_error("the driver gave up");
  }

  DriverCall call_;
  uint64_t nth_;
  bool badAlloc_;
  uint64_t seen_ = 0;
};

// Whatever throws during a launch ends it like a failure.
TEST_F(LaunchFailure, ExceptionsEndTheLaunch) {
  auto model = createModel(zktest::kBellmirRA, {c00});
  struct Case {
    DriverCall call;
    uint64_t nth;
    bool badAlloc;
    StatusCode expected;
  };
  // The upload's bounce buffer, a host binary of the pool, the piece of
  // device memory.
  const std::vector<Case> cases{{DriverCall::AllocateHostMemory, 1, true, StatusCode::BadAlloc},
                                {DriverCall::AllocateHostMemory, 3, false, StatusCode::InternalError},
                                {DriverCall::AllocateModelMemory, 1, true, StatusCode::BadAlloc}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.call) << " #" << c.nth);
    emu::CardModel card(emu::addressMapFor("bellmir-ra"));
    {
      AcceleratorImpl acc("bellmir-ra", std::make_unique<ThrowingDriver>(card, c.call, c.nth, c.badAlloc),
                          DeviceFamily::Bellmir);
      zktest::LogCapture log;
      EXPECT_EQ(model->launch(acc), c.expected);
      const std::string file = "\"" + path_ + "\"";
      EXPECT_TRUE(log.contains(err, c.badAlloc ? "Out of memory during the launch of the model " + file + "."
                                               : "The launch of the model " + file + " failed: the driver gave up"));
      expectUnlaunched(acc, card, *model);
    }
    zktest::expectCardClean(card);
  }
}

// A relocatable model whose records do not name its program is refused
// without anything escaping.
TEST_F(LaunchFailure, MissingRelocationRecord) {
  ModelOptions options;
  options.programRecord = false;
  auto model = createModel(zktest::kTarsaRB, {c00}, options);
  EmulatedAccelerator acc("tarsa-rb");
  zktest::LogCapture log;
  EXPECT_EQ(model->launch(acc.acc()), StatusCode::Model_BrokenKPX);
  const std::vector<std::string> errors = log.messages(err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Bundle 0 has no relocation record for its program at 0x", 0), 0u) << errors[0];
  expectUnlaunched(acc.acc(), acc.card(), *model);
}

// Of two INITSTART programs of one bundle, one takes the RMEM writes and
// the other cannot: the model cannot run.
TEST_F(LaunchFailure, MixedRmemInsertion) {
  ModelOptions options;
  options.rmemIds = {0x40};
  options.brokenSecondInitStart = true;
  auto model = createModel(zktest::kBellmirRB, {c00}, options);
  EmulatedAccelerator acc("bellmir-rb");
  zktest::LogCapture log;
  EXPECT_EQ(model->launch(acc.acc()), StatusCode::Model_BrokenKPX);
  EXPECT_TRUE(log.contains(err, "Unsupported instruction configuration. Please regenerate the KPX file."));
  expectUnlaunched(acc.acc(), acc.card(), *model);
}

// Refusing only the one piece for all blocks leaves placement block by
// block, and the launch succeeds.
TEST_F(LaunchFailure, BlockByBlockWhenOnePieceIsRefused) {
  auto model = createModel(zktest::kTarsaRB, {c00});
  EmulatedAccelerator acc("tarsa-rb");
  acc.cardDriver().failCall(DriverCall::AllocateModelMemory, 1);
  ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
  EXPECT_EQ(acc.acc().modelMemory(model.get()).size(), 4u);  // inputs, outputs, program, cache
  EXPECT_EQ(cardBytes(acc, placedAddress(*model, kpx::SectionIdentifier::DDR_weight, c00), kWeightsSize),
            payloads_.weights);
  EXPECT_EQ(model->dispose(), StatusCode::OK);
}

}  // namespace
