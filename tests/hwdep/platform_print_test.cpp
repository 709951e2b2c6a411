// The tree that Platform::print logs.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "blob_test_support.h"
#include "hwdep/hw_dep.h"
#include "legacy_blob_builder.h"
#include "log_capture.h"

namespace {

using quenlark::Platform;
using quenlark::constant::platform::Cluster;
using quenlark::constant::platform::Core;
using quenlark::constant::platform::MemorySection;

// The whole print of one carried description, written out from its address
// rules.
const char* const kBellmirRaPrint = R"(Platform Info
* Cluster : cluster0
├* Core : core0
│├* Target ID       : 00
│├* Status Address  : 0x0010300000 (271581184)
│├* Control Address : 0x0010300008 (271581192)
│├* IMEM Address    : 0x0100800000 (4303355904)
│├* CLMEM Address   : 0x0100900000 (4304404480)
│├* DLMEM Address   : 0x0100a00000 (4305453056)
│├* RMEM Address    : 0x0100c00000 (4307550208)
│├* DDR Address     : 0x0800000000 (34359738368)
│├* BUFFER Address  : 0x0100000000 (4294967296)
│├* WMEM Address    : 0x0100b00000 (4306501632)
│├* SRAM Address    : 0x0109000000 (4445962240)
│├* L3SRAM Address  : 0x0000000000 (0)
│├* LMEM Address    : 0x0000000000 (0)
│├* GLOBALIMEM Address : 0x0108000000 (4429185024)
│└* GLOBALRMEM Address : 0x0000000000 (0)
└* Core : globalcore
 ├* Target ID       : 0x
 ├* Status Address  : 0x0010300800 (271583232)
 ├* Control Address : 0x0010300808 (271583240)
 ├* IMEM Address    : 0x0108000000 (4429185024)
 ├* CLMEM Address   : 0x0100900000 (4304404480)
 ├* DLMEM Address   : 0x0100a00000 (4305453056)
 ├* RMEM Address    : 0x0100c00000 (4307550208)
 ├* DDR Address     : 0x0800000000 (34359738368)
 ├* BUFFER Address  : 0x0100000000 (4294967296)
 ├* WMEM Address    : 0x0100b00000 (4306501632)
 ├* SRAM Address    : 0x0109000000 (4445962240)
 ├* L3SRAM Address  : 0x0000000000 (0)
 ├* LMEM Address    : 0x0000000000 (0)
 ├* GLOBALIMEM Address : 0x0108000000 (4429185024)
 └* GLOBALRMEM Address : 0x0000000000 (0)
)";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The printed lines; every one an info record of the function "print" in
// the description's own source file.
std::vector<std::string> printed(const Platform& p) {
  zktest::LogCapture logs;
  p.print();
  std::vector<std::string> lines;
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.level, spdlog::level::info) << record.message;
    EXPECT_EQ(record.function, "print");
    EXPECT_NE(record.file.find("hw_dep"), std::string::npos) << record.file;
    lines.push_back(record.message);
  }
  return lines;
}

TEST(PlatformPrint, GoldenTextOfOneHardware) {
  const Platform p("bellmir-ra");
  EXPECT_EQ(printed(p), linesOf(kBellmirRaPrint));
}

// Five cores per cluster: the first four with the branch, the global core
// last with the corner and the blank prefix; all-ones addresses in full.
TEST(PlatformPrint, TreeShapeAndAddressForms) {
  const auto lines = printed(Platform("tarsa-rb"));
  ASSERT_EQ(lines.size(), 1u + 2 * (1 + 5 * 16));
  EXPECT_EQ(lines[1], "* Cluster : cluster0");
  EXPECT_EQ(lines[2], "├* Core : core0");
  EXPECT_EQ(lines[3], "│├* Target ID       : 00");
  EXPECT_EQ(lines[4], "│├* Status Address  : 0x0010300000 (271581184)");
  EXPECT_EQ(lines[2 + 3 * 16], "├* Core : core3");
  EXPECT_EQ(lines[2 + 4 * 16], "└* Core : globalcore");
  EXPECT_EQ(lines[3 + 4 * 16], " ├* Target ID       : 0x");
  EXPECT_EQ(lines[82], "* Cluster : cluster1");
  EXPECT_EQ(lines[84], "│├* Target ID       : 10");
  EXPECT_EQ(lines.back(), " └* GLOBALRMEM Address : 0x0000000000 (0)");

  // A version-5 description whose L3SRAM and LMEM are all ones.
  const auto rc = printed(Platform("bellmir-rc"));
  ASSERT_EQ(rc.size(), 1u + 1 + 16);
  EXPECT_EQ(rc[2], "└* Core : core0");
  EXPECT_EQ(rc[14], " ├* L3SRAM Address  : 0xffffffffffffffff (18446744073709551615)");
  EXPECT_EQ(rc[15], " ├* LMEM Address    : 0xffffffffffffffff (18446744073709551615)");
  EXPECT_EQ(rc[17], " └* GLOBALRMEM Address : 0x0108c00000 (4441767936)");
}

