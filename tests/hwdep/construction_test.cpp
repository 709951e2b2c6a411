// Building a description by name, the presets and the refusals.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "blob_builder.h"
#include "hwdep/hw_dep.h"
#include "log_capture.h"

namespace {

using quenlark::Platform;
using quenlark::constant::platform::Cluster;
using quenlark::constant::platform::Core;
using quenlark::constant::platform::IndirectAddressType;
using quenlark::constant::platform::MemorySection;
using quenlark::hwdep::parsePlatformBlob;

// Checks which descriptions can be built, by name through Platform or from raw bytes through
// parsePlatformBlob, and what the refused ones throw. Refusals pass through thrownText, which
// turns an exception into text so that one comparison covers both its type and its message, while
// a LogCapture shows whether anything was logged. The accepted descriptions are then read back for
// presets, for owner pointers after copies and moves, and from several threads at once. The list
// below repeats the carried names in table order and has to change with them.
const std::string kAvailable = "available: [tarsa-rb, tarsa-rc, bellmir-ra, bellmir-rb, bellmir-rb-usb, bellmir-rc]";

// The exception's type and text, or a failure.
template <typename E, typename F>
std::string thrownText(F&& f) {
  // The handler for E stands first, so a matching exception gives its bare text. Another
  // std::exception gets a prefix, which fails the caller's comparison and still shows what was
  // thrown.
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong exception type: ") + e.what();
  }
  return "nothing thrown";
}

TEST(PlatformConstruction, UnknownNamesListEveryCarriedName) {
  // Near misses rather than random words: wrong case, a trailing space, the empty name, and a
  // "-usb" suffix on a hardware that has no such variant.
  for (const std::string name : {"x", "", "TARSA-RB", "Bellmir-ra", "bellmir-ra-usb", "tarsa-rb "}) {
    zktest::LogCapture logs;
    // The dash is U+2014, written as its UTF-8 bytes.
    EXPECT_EQ(thrownText<std::invalid_argument>([&] { Platform p(name); }),
              "hwdep: unknown hw name '" + name + "' \xE2\x80\x94 " + kAvailable);
    EXPECT_TRUE(logs.records().empty()) << name;
  }
}

TEST(PlatformConstruction, UnsupportedVersionsNameTheHardware) {
  // 6 and 7 lie just above the supported versions, and 0x40000 has its 4 in the third byte, so a 4
  // in the wrong place must not count as version 4.
  for (uint32_t version : {0u, 6u, 7u, 0x40000u, 0xffffffffu}) {
    auto bytes = hwtest::encode(hwtest::carried("bellmir-rb")).bytes();
    // The version is the first four bytes, lowest byte first: 0x40000 is written as 00 00 04 00.
    // The rest stays a valid bellmir-rb blob, so only the version can cause the refusal.
    bytes[0] = static_cast<uint8_t>(version);
    bytes[1] = static_cast<uint8_t>(version >> 8);
    bytes[2] = static_cast<uint8_t>(version >> 16);
    bytes[3] = static_cast<uint8_t>(version >> 24);
    zktest::LogCapture logs;
    EXPECT_EQ(thrownText<std::runtime_error>(
                  [&] { parsePlatformBlob("bellmir-rb", bytes.data(), static_cast<uint32_t>(bytes.size())); }),
              "hwdep: failed to parse blob for hw 'bellmir-rb'")
        << version;
    // No reader was made for it, so nothing searched and nothing logged.
    EXPECT_TRUE(logs.records().empty()) << version;
  }
}

TEST(PlatformConstruction, BlobTooShortForItsVersionWordIsRefused) {
  // These bytes spell version 4. Sizes 0, 1 and 3 cut the word short, while size 4 gives a whole,
  // supported version with nothing behind it, which is refused as well.
  const uint8_t bytes[4] = {4, 0, 0, 0};
  for (uint32_t size : {0u, 1u, 3u, 4u}) {
    EXPECT_EQ(thrownText<std::runtime_error>([&] { parsePlatformBlob("short", bytes, size); }),
              "hwdep: failed to parse blob for hw 'short'")
        << size;
  }
  // With size 0 the null pointer must lead to the same refusal, not to a read.
  EXPECT_EQ(thrownText<std::runtime_error>([&] { parsePlatformBlob("null", nullptr, 0); }),
            "hwdep: failed to parse blob for hw 'null'");
}

