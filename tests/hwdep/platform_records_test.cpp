// The description's records, names and queries, apart from any blob.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "hwdep/hw_dep.h"
#include "log_capture.h"

namespace {

using quenlark::Platform;
using quenlark::constant::platform::Cluster;
using quenlark::constant::platform::Core;
using quenlark::constant::platform::IndirectAddressType;
using quenlark::constant::platform::MemorySection;
using quenlark::constant::platform::ModuleType;
using quenlark::constant::platform::toString;

// Casts a plain number to the enum E, so that values without an enumerator can reach toString too.
// E also selects the toString overload, which is why each call names it.
template <typename E>
std::string raw(uint32_t value) {
  return toString(static_cast<E>(value));
}

TEST(PlatformNames, EveryValueAndTheUnknownOnes) {
  // The capture has to exist before the first lookup, because the check at the end of the test
  // covers every name asked for in between.
  zktest::LogCapture logs;
  EXPECT_EQ(raw<Cluster>(0x10000), "cluster0");
  EXPECT_EQ(raw<Cluster>(0x20000), "cluster1");
  // 0x10001 differs from cluster0's 0x10000 in the lowest bit alone, so a lookup that looked at
  // just the upper half would wrongly answer "cluster0" here.
  for (uint32_t v : {0u, 0x30000u, 0x7fff0000u, 0x10001u}) EXPECT_EQ(raw<Cluster>(v), "Error") << v;

  // Unknown cores give an empty text, whereas unknown clusters, sections and module types give
  // "Error". The unknown values include the direct neighbours of the known ones: 0 and 5 around
  // core0 to core3, 0xfffc and 0xffff around the two group cores.
  const struct {
    uint32_t value;
    const char* text;
  } cores[] = {{1, "core0"},           {2, "core1"}, {3, "core2"}, {4, "core3"}, {0xfffd, "multicore"},
               {0xfffe, "globalcore"}, {0xffff, ""}, {0, ""},      {5, ""},      {0xfffc, ""}};
  for (const auto& c : cores) EXPECT_EQ(raw<Core>(c.value), c.text) << c.value;

  // The position in this array is the numeric value of the section, from 0 for "IMEM" to 33 for
  // "LMEM", so the order is part of what is tested. Two of the texts, "Status Register" and
  // "Control Register", contain a space and must match exactly.
  const char* sections[] = {"IMEM",
                            "CLMEM",
                            "DLMEM",
                            "ALMEM",
                            "DAMEM",
                            "CAMEM",
                            "AAMEM",
                            "DDR",
                            "DDRIMEM",
                            "DDRCLMEM",
                            "DDRDLMEM",
                            "DDRWEIGHT",
                            "BUFFER",
                            "BUFFERSE0",
                            "BUFFERSE1",
                            "BUFFERSE2",
                            "BUFFERJOKER",
                            "WMEM",
                            "SMEM",
                            "BRAM",
                            "SRAMWMEM",
                            "SRAMACT",
                            "SRAMWEIGHT",
                            "GLOBALIMEM",
                            "Status Register",
                            "Control Register",
                            "SRAM",
                            "IMEMINIT",
                            "IMEMINITSTART",
                            "DDRSRAM",
                            "RMEM",
                            "GLOBALRMEM",
                            "L3SRAM",
                            "LMEM"};
  // The bound is the length of the array above, written out. A new section needs a new text at the
  // end, a higher bound here and a new first unknown value in the next loop, which now starts with
  // 34.
  for (uint32_t v = 0; v < 34; ++v) EXPECT_EQ(raw<MemorySection>(v), sections[v]) << v;
  for (uint32_t v : {34u, 0x7fffffffu, 0xffffffffu}) EXPECT_EQ(raw<MemorySection>(v), "Error") << v;

  const char* modules[] = {"Default",   "Conv",   "DConv",         "MaxPool", "Add",
                           "Transpose", "Resize", "Multifunction", "TopK"};
  // As with the sections, the index is the enum value: 0 is "Default", 8 is "TopK", and 9 is the
  // first unknown one.
  for (uint32_t v = 0; v < 9; ++v) EXPECT_EQ(raw<ModuleType>(v), modules[v]) << v;
  for (uint32_t v : {9u, 0xffffffffu}) EXPECT_EQ(raw<ModuleType>(v), "Error") << v;
  // Unknown values have a text of their own; they are not an error to log.
  EXPECT_TRUE(logs.records().empty());
}

TEST(PlatformNames, CoreNameToCore) {
  // Names 1 to 4 keep their number as a core, name 0 becomes the global core 0xfffe, and the other
  // inputs here become 0xffff. The input 0xfffe shows that a core's value is not accepted as a
  // name: it gives 0xffff instead of passing through.
  const struct {
    uint32_t name;
    uint32_t core;
  } cases[] = {{0, 0xfffe}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 0xffff}, {0xfffe, 0xffff}, {0xffffffff, 0xffff}};
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<uint32_t>(Platform::toCore(static_cast<Platform::CoreName>(c.name))), c.core) << c.name;
}

