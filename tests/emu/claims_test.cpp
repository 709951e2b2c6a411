// Core claims on the card: all of a group or none, waiting or failing fast,
// the cap, lock ids across users, and claims reclaimed with their file.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core_ids.h"
#include "device/tarsa.h"
#include "emu/address_map.h"
#include "emu/card_model.h"
#include "emulated_card.h"

namespace {

using namespace devtest;
using emu::CardModel;
using emu::ClaimWait;
using quenlark::Cluster;
using quenlark::Core;
using quenlark::CoreId;
using quenlark::StatusCode;
using Clock = std::chrono::steady_clock;

constexpr CoreId kUnknown{Cluster::Cluster1, Core::All};

TEST(ClaimsTest, AGroupIsClaimedWholeOrNotAtAll) {
  CardModel card(emu::addressMapFor("tarsa-rb"));
  card.setClaimPolicy({ClaimWait::FailFast});
  const uint64_t owner = card.newOwner();
  ASSERT_TRUE(card.claim(c01).has_value());  // someone else holds core 1
  struct Case {
    const char* name;
    std::vector<std::vector<CoreId>> alternatives;
    std::optional<size_t> granted;
  };
  const Case cases[] = {
      {"a busy core sinks its group", {{c00, c01}}, std::nullopt},
      {"the next group is tried", {{c00, c01}, {c02, c10}}, 1},
      {"an unknown core sinks its group", {{c00, kUnknown}, {c00}}, 1},
      {"nothing to claim", {}, std::nullopt},
      {"an empty group is no group", {{}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto grant = card.claimFirst(c.alternatives, owner);
    ASSERT_EQ(grant.has_value(), c.granted.has_value());
    if (!grant) {
      EXPECT_FALSE(card.isClaimed(c00));
      continue;
    }
    EXPECT_EQ(grant->alternative, *c.granted);
    for (const CoreId& core : c.alternatives[*c.granted]) EXPECT_TRUE(card.isClaimedBy(core, owner));
    EXPECT_EQ(card.releaseAll(owner, false).size(), c.alternatives[*c.granted].size());
  }
  EXPECT_FALSE(card.releaseFor(c01, owner)) << "not the holder";
  EXPECT_TRUE(card.release(c01));
  EXPECT_TRUE(card.ledger().empty());
  const auto refused = card.journal().select({.kind = emu::EventKind::ClaimRefused});
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0].detail, "busy");
  EXPECT_EQ(refused[1].detail, "no core the card has");
}

TEST(ClaimsTest, AWaitingClaimGetsTheCoreWhenItIsReleasedOrGivesUpAtTheCap) {
  CardModel card(emu::addressMapFor("tarsa-rb"));
  card.setClaimPolicy({ClaimWait::Wait, std::chrono::milliseconds(50)});
  const uint64_t first = card.newOwner(), second = card.newOwner();
  ASSERT_TRUE(card.claimFirst({{c00}}, first).has_value());

  // Nobody lets go: the claim gives up at the cap.
  auto start = Clock::now();
  EXPECT_FALSE(card.claimFirst({{c00}}, second).has_value());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(card.journal().last({.kind = emu::EventKind::ClaimRefused})->detail, "still busy when the cap passed");

  // The holder lets go meanwhile: the waiting claim gets the core.
  card.setClaimPolicy({ClaimWait::Wait, std::chrono::seconds(10)});
  start = Clock::now();
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(card.releaseFor(c00, first));
  });
  const auto grant = card.claimFirst({{c00}}, second);
  holder.join();
  ASSERT_TRUE(grant.has_value());
  EXPECT_TRUE(card.isClaimedBy(c00, second));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // An unknown core is never waited for.
  start = Clock::now();
  EXPECT_FALSE(card.claimFirst({{kUnknown}}, first).has_value());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  card.releaseAll(second, false);
}

// The reload rule of the task execution hangs on the previous lock id: the
// same user claiming again sees its own last id; a claim by anybody else in
// between shows as another id, or as none when the cores' last claims differ.
TEST(ClaimsTest, AForeignClaimChangesThePreviousLockId) {
  for (const auto& way : {zktest::WayIn::CardDriver, zktest::WayIn::DeviceFiles}) {
    SCOPED_TRACE(zktest::toString(way));
    zktest::EmulatedAccelerator emulated("tarsa-rb", {}, way);
    auto& card = emulated.card();
    auto& driver = emulated.driver();
    CoreId locked{Cluster::Error, Core::Error};
    uint64_t previous = 0, mine = 0, again = 0;
    ASSERT_EQ(driver.lockCore({c02}, &locked, 0, &previous, &mine), StatusCode::OK);
    ASSERT_EQ(driver.unlockCore(c02, 0), StatusCode::OK);
    ASSERT_EQ(driver.lockCore({c02}, &locked, 0, &previous, &again), StatusCode::OK);
    EXPECT_EQ(previous, mine) << "nobody in between";
    ASSERT_EQ(driver.unlockCore(c02, 0), StatusCode::OK);

    const auto foreign = card.takeForeignClaim({c02});
    ASSERT_TRUE(foreign.has_value());
    EXPECT_EQ(foreign->previous, again);
    EXPECT_FALSE(card.isClaimed(c02)) << "let go at once";
    ASSERT_EQ(driver.lockCore({c02}, &locked, 0, &previous, &mine), StatusCode::OK);
    EXPECT_EQ(previous, foreign->id);
    ASSERT_EQ(driver.unlockCore(c02, 0), StatusCode::OK);

    // A cluster claimed by another user: its cores' last claims are one and
    // the same again, so a cluster claim sees that one.
    const auto cluster = card.takeForeignClaim(card.coresOf(Cluster::Cluster0));
    ASSERT_TRUE(cluster.has_value());
    EXPECT_EQ(cluster->previous, 0u) << "core 2's last claim differs from the others'";
    ASSERT_EQ(driver.lockCore({c00, c01, c02}, &locked, 1, &previous, &mine), StatusCode::OK);
    EXPECT_EQ(previous, cluster->id);
    ASSERT_EQ(driver.unlockCore(locked, 1), StatusCode::OK);
  }
}

TEST(ClaimsTest, ClaimsStillHeldWhenTheFileClosesAreReclaimed) {
  zktest::EmulatedMachine machine;
  auto& card = machine.addCard("tarsa-rb");
  machine.addTarsaFile(card, 0);
  {
    StatusCode status = StatusCode::InternalError;
    auto device = quenlark::TarsaDevice::create(1, 0, status);
    ASSERT_NE(device, nullptr);
    CoreId locked{Cluster::Error, Core::Error};
    uint64_t previous = 0, id = 0;
    ASSERT_EQ(device->lockCore({c10}, &locked, 1, &previous, &id), StatusCode::OK);
    EXPECT_EQ(card.ledger().count(emu::LedgerKind::Claim), 5u);
  }
  EXPECT_TRUE(card.ledger().empty());
  EXPECT_EQ(card.ledger().leftToKernel(emu::LedgerKind::Claim), 5u);
  EXPECT_FALSE(card.isClaimed(c10));
  EXPECT_TRUE(card.claim(c10).has_value()) << "free for the next user";
  EXPECT_TRUE(card.release(c10));
}

}  // namespace
