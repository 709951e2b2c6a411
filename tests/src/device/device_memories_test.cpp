#include "device/device_memories.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core_ids.h"

namespace quenlark {
namespace {

// On tarsa-rb each local core has a device memory of its own, from where
// the description starts it to where it starts the next core's; a
// cluster's global core has its first core's; the last (cluster 1's core
// 3) reaches to the end of the address space, and everything below device
// memory counts as one memory more. Bellmir cards have one device memory.
TEST(DeviceMemories, EachReachesFromItsStartToTheNextAndCoresThatShareOneStartItAlike) {
  struct Case {
    const char* hardware;
    const char* what;
    uint64_t address;
    std::optional<CoreId> core;  // whose memory holds it; none: below device memory
    std::optional<uint64_t> end;
  };
  const Case cases[] = {
      {"tarsa-rb", "on-chip memory", 0x100800000, std::nullopt, 0x800000000},
      {"tarsa-rb", "the first byte of core 0's", 0x800000000, devtest::c00, 0x880000000},
      {"tarsa-rb", "the last byte of core 0's", 0x87fffffff, devtest::c00, 0x880000000},
      {"tarsa-rb", "the first byte of core 1's", 0x880000000, devtest::c01, 0x900000000},
      {"tarsa-rb", "core 3's, up to cluster 1's", 0x9fffffff0, devtest::c03, 0xa00000000},
      {"tarsa-rb", "cluster 1's core 0's", 0xa00000000, devtest::c10, 0xa80000000},
      {"tarsa-rb", "the last memory", 0xffffffffffffff00, devtest::c13, std::nullopt},
      {"bellmir-ra", "its one device memory", 0x900000000, devtest::c00, std::nullopt},
      {"bellmir-rb", "below it", 0x7ffffffff, std::nullopt, 0x800000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hardware) + ", " + c.what);
    const DeviceMemories memories{Platform(c.hardware)};
    const size_t memory = memories.indexOf(c.address);
    if (c.core) {
      EXPECT_EQ(memories.ofCore(*c.core), memory);
    } else {
      EXPECT_EQ(memory, 0u);
    }
    EXPECT_EQ(memories.endOf(memory), c.end);
  }
  const DeviceMemories tarsa{Platform("tarsa-rb")};
  // Eight local cores, and the memory below theirs.
  EXPECT_EQ(tarsa.count(), 9u);
  EXPECT_EQ(tarsa.ofCore(devtest::c0g), tarsa.ofCore(devtest::c00));
  EXPECT_EQ(tarsa.ofCore(devtest::c1g), tarsa.ofCore(devtest::c10));
  EXPECT_NE(tarsa.ofCore(devtest::c01), tarsa.ofCore(devtest::c00));
  EXPECT_EQ(tarsa.ofCore({quenlark::Cluster::Error, quenlark::Core::Error}), std::nullopt);
}

}  // namespace
}  // namespace quenlark