TEST(PlatformRecords, TargetIds) {
  // An id is the cluster digit followed by the core digit, both counted from zero: cluster 0x20000
  // with core 2 gives "11". The groups have letters, "m" for multicore and "x" for globalcore. The
  // last row has both parts unknown and expects "Cluster Error", so the cluster is judged before
  // the core.
  const struct {
    uint32_t cluster;
    uint32_t core;
    const char* id;
  } cases[] = {
      {0x10000, 1, "00"},
      {0x10000, 2, "01"},
      {0x10000, 4, "03"},
      {0x20000, 2, "11"},
      {0x20000, 0xfffd, "1m"},
      {0x20000, 0xfffe, "1x"},
      {0x10000, 0xffff, "Core Error"},
      {0x10000, 5, "Core Error"},
      {0x10000, 0, "Core Error"},
      {0x30000, 1, "Cluster Error"},
      {0x7fff0000, 0xffff, "Cluster Error"},
  };
  for (const auto& c : cases) {
    // The core record holds a pointer to its owner and reads the cluster through it for the id, so
    // the owner is declared first and outlives the core within each round.
    const Platform::ClusterInfo owner(static_cast<Cluster>(c.cluster));
    const Platform::CoreInfo core(&owner, static_cast<Core>(c.core));
    EXPECT_EQ(core.getTargetId(), c.id) << std::hex << c.cluster << " " << c.core;
  }
  // A record without owner names no cluster.
  EXPECT_EQ(Platform::CoreInfo().getTargetId(), "Cluster Error");
}

TEST(PlatformRecords, DefaultRecordsAreUnset) {
  const Platform::CoreInfo core;
  EXPECT_EQ(core.getCore(), Core::Error);
  EXPECT_EQ(core.getOwner(), nullptr);
  EXPECT_TRUE(core.getAddresses().empty());
  EXPECT_TRUE(core.getExtraWords().empty());
  EXPECT_EQ(Platform::ClusterInfo().getCluster(), Cluster::Error);
  EXPECT_TRUE(Platform::ClusterInfo().getCores().empty());
  // A module built from its type alone starts with every flag cleared.
  const Platform::Module module(ModuleType::TopK);
  EXPECT_EQ(module.getType(), ModuleType::TopK);
  for (size_t f = 0; f < Platform::kModuleFlagCount; ++f) EXPECT_FALSE(module.getFlag(f));
  // The index is a literal, not kModuleFlagCount. Together with the loop above, which reads every
  // index below the constant, this fails if the count grows past 15.
  EXPECT_THROW(module.getFlag(15), std::out_of_range);
}

