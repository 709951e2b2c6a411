// Naming cores to a tarsa card: selection bytes, register addresses, and
// claims of single cores, clusters and the whole card.

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "log_capture.h"
#include "tarsa_test_support.h"
#include "core_ids.h"

namespace {

using namespace devtest;

using namespace tarsatest;
namespace t = quenlark::tarsa;
using spdlog::level::err;


const std::vector<CoreId> kCluster0{c0g, c00, c01, c02, c03};
const std::vector<CoreId> kCluster1{c1g, c10, c11, c12, c13};
// Listed in the order of the selection bytes: cluster 0's global core, its cores 0 to 3, then the
// same for cluster 1.
const std::vector<CoreId> kAllTen{c0g, c00, c01, c02, c03, c1g, c10, c11, c12, c13};

std::string name(CoreId core) {
  return fmt::format("({:x},{:x})", static_cast<uint32_t>(core.cluster), static_cast<uint32_t>(core.core));
}

TEST(TarsaSelectionTest, EachCoreHasItsByte) {
  struct Case {
    std::vector<CoreId> cores;
    t::Selection bytes;
  };
  // A cluster's five bytes start with the global core, followed by cores 0 to 3, and cluster 1
  // starts at byte 5. So c13 is byte 5 + 1 + 3 = 9, and naming it twice still leaves a 1 there.
  const std::vector<Case> cases = {
      {{c0g}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {{c00, c03}, {0, 1, 0, 0, 1, 0, 0, 0, 0, 0}},
      {{c1g}, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {{c10, c13, c13}, {0, 0, 0, 0, 0, 0, 1, 0, 0, 1}},
      {kAllTen, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      // Any cluster but Cluster1 counts from byte 0.
      {{CoreId{Cluster::Error, Core::Core1}}, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {{}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    t::Selection selection;
    // Filled with a value no result contains, so bytes of cores that were not named must be
    // cleared by the call and not merely left alone.
    selection.fill(7);
    EXPECT_EQ(TarsaDevice::buildCoreSelection(c.cores, selection), StatusCode::OK);
    EXPECT_EQ(selection, c.bytes);
  }
  const Core unknown[] = {Core::All, Core::Error, static_cast<Core>(0), static_cast<Core>(5), static_cast<Core>(0xFFFD)};
  for (const Core bad : unknown) {
    zktest::LogCapture logs;
    t::Selection selection{};
    // A known core comes first, to show that a single unknown one fails the whole list.
    EXPECT_EQ(TarsaDevice::buildCoreSelection({c00, {Cluster::Cluster0, bad}}, selection),
              StatusCode::Model_NoTargetCores);
    EXPECT_EQ(logs.messages(err),
              std::vector<std::string>{fmt::format("Unexpected core, {}", static_cast<uint32_t>(bad))});
  }
}

TEST(TarsaSelectionTest, ControlRegistersFollowClusterAndCore) {
  struct Case {
    CoreId core;
    uint64_t control;
  };
  // From 0x10300008, cluster 1 adds 0x1000, core n adds n * 0x100 and the global core adds 0x800:
  // c12 gives 0x10301208. The value 0xFFFD stands for the global core here, although a selection
  // refuses it. An unknown cluster or core gives 0.
  for (const Case& c : {Case{c00, 0x10300008}, Case{c01, 0x10300108}, Case{c02, 0x10300208}, Case{c03, 0x10300308},
                        Case{c0g, 0x10300808}, Case{{Cluster::Cluster0, static_cast<Core>(0xFFFD)}, 0x10300808},
                        Case{c10, 0x10301008}, Case{c11, 0x10301108}, Case{c12, 0x10301208}, Case{c13, 0x10301308},
                        Case{c1g, 0x10301808}, Case{{Cluster::Error, Core::Core0}, 0},
                        Case{{Cluster::Cluster0, Core::All}, 0}}) {
    EXPECT_EQ(TarsaDevice::getCoreRegisterAddr(c.core), c.control) << name(c.core);
  }
  // The card's own map agrees for every core it has.
  emu::CardModel card(emu::addressMapFor("tarsa-rb"));
  for (const emu::CoreRegisters& registers : card.addressMap().cores)
    EXPECT_EQ(TarsaDevice::getCoreRegisterAddr(registers.core), registers.control) << name(registers.core);
}

class TarsaClaimTest : public TarsaCardTest {
 protected:
  // Asks the card itself and not the device under test. The result follows the order of kAllTen,
  // so expected lists must be in that order too.
  std::vector<CoreId> claimed() {
    std::vector<CoreId> held;
    for (const CoreId& core : kAllTen)
      if (card.isClaimed(core)) held.push_back(core);
    return held;
  }
};

// Which cores each core mode claims and releases is tested through both ways
// in, this device among them, in tests/emu/both_ways_test.cpp.

TEST_F(TarsaClaimTest, LockIdsTellWhetherSomebodyElseRanInBetween) {
  auto device = open();
  CoreId locked = kErrorCore;
  uint64_t previous = 0, first = 0, second = 0;
  ASSERT_EQ(device->lockCore({c02}, &locked, 0, &previous, &first), StatusCode::OK);
  ASSERT_EQ(device->unlockCore(locked, 0), StatusCode::OK);
  ASSERT_EQ(device->lockCore({c02}, &locked, 0, &previous, &second), StatusCode::OK);
  // The previous id is that of the last claim on this core. Equal to the id from our own last
  // claim, it means nobody ran in between.
  EXPECT_EQ(previous, first);
  EXPECT_NE(second, first);
  ASSERT_EQ(device->unlockCore(locked, 0), StatusCode::OK);
  // Somebody else claims the whole cluster: the core's next claim sees a
  // different previous id.
  ASSERT_EQ(device->lockCore({c00}, &locked, 1, &previous, &first), StatusCode::OK);
  ASSERT_EQ(device->unlockCore(locked, 1), StatusCode::OK);
  ASSERT_EQ(device->lockCore({c02}, &locked, 0, &previous, &second), StatusCode::OK);
  EXPECT_EQ(previous, first);
  ASSERT_EQ(device->unlockCore(locked, 0), StatusCode::OK);
  device.reset();
  expectNothingHeld();
}

TEST_F(TarsaClaimTest, RefusedClaimsLeaveNothingClaimed) {
  auto device = open();
  struct Case {
    std::string name;
    std::vector<CoreId> requested;
    uint8_t mode;
    std::optional<t::Selection> grant;  // what the kernel grants instead
    StatusCode status;
    std::string message;
    // True where the kernel granted the request and the device then refused the answer: the ids
    // have been copied by then, and the message carries retval 0 instead of -1.
    bool idsCopied;
  };
  const std::vector<Case> cases = {
      {"unknown core", {c00, {Cluster::Cluster0, Core::All}}, 0, std::nullopt, StatusCode::Model_NoTargetCores,
       "Unexpected core, 65532", false},
      {"unknown mode", {c00}, 5, std::nullopt, StatusCode::Driver_FailedToLockCore,
       "Not supported core mode 5 for lock core", false},
      {"busy core", {c13}, 0, std::nullopt, StatusCode::Driver_FailedToLockCore, "Failed to lock cores. (retval: -1)",
       false},
      // Granted by the kernel but not a core a single claim can name: the
      // grant goes back before the failure is reported.
      {"single answered with a global core", {c10}, 0, t::Selection{0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
       StatusCode::Driver_FailedToLockCore, "Failed to lock cores. (retval: 0)", true},
      {"cluster answered without its global core", {c0g}, 1, t::Selection{0, 1, 1, 1, 1, 0, 0, 0, 0, 0},
       StatusCode::Driver_FailedToLockCore, "Failed to lock cores. (retval: 0)", true},
  };
  // Refused at once rather than after the card's cap.
  card.setClaimPolicy({emu::ClaimWait::FailFast});
  // Claimed on the card directly, so it makes the busy case fail and must survive every other case
  // as the only claim.
  ASSERT_TRUE(card.claim(c13).has_value());  // someone else's
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the single case byte 5 is the global core of cluster 1, where c10 was asked for. In the
    // cluster case bytes 1 to 4 are set but byte 0, the global core, is missing.
    if (c.grant) kernel->grantNextClaim(*c.grant);
    zktest::LogCapture logs;
    CoreId locked = kErrorCore;
    uint64_t previous = 0, id = 0;
    EXPECT_EQ(device->lockCore(c.requested, &locked, c.mode, &previous, &id), c.status);
    EXPECT_EQ(locked, kErrorCore);
    EXPECT_EQ(id != 0, c.idsCopied);
    EXPECT_EQ(logs.messages(err), std::vector<std::string>{c.message});
    // Shows both that a refused grant was given back and that giving it back did not touch the
    // foreign claim.
    EXPECT_EQ(claimed(), std::vector<CoreId>{c13});
  }
  // The foreign claim is released by hand, since the final check expects no claim at all.
  ASSERT_TRUE(card.release(c13));
  device.reset();
  expectNothingHeld();
}

TEST_F(TarsaClaimTest, UnlockSelectsTheCoreAndWhatItsModeAdds) {
  auto device = open();
  CoreId locked = kErrorCore;
  uint64_t previous = 0, id = 0;
  // Mode 4 claims the whole card, all ten cores, which the two unlocks below give back in two
  // parts.
  ASSERT_EQ(device->lockCore(kAllTen, &locked, 4, &previous, &id), StatusCode::OK);
  // (Cluster1, GlobalCore) in mode 1: bytes 5 to 9.
  EXPECT_EQ(device->unlockCore(c1g, 1), StatusCode::OK);
  EXPECT_EQ(claimed(), kCluster0);
  // Cluster 1 is already free at this point, so this unlock gives back the five cores of cluster 0
  // that are left.
  EXPECT_EQ(device->unlockCore(c0g, 4), StatusCode::OK);
  EXPECT_TRUE(claimed().empty());

  {
    zktest::LogCapture logs;
    // The two failures come from different places: the first reaches the kernel and is refused
    // there, the second stops while the selection is built.
    EXPECT_EQ(device->unlockCore(c00, 0), StatusCode::Driver_FailedToUnlockCore);  // not claimed
    EXPECT_EQ(device->unlockCore({Cluster::Cluster0, Core::All}, 0), StatusCode::Model_NoTargetCores);
    EXPECT_EQ(logs.messages(err),
              (std::vector<std::string>{"Failed to unlock cores. (retval: -1)", "Unexpected core, 65532"}));
  }
  {
    ASSERT_EQ(device->lockCore({c11}, &locked, 0, &previous, &id), StatusCode::OK);
    // Makes one unlock request fail with EIO. The claim survives the failure, so the second unlock
    // of c11 succeeds, and a caller can simply try again.
    kernel->failRequest(t::kUnlockCores, 1, EIO);
    zktest::LogCapture logs;
    EXPECT_EQ(device->unlockCore(c11, 0), StatusCode::Driver_FailedToUnlockCore);
    EXPECT_EQ(logs.messages(err), std::vector<std::string>{"Failed to unlock cores. (retval: -1)"});
    EXPECT_EQ(device->unlockCore(c11, 0), StatusCode::OK);
  }
  device.reset();
  expectNothingHeld();
}

}  // namespace
