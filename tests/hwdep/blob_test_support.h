#pragma once

// Parsing altered blobs in tests, and comparing what two descriptions say.

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hwdep/hw_dep.h"

namespace hwtest {

// What a description answers for a value its blob does not hold.
inline constexpr uint64_t kDead = 0xdeadc0dedeadc0deull;

// The indirect address kinds, in the order the legacy blobs list them.
inline constexpr quenlark::constant::platform::IndirectAddressType kIndirectTypes[] = {
    quenlark::constant::platform::IndirectAddressType::Base,
    quenlark::constant::platform::IndirectAddressType::CoreStep,
    quenlark::constant::platform::IndirectAddressType::ClusterStep};

// A blob in a heap block of exactly its size, so that AddressSanitizer sees
// any read past its last byte. The description built from it refers to it,
// so both live together.
struct ParsedBlob {
  explicit ParsedBlob(const std::vector<uint8_t>& bytes) : size(bytes.size()), data(new uint8_t[bytes.size()]) {
    if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
  }
  quenlark::Platform parse() const {
    return quenlark::hwdep::parsePlatformBlob("test-hw", data.get(), static_cast<uint32_t>(size));
  }
  size_t size;
  std::unique_ptr<uint8_t[]> data;
};

// Quiets the logger while a sweep feeds it thousands of bad blobs.
class QuietLog {
 public:
  QuietLog() : saved_(spdlog::default_logger()->level()) { spdlog::default_logger()->set_level(spdlog::level::off); }
  ~QuietLog() { spdlog::default_logger()->set_level(saved_); }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

 private:
  spdlog::level::level_enum saved_;
};

// Every answer of the two descriptions is the same (the blob itself aside).
inline void expectSameDescription(const quenlark::Platform& a, const quenlark::Platform& b) {
  using quenlark::Platform;
  EXPECT_EQ(a.getVersion(), b.getVersion());
  EXPECT_EQ(a.getVendor(), b.getVendor());
  EXPECT_EQ(a.getDescription(), b.getDescription());
  EXPECT_EQ(a.getHardwareName(), b.getHardwareName());
  EXPECT_EQ(a.getOverviewWord0(), b.getOverviewWord0());
  EXPECT_EQ(a.getHardwareVersion(), b.getHardwareVersion());
  EXPECT_EQ(a.getOverviewByte8(), b.getOverviewByte8());
  EXPECT_EQ(a.getOverviewFlag9(), b.getOverviewFlag9());
  EXPECT_EQ(a.getOverviewWord10(), b.getOverviewWord10());
  EXPECT_EQ(a.getOverviewWord14(), b.getOverviewWord14());
  EXPECT_EQ(a.getOverviewFlag18(), b.getOverviewFlag18());
  EXPECT_EQ(a.getOverviewFlag19(), b.getOverviewFlag19());
  for (size_t i = 0; i < Platform::kSystemWordCount; ++i) EXPECT_EQ(a.getSystemWord(i), b.getSystemWord(i));
  for (size_t i = 0; i < Platform::kLegacyAddressCount; ++i) EXPECT_EQ(a.getLegacyAddress(i), b.getLegacyAddress(i));
  for (size_t i = 0; i < Platform::kGlobalWordCount; ++i) EXPECT_EQ(a.getGlobalWord(i), b.getGlobalWord(i));
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(a.getLegacyWord(i), b.getLegacyWord(i));
  for (size_t i = 0; i < Platform::kSwitchCount; ++i) EXPECT_EQ(a.getSwitch(i), b.getSwitch(i)) << i;
  for (size_t i = 0; i < Platform::kPropertyCount; ++i) EXPECT_EQ(a.getPropertyValue(i), b.getPropertyValue(i)) << i;
  for (size_t i = 0; i < Platform::kCswWordCount; ++i) EXPECT_EQ(a.getCswWord(i), b.getCswWord(i));
  EXPECT_EQ(a.getIndirectAddressMap(), b.getIndirectAddressMap());
  EXPECT_EQ(a.getCoreRecordOffsets(), b.getCoreRecordOffsets());

  ASSERT_EQ(a.getClusters(), b.getClusters());
  for (auto cluster : a.getClusters()) {
    const auto& ca = a.getClusterInfo(cluster);
    const auto& cb = b.getClusterInfo(cluster);
    EXPECT_EQ(ca.getCluster(), cb.getCluster());
    ASSERT_EQ(ca.getCores(), cb.getCores());
    for (auto core : ca.getCores()) {
      EXPECT_EQ(ca.getCoreInfo(core).getCore(), cb.getCoreInfo(core).getCore());
      EXPECT_EQ(ca.getCoreInfo(core).getAddresses(), cb.getCoreInfo(core).getAddresses());
    }
  }
  const auto& ma = a.getModuleMap();
  const auto& mb = b.getModuleMap();
  ASSERT_EQ(ma.size(), mb.size());
  for (const auto& [type, module] : ma) {
    ASSERT_EQ(mb.count(type), 1u);
    EXPECT_EQ(module.getType(), mb.at(type).getType());
    for (size_t f = 0; f < Platform::kModuleFlagCount; ++f) EXPECT_EQ(module.getFlag(f), mb.at(type).getFlag(f));
  }
}

}  // namespace hwtest