TEST(PlatformRecords, AddressesAndExtraWords) {
  Platform::ClusterInfo owner(Cluster::Cluster0);
  Platform::CoreInfo core(&owner, Core::Core0);
  // This address needs more than 32 bits. Storage cut to 32 bits would read back 0x800000 instead
  // of 0x100800000.
  EXPECT_TRUE(core.setAddress(MemorySection::IMEM, 0x100800000));
  EXPECT_TRUE(core.setAddress(MemorySection::L3SRAM, ~0ull));
  EXPECT_TRUE(core.setAddress(MemorySection::DDR, 0));
  EXPECT_EQ(core.getAddress(MemorySection::IMEM), 0x100800000u);
  EXPECT_EQ(core.getAddress(MemorySection::L3SRAM), ~0ull);  // all ones is a value, not "absent"
  EXPECT_EQ(core.getAddress(MemorySection::DDR), 0u);
  EXPECT_EQ(core.getAddress(MemorySection::LMEM), 0u);  // absent
  // DDR was stored as 0 and counts as an entry, while LMEM was only read and must not have been
  // added by that. The size of the map therefore tells a stored zero from an absent section, which
  // getAddress alone cannot do.
  EXPECT_EQ(core.getAddresses().size(), 3u);
  // A second write to the same section replaces the first value and still answers true.
  EXPECT_TRUE(core.setAddress(MemorySection::IMEM, 7));
  EXPECT_EQ(core.getAddress(MemorySection::IMEM), 7u);

  // Plain auto drops a reference, so copy is a separate record whatever setExtraWords returns. It
  // must carry the new words as well as the addresses and owner pointer set earlier.
  const auto copy = core.setExtraWords({1, 2, 3});
  EXPECT_EQ(core.getExtraWords(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(copy.getExtraWords(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(copy.getAddress(MemorySection::IMEM), 7u);
  EXPECT_EQ(copy.getOwner(), &owner);
}

// The multi-core group is always answered through the global core.
TEST(PlatformRecords, MultiCoreLookups) {
  Platform::ClusterInfo cluster(Cluster::Cluster0);
  Platform::CoreInfo numbered(&cluster, Core::Core0);
  EXPECT_TRUE(cluster.setCoreInfo(Core::Core0, numbered));
  // Core0 is present, yet the multi-core lookup throws: without a global core there is no fallback
  // to a numbered one.
  EXPECT_THROW(cluster.getCoreInfo(Core::MultiCore), std::out_of_range);
  EXPECT_THROW(cluster.getCoreInfo(Core::Core1), std::out_of_range);
  // The EXPECT_THROW above already proves that the call throws; this block only reads the text.
  // "map::at" is the wording of libstdc++'s std::map::at, so another standard library may word it
  // differently.
  try {
    cluster.getCoreInfo(Core::Core1);
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "map::at");
  }

  // An entry under the multi-core key is listed but never answered.
  Platform::CoreInfo group(&cluster, Core::MultiCore);
  // The group gets 0x1111 and the global core below gets 0x2222 in the same section, so the
  // address shows which of the two records answered.
  group.setAddress(MemorySection::IMEM, 0x1111);
  EXPECT_TRUE(cluster.setCoreInfo(Core::MultiCore, group));
  EXPECT_EQ(cluster.getCores(), (std::vector<Core>{Core::Core0, Core::MultiCore}));
  EXPECT_THROW(cluster.getCoreInfo(Core::MultiCore), std::out_of_range);

  Platform::CoreInfo global(&cluster, Core::GlobalCore);
  global.setAddress(MemorySection::IMEM, 0x2222);
  cluster.setCoreInfo(Core::GlobalCore, global);
  EXPECT_EQ(cluster.getCores(), (std::vector<Core>{Core::Core0, Core::MultiCore, Core::GlobalCore}));
  EXPECT_EQ(cluster.getCoreInfo(Core::MultiCore).getCore(), Core::GlobalCore);
  EXPECT_EQ(cluster.getCoreInfo(Core::MultiCore).getAddress(MemorySection::IMEM), 0x2222u);
  // Comparing addresses proves that both calls reach the same stored record rather than equal
  // copies, and that getOrAddCoreInfo redirects the multi-core group as well.
  EXPECT_EQ(&cluster.getOrAddCoreInfo(Core::MultiCore), &cluster.getCoreInfo(Core::GlobalCore));

  // setCoreInfo replaces an existing entry under exactly its key.
  Platform::CoreInfo replacement(&cluster, Core::Core3);
  // The key and the core named inside the record are independent: after this call the entry under
  // Core0 reports Core3.
  cluster.setCoreInfo(Core::Core0, replacement);
  EXPECT_EQ(cluster.getCoreInfo(Core::Core0).getCore(), Core::Core3);
}

TEST(PlatformRecords, GetOrAddInsertsUnsetRecords) {
  Platform::ClusterInfo cluster(Cluster::Cluster1);
  // The multi-core group without a global core adds an empty global core.
  auto& added = cluster.getOrAddCoreInfo(Core::MultiCore);
  // The added record is a default one. It does not learn its key or its cluster, so the caller has
  // to fill in both; until then its target id is "Cluster Error", although the cluster itself is
  // Cluster1.
  EXPECT_EQ(added.getCore(), Core::Error);
  EXPECT_EQ(added.getOwner(), nullptr);
  EXPECT_EQ(cluster.getCores(), (std::vector<Core>{Core::GlobalCore}));
  EXPECT_EQ(added.getTargetId(), "Cluster Error");
  auto& core2 = cluster.getOrAddCoreInfo(Core::Core2);
  EXPECT_EQ(core2.getCore(), Core::Error);
  // The write goes through the returned reference, and the second call must find it. That shows
  // that an existing entry is returned and not reset.
  core2.setAddress(MemorySection::DDR, 5);
  EXPECT_EQ(cluster.getOrAddCoreInfo(Core::Core2).getAddress(MemorySection::DDR), 5u);
  // Core2 was added after the global core but is listed before it, so the list follows the key
  // values and not the order of insertion.
  EXPECT_EQ(cluster.getCores(), (std::vector<Core>{Core::Core2, Core::GlobalCore}));
}

TEST(PlatformRecords, ClustersOfADescription) {
  Platform p("bellmir-rb");
  // The lookup must come before getOrAddClusterInfo, which inserts the entry. This description
  // starts with Cluster0 alone.
  EXPECT_THROW(p.getClusterInfo(Cluster::Cluster1), std::out_of_range);
  auto& added = p.getOrAddClusterInfo(Cluster::Cluster1);
  EXPECT_EQ(added.getCluster(), Cluster::Error);  // filled by the caller
  EXPECT_TRUE(added.getCores().empty());
  EXPECT_EQ(p.getClusters(), (std::vector<Cluster>{Cluster::Cluster0, Cluster::Cluster1}));
  EXPECT_EQ(&p.getClusterInfo(Cluster::Cluster1), &added);
  // An existing record is returned as it is.
  EXPECT_EQ(p.getOrAddClusterInfo(Cluster::Cluster0).getCluster(), Cluster::Cluster0);
  // Asking for the existing Cluster0 through getOrAddClusterInfo has not added a third entry.
  EXPECT_EQ(p.getClusterInfoMap().size(), 2u);
}

TEST(PlatformRecords, SettersStoreAndAnswerTrue) {
  Platform p("bellmir-rb");
  EXPECT_TRUE(p.setVendor("v"));
  EXPECT_TRUE(p.setDescription("d"));
  EXPECT_TRUE(p.setHardwareName("n"));
  // The joined text checks three members at once: two setters writing to each other's member would
  // change the order of the letters.
  EXPECT_EQ(p.getVendor() + p.getDescription() + p.getHardwareName(), "vdn");
  EXPECT_TRUE(p.setHardwareVersion(-3));
  EXPECT_EQ(p.getHardwareVersion(), -3);
  EXPECT_TRUE(p.setOverviewWord0(1));
  EXPECT_TRUE(p.setOverviewByte8(2));
  EXPECT_TRUE(p.setOverviewFlag9(false));
  EXPECT_TRUE(p.setOverviewWord10(4));
  EXPECT_TRUE(p.setOverviewWord14(5));
  EXPECT_TRUE(p.setOverviewFlag18(true));
  EXPECT_TRUE(p.setOverviewFlag19(false));
  EXPECT_EQ(p.getOverviewWord0(), 1);
  EXPECT_EQ(p.getOverviewByte8(), 2);
  EXPECT_FALSE(p.getOverviewFlag9());
  EXPECT_EQ(p.getOverviewWord10(), 4);
  EXPECT_EQ(p.getOverviewWord14(), 5);
  EXPECT_TRUE(p.getOverviewFlag18());
  EXPECT_FALSE(p.getOverviewFlag19());

  // Each numbered member: every index in range stores its own value; the
  // first index past the range is refused.
  for (size_t i = 0; i < Platform::kSystemWordCount; ++i) EXPECT_TRUE(p.setSystemWord(i, 100 + i));
  for (size_t i = 0; i < Platform::kLegacyAddressCount; ++i) EXPECT_TRUE(p.setLegacyAddress(i, 200 + i));
  for (size_t i = 0; i < Platform::kGlobalWordCount; ++i) EXPECT_TRUE(p.setGlobalWord(i, -static_cast<int>(i)));
  // Values above 2^40 show that the upper half is kept; a 32-bit member would read back just i.
  for (size_t i = 0; i < Platform::kPropertyCount; ++i) EXPECT_TRUE(p.setPropertyValue(i, (1ull << 40) + i));
  for (size_t i = 0; i < Platform::kCswWordCount; ++i) EXPECT_TRUE(p.setCswWord(i, 300 + static_cast<int>(i)));
  for (size_t i = 0; i < Platform::kSwitchCount; ++i) EXPECT_TRUE(p.setSwitch(i, i % 3 == 0));
  EXPECT_TRUE(p.setLegacyWord(0, 0xfffffff0u));
  EXPECT_TRUE(p.setLegacyWord(1, -7));
  // Reading starts only after every group has been written. The groups use different value ranges,
  // such as 100 and up or 200 and up, so a setter that wrote into another group's member would
  // show here.
  for (size_t i = 0; i < Platform::kSystemWordCount; ++i) EXPECT_EQ(p.getSystemWord(i), 100 + i);
  for (size_t i = 0; i < Platform::kLegacyAddressCount; ++i) EXPECT_EQ(p.getLegacyAddress(i), 200 + i);
  for (size_t i = 0; i < Platform::kGlobalWordCount; ++i) EXPECT_EQ(p.getGlobalWord(i), -static_cast<int>(i));
  for (size_t i = 0; i < Platform::kPropertyCount; ++i) EXPECT_EQ(p.getPropertyValue(i), (1ull << 40) + i);
  for (size_t i = 0; i < Platform::kCswWordCount; ++i) EXPECT_EQ(p.getCswWord(i), 300 + static_cast<int>(i));
  for (size_t i = 0; i < Platform::kSwitchCount; ++i) EXPECT_EQ(p.getSwitch(i), i % 3 == 0);
  EXPECT_EQ(p.getLegacyWord(0), 0xfffffff0);
  EXPECT_EQ(p.getLegacyWord(1), -7);
  // The refused indexes are literals, so they pin the sizes: with the loops above, a count
  // constant raised past its literal fails here. Both getters and setters are tried.
  EXPECT_THROW(p.getSystemWord(2), std::out_of_range);
  EXPECT_THROW(p.setLegacyAddress(3, 0), std::out_of_range);
  EXPECT_THROW(p.getGlobalWord(4), std::out_of_range);
  EXPECT_THROW(p.getLegacyWord(2), std::out_of_range);
  EXPECT_THROW(p.getSwitch(26), std::out_of_range);
  EXPECT_THROW(p.setPropertyValue(64, 0), std::out_of_range);
  EXPECT_THROW(p.getCswWord(5), std::out_of_range);

  // The named elements are views of the numbered ones, all 64 bits of them.
  EXPECT_TRUE(p.setHasRmem(true));
  // The link is checked in both directions: setHasRmem is read through switch 16, then switch 16
  // is cleared and read through hasRmem.
  EXPECT_TRUE(p.getSwitch(16));
  p.setSwitch(16, false);
  EXPECT_FALSE(p.hasRmem());
  p.setPropertyValue(8, 0x123456789abcdef0ull);
  p.setPropertyValue(9, 0xfedcba9876543210ull);
  EXPECT_EQ(p.getSizePEInput(), 0x123456789abcdef0ull);
  EXPECT_EQ(p.getSizePEOutput(), 0xfedcba9876543210ull);
}

TEST(PlatformRecords, IndirectAddresses) {
  Platform p("tarsa-rb");
  EXPECT_TRUE(p.setIndirectAddress(IndirectAddressType::CoreStep, MemorySection::RMEM, -5));
  EXPECT_EQ(p.getIndirectAddressRmem(IndirectAddressType::CoreStep), -5);
  // An entry stored for one type does not serve another, and an absent entry throws. This differs
  // from a core's getAddress, which answers 0 for an absent section.
  EXPECT_THROW(p.getIndirectAddressRmem(IndirectAddressType::Base), std::out_of_range);
  // A new type gets a table of its own.
  const auto extra = static_cast<IndirectAddressType>(7);
  EXPECT_TRUE(p.setIndirectAddress(extra, MemorySection::DDR, 9));
  EXPECT_EQ(p.getIndirectAddress(extra, MemorySection::DDR), 9);
  // The new table holds just the DDR entry written above; it is not filled from the tables of
  // other types.
  EXPECT_EQ(p.getIndirectAddressMap().at(extra).size(), 1u);
  // The per-section forms are the general operation with the section fixed.
  EXPECT_TRUE(p.setIndirectAddressStatusRegister(IndirectAddressType::Base, 0x10300000));
  EXPECT_EQ(p.getIndirectAddress(IndirectAddressType::Base, MemorySection::STATUS_REGISTER), 0x10300000);
  EXPECT_TRUE(p.setIndirectAddressLmem(IndirectAddressType::ClusterStep, 3));
  EXPECT_EQ(p.getIndirectAddressLmem(IndirectAddressType::ClusterStep), 3);
  // The global section is separate from RMEM and has no Base entry until the next line sets one.
  // The value stored there needs more than 32 bits.
  EXPECT_THROW(p.getIndirectAddressGlobalRmem(IndirectAddressType::Base), std::out_of_range);
  EXPECT_TRUE(p.setIndirectAddressGlobalRmem(IndirectAddressType::Base, 0x108C00000));
  EXPECT_EQ(p.getIndirectAddressGlobalRmem(IndirectAddressType::Base), 0x108C00000);
}

}  // namespace