// RMEM is shown only when the description says its cores have one.
TEST(PlatformPrint, RmemOnlyWithTheSwitch) {
  Platform p("bellmir-rb");
  ASSERT_TRUE(p.hasRmem());
  ASSERT_NE(p.getClusterInfo(Cluster::Cluster0).getCoreInfo(Core::Core0).getAddress(MemorySection::RMEM), 0u);
  EXPECT_EQ(printed(p)[9], " ├* RMEM Address    : 0x0100c00000 (4307550208)");
  p.setHasRmem(false);
  EXPECT_EQ(printed(p)[9], " ├* RMEM Address    : 0x0000000000 (0)");
}

// Records that no blob of the carried ones has: no clusters, a cluster added
// empty, a multi-core group without a global core, a core without an owner.
TEST(PlatformPrint, UnusualRecords) {
  Platform p("bellmir-rb");
  p.getClusterInfoMap().clear();
  EXPECT_EQ(printed(p), std::vector<std::string>{"Platform Info"});

  p.getOrAddClusterInfo(Cluster::Cluster1);
  EXPECT_EQ(printed(p), (std::vector<std::string>{"Platform Info", "* Cluster : Error"}));

  auto& cluster = p.getOrAddClusterInfo(Cluster::Cluster0);
  cluster = Platform::ClusterInfo(Cluster::Cluster0);
  cluster.setCoreInfo(Core::Core0, Platform::CoreInfo(&cluster, Core::Core0));
  cluster.setCoreInfo(Core::MultiCore, Platform::CoreInfo(&cluster, Core::MultiCore));
  cluster.getOrAddCoreInfo(Core::Core2);  // an empty record without owner
  const auto lines = printed(p);
  ASSERT_EQ(lines.size(), 1u + 1 + 3 * 16 + 1);
  EXPECT_EQ(lines[2], "├* Core : core0");
  EXPECT_EQ(lines[18], "├* Core : ");  // the empty record's core is unset
  EXPECT_EQ(lines[19], "│├* Target ID       : Cluster Error");
  EXPECT_EQ(lines[34], "└* Core : multicore");
  EXPECT_EQ(lines[35], " ├* Target ID       : 0m");
  EXPECT_EQ(lines[36], " ├* Status Address  : 0x0000000000 (0)");
  EXPECT_EQ(lines[50], "* Cluster : Error");
  // Printing changed nothing.
  EXPECT_EQ(p.getClusterInfo(Cluster::Cluster0).getCores(),
            (std::vector<Core>{Core::Core0, Core::Core2, Core::MultiCore}));

  // With a global core the group is shown through it.
  cluster.setCoreInfo(Core::GlobalCore, Platform::CoreInfo(&cluster, Core::GlobalCore));
  const auto withGlobal = printed(p);
  EXPECT_EQ(withGlobal[34], "├* Core : globalcore");
  EXPECT_EQ(withGlobal[35], "│├* Target ID       : 0x");
  EXPECT_EQ(withGlobal[50], "└* Core : globalcore");
}

TEST(PlatformPrint, NothingAboveInfoLevel) {
  const Platform p("tarsa-rb");
  zktest::LogCapture logs;
  spdlog::default_logger()->set_level(spdlog::level::warn);
  p.print();
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