// The members a version-4 or version-5 blob does not give keep their presets.
TEST(PlatformConstruction, MembersTheBlobDoesNotGiveKeepTheirPresets) {
  for (const char* name : {"tarsa-rb", "bellmir-rc"}) {
    SCOPED_TRACE(name);
    const Platform p(name);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(p.getLegacyAddress(i), 0xdeadc0dedeadc0deu);
    EXPECT_EQ(p.getLegacyWord(0), 0xdeadc0de);
    // This word has a preset of its own, not the 0xdeadc0de pattern of its neighbour.
    EXPECT_EQ(p.getLegacyWord(1), 0x7fffffff);
    EXPECT_TRUE(p.getCoreRecordOffsets().empty());
    // These switches and the properties below are the numbers that no .SWC, .GNL or .VOL value is
    // sent to. Switches 22 to 25 are left out because they depend on the version.
    for (size_t i : {0, 1, 6, 7, 8, 9, 10, 11, 12, 13, 14}) EXPECT_FALSE(p.getSwitch(i)) << i;
    for (size_t i : {0, 16, 17, 25, 32, 45, 52, 53, 54, 55, 56, 57, 58, 59})
      EXPECT_EQ(p.getPropertyValue(i), 0xdeadc0dedeadc0deu) << i;

    // Indirect addresses: the 22 preset sections of each type, nothing else.
    const auto& tables = p.getIndirectAddressMap();
    ASSERT_EQ(tables.size(), 3u);
    for (const auto& [type, table] : tables) {
      EXPECT_EQ(table.size(), 22u);
      for (const auto& [section, value] : table) EXPECT_EQ(static_cast<uint64_t>(value), 0xdeadc0dedeadc0deu);
    }
    EXPECT_EQ(static_cast<uint64_t>(p.getIndirectAddress(IndirectAddressType::Base, MemorySection::BUFFER)),
              0xdeadc0dedeadc0deu);
    EXPECT_EQ(static_cast<uint64_t>(p.getIndirectAddressSram(IndirectAddressType::ClusterStep)), 0xdeadc0dedeadc0deu);
    // A section without a preset throws here, unlike a core's address, which answers 0 for a
    // region its record does not carry.
    EXPECT_THROW(p.getIndirectAddress(IndirectAddressType::Base, MemorySection::RMEM), std::out_of_range);
    EXPECT_THROW(p.getIndirectAddressRmem(IndirectAddressType::Base), std::out_of_range);
    // The cast makes a type beyond the three tables, so the lookup must already fail on the type.
    EXPECT_THROW(p.getIndirectAddress(static_cast<IndirectAddressType>(3), MemorySection::BUFFER), std::out_of_range);
  }
}

TEST(PlatformConstruction, VersionFourLeavesTheVersionFiveMembersPreset) {
  const Platform p("tarsa-rb");
  // The cast turns the pattern into the signed value -559038242, so that both sides are compared
  // as int32_t.
  EXPECT_EQ(p.getGlobalWord(2), static_cast<int32_t>(0xdeadc0de));
  EXPECT_EQ(p.getGlobalWord(3), static_cast<int32_t>(0xdeadc0de));
  for (size_t i : {22, 23, 24, 25}) EXPECT_FALSE(p.getSwitch(i)) << i;
  EXPECT_EQ(p.getPropertyValue(62), 0xdeadc0dedeadc0deu);
  EXPECT_EQ(p.getPropertyValue(63), 0xdeadc0dedeadc0deu);
}

