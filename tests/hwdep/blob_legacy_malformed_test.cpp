// The three older formats cut short or with bytes changed: each ends in a
// description or the runtime error, never in another exception or a read
// outside the blob (AddressSanitizer sees the latter: every blob lies in a
// heap block of exactly its size).

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "blob_test_support.h"
#include "hwdep/hw_dep.h"
#include "legacy_blob_builder.h"

namespace {

using hwtest::ParsedBlob;
using quenlark::Platform;

struct Sample {
  const char* name;
  std::vector<uint8_t> bytes;
  // The shortest prefix that still parses: the oldest format reads its name
  // from the end, so a cut blob that holds every record parses with a
  // shorter name; the others end in a marker, so every cut is refused.
  size_t shortestParsed;
};

std::vector<Sample> samples() {
  auto v2 = hwtest::encodeV2(hwtest::sampleV2());
  auto v3 = hwtest::encodeV3(hwtest::sampleV3()).bytes();
  const size_t v2Size = v2.size(), v3Size = v3.size();
  return {{"oldest", hwtest::encodeV1(hwtest::sampleV1()), 216 + 3 * 184},
          {"fixed indexed", std::move(v2), v2Size},
          {"sectioned indexed", std::move(v3), v3Size}};
}

// Reading every answer of a description touches all it holds.
size_t touch(const Platform& p) {
  size_t n = p.getHardwareName().size();
  for (auto cluster : p.getClusters()) {
    const auto& info = p.getClusterInfo(cluster);
    for (auto core : info.getCores()) {
      if (core == quenlark::constant::platform::Core::MultiCore) continue;
      n += info.getCoreInfo(core).getAddresses().size() + info.getCoreInfo(core).getTargetId().size();
    }
  }
  return n;
}

TEST(MalformedLegacyBlob, EveryTruncation) {
  hwtest::QuietLog quiet;
  for (const auto& sample : samples()) {
    for (size_t length = 0; length < sample.bytes.size(); ++length) {
      const ParsedBlob cut(std::vector<uint8_t>(sample.bytes.begin(), sample.bytes.begin() + length));
      try {
        const Platform p = cut.parse();
        touch(p);
        EXPECT_GE(length, sample.shortestParsed) << sample.name;
      } catch (const std::runtime_error&) {
        EXPECT_LT(length, sample.shortestParsed) << sample.name;
      } catch (const std::exception& e) {
        ADD_FAILURE() << sample.name << " cut to " << length << ": " << e.what();
      }
    }
  }
}

TEST(MalformedLegacyBlob, EveryByteChanged) {
  hwtest::QuietLog quiet;
  for (const auto& sample : samples()) {
    size_t refused = 0;
    for (size_t at = 0; at < sample.bytes.size(); ++at) {
      for (uint8_t change : {uint8_t{0xff}, uint8_t{0x80}, uint8_t{0x01}}) {
        auto bytes = sample.bytes;
        bytes[at] ^= change;
        const ParsedBlob parsed(bytes);
        try {
          touch(parsed.parse());
        } catch (const std::runtime_error&) {
          ++refused;
        } catch (const std::exception& e) {
          ADD_FAILURE() << sample.name << " byte " << at << ": " << e.what();
        }
      }
    }
    EXPECT_GT(refused, 0u) << sample.name;
  }
}

}  // namespace
