// Blobs that are cut short, carry impossible counts or have bytes changed:
// each ends in a refusal (or, for harmless changes, a description) and never
// in a read outside the blob; run under AddressSanitizer to see the latter.

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "blob_builder.h"
#include "blob_test_support.h"
#include "hwdep/embedded_hw_descriptions.h"
#include "hwdep/hw_dep.h"
#include "log_capture.h"

namespace {

using hwtest::ParsedBlob;
using quenlark::Platform;

std::vector<uint8_t> carriedBytes(const std::string& name) {
  const auto found = quenlark::hwdep::findEmbeddedHardwareDescription(name);
  return std::vector<uint8_t>(found.blob, found.blob + found.size);
}

void putI32(std::vector<uint8_t>& bytes, size_t at, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  for (size_t i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// Every prefix of every carried blob: up to the last field the parse is
// refused; the 10-byte trailer may be cut freely.
TEST(MalformedBlob, EveryTruncationIsRefused) {
  hwtest::QuietLog quiet;
  for (const auto& name : Platform::getAvailableHardwareNames()) {
    const auto full = carriedBytes(name);
    const Platform whole(name);
    for (size_t length = 0; length < full.size(); ++length) {
      const ParsedBlob cut(std::vector<uint8_t>(full.begin(), full.begin() + length));
      if (length < full.size() - 10) {
        EXPECT_THROW(cut.parse(), std::runtime_error) << name << " cut to " << length;
      } else {
        hwtest::expectSameDescription(cut.parse(), whole);
      }
    }
  }
}

// Counts and lengths that the rest of the blob cannot hold, or that are
// negative, are refused before anything is sized from them.
TEST(MalformedBlob, ImpossibleCountsAreRefused) {
  for (const char* name : {"tarsa-rb", "tarsa-rc", "bellmir-rc"}) {
    const auto d = hwtest::carried(name);
    const auto base = hwtest::encode(d);
    // Byte positions inside the blob: version word, ".OVL", the overview, ".SYS".
    const size_t ovl = 4 + 4;
    const size_t sys = ovl + hwtest::overviewContent(d).size() + 4;
    const size_t firstCoreCount = sys + 4;
    const struct {
      const char* what;
      size_t at;
      int32_t value;
    } cases[] = {
        {"cluster count negative", sys, -1},
        {"cluster count most negative", sys, INT_MIN},
        {"cluster count beyond the blob", sys, 1000},
        {"cluster count largest", sys, INT_MAX},
        {"core count negative", firstCoreCount, -1},
        {"core count most negative", firstCoreCount, INT_MIN},
        {"core count beyond the blob", firstCoreCount, 100},
        {"core count largest", firstCoreCount, INT_MAX},
        {"vendor longer than the blob", ovl, 100000},
        {"vendor length all ones", ovl, -1},
        {"description longer than the rest", ovl + 4 + 8, static_cast<int32_t>(d.size)},
    };
    for (const auto& c : cases) {
      auto bytes = base.bytes();
      putI32(bytes, c.at, c.value);
      const ParsedBlob parsed(bytes);
      zktest::LogCapture logs;
      EXPECT_THROW(parsed.parse(), std::runtime_error) << name << ": " << c.what;
      EXPECT_FALSE(logs.messages(spdlog::level::err).empty()) << name << ": " << c.what;
    }
  }
}

// A negative core count in a later cluster is refused as well, even when the
// counts before it are sound.
TEST(MalformedBlob, NegativeCountInALaterClusterIsRefused) {
  auto d = hwtest::carried("tarsa-rb");
  const auto blob = hwtest::encode(d);
  auto sysContent = blob.sections[1].content;
  putI32(sysContent, 8, -5);
  auto altered = blob;
  altered.section(".SYS").content = sysContent;
  const ParsedBlob parsed(altered.bytes());
  zktest::LogCapture logs;
  EXPECT_THROW(parsed.parse(), std::runtime_error);
  EXPECT_TRUE(logs.contains(spdlog::level::err, "Hardware description has a negative core count (-5) in cluster 1"));
}

// Every single byte of every carried blob changed, in two ways: the parse
// either succeeds or is refused with the runtime error, nothing else.
TEST(MalformedBlob, EveryByteChangedEndsCleanly) {
  hwtest::QuietLog quiet;
  for (const auto& name : Platform::getAvailableHardwareNames()) {
    const auto full = carriedBytes(name);
    size_t refused = 0;
    for (size_t at = 0; at < full.size(); ++at) {
      for (uint8_t change : {uint8_t{0xff}, uint8_t{0x80}}) {
        auto bytes = full;
        bytes[at] ^= change;
        const ParsedBlob parsed(bytes);
        try {
          const Platform p = parsed.parse();
          (void)p.getClusters();
        } catch (const std::runtime_error&) {
          ++refused;
        } catch (const std::exception& e) {
          ADD_FAILURE() << name << " byte " << at << ": " << e.what();
        }
      }
    }
    // Identifiers, lengths and counts are everywhere refusals.
    EXPECT_GT(refused, 0u) << name;
  }
}

}  // namespace