// A description is a value: copies and moves keep every core's owner inside
// the object that holds it, so nothing points into a destroyed description.
TEST(PlatformConstruction, CopiesAndMovesOwnTheirCores) {
  // Compares addresses, not contents: the owner must be the very cluster record inside p. A plain
  // member-by-member copy would keep the source's address and fail here.
  auto checkOwned = [](const Platform& p) {
    for (Cluster cluster : p.getClusters()) {
      const auto& info = p.getClusterInfo(cluster);
      for (Core core : info.getCores()) {
        EXPECT_EQ(info.getCoreInfo(core).getOwner(), &info);
      }
    }
  };
  auto original = std::make_unique<Platform>("tarsa-rc");
  Platform copy(*original);
  // Starts as a hardware without a global core, so the GlobalCore lookup further down only
  // succeeds if the assignment replaced the clusters.
  Platform assigned("bellmir-rb");
  assigned = *original;
  original.reset();  // the source is gone: any pointer into it would dangle
  checkOwned(copy);
  checkOwned(assigned);
  // The target id joins cluster and core: "11" is core 1 of cluster 1, and "0x" is the global core
  // of cluster 0.
  EXPECT_EQ(copy.getClusterInfo(Cluster::Cluster1).getCoreInfo(Core::Core1).getTargetId(), "11");
  EXPECT_EQ(assigned.getClusterInfo(Cluster::Cluster0).getCoreInfo(Core::GlobalCore).getTargetId(), "0x");

  Platform moved(std::move(copy));
  checkOwned(moved);
  // bellmir-ra has only Cluster0, so finding Cluster1 afterwards proves that the old content is
  // gone.
  Platform moveAssigned("bellmir-ra");
  moveAssigned = std::move(moved);
  checkOwned(moveAssigned);
  EXPECT_EQ(moveAssigned.getHardwareName(), "tarsa-rc");
  EXPECT_EQ(moveAssigned.getClusterInfo(Cluster::Cluster1).getCoreInfo(Core::Core3).getTargetId(), "13");

  // A copied cluster record owns its copied cores, too.
  const Platform p("tarsa-rb");
  // Taken out of its Platform, the record must own its cores at its new heap address, not at the
  // one inside p.
  auto cluster = std::make_unique<Platform::ClusterInfo>(p.getClusterInfo(Cluster::Cluster1));
  EXPECT_EQ(cluster->getCoreInfo(Core::Core0).getOwner(), cluster.get());
  Platform::ClusterInfo movedCluster(std::move(*cluster));
  // Destroys the moved-from record first, so an owner still pointing at it would differ from
  // movedCluster's address.
  cluster.reset();
  EXPECT_EQ(movedCluster.getCoreInfo(Core::Core0).getOwner(), &movedCluster);
  EXPECT_EQ(movedCluster.getCoreInfo(Core::Core0).getTargetId(), "10");
}

}  // namespace

namespace {

// Descriptions are built on any thread and then read by many without a lock:
// the carried table is constant and nothing is shared between descriptions.
TEST(PlatformConstruction, ConcurrentConstructionAndReading) {
  // Built before any thread starts and only read afterwards. The threads hold it by reference, so
  // they must be joined before it goes out of scope.
  const Platform shared("tarsa-rc");
  std::vector<std::thread> threads;
  std::atomic<size_t> cores{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (const auto& name : Platform::getAvailableHardwareNames()) {
        const Platform own(name);
        for (Cluster cluster : own.getClusters()) cores += own.getClusterInfo(cluster).getCores().size();
      }
      for (Cluster cluster : shared.getClusters()) {
        // 0 is the answer for a region that a record does not carry, so a non-zero IMEM address
        // shows that a real value was read.
        for (Core core : shared.getClusterInfo(cluster).getCores())
          EXPECT_NE(shared.getClusterInfo(cluster).getCoreInfo(core).getAddress(MemorySection::IMEM), 0u);
      }
    });
  }
  // The joins come before the total is read, since otherwise late additions would be missed.
  // Destroying a thread that is still joinable would also end the program.
  for (auto& thread : threads) thread.join();
  // Four threads each count 24 cores: two clusters of five for both tarsa descriptions, two cores
  // for bellmir-ra and one for each of the other three, 96 in total.
  EXPECT_EQ(cores.load(), 4u * (10 + 10 + 2 + 1 + 1 + 1));
}

}  // namespace
