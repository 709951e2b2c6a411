#include <gtest/gtest.h>

#include <sstream>

#include "kpx_model_builder.h"
#include "model/description/model_strings.h"
#include "model_test_support.h"
#include "summary/summary.h"

namespace {

using namespace quenlark;
using namespace modeltest;

// 64-bit FNV-1a, always 16 lower-case digits.
TEST(LayerHash, Fnv1aInSixteenDigits) {
  EXPECT_EQ(layerHashOf(""), "cbf29ce484222325");
  EXPECT_EQ(layerHashOf("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(layerHashOf("kv"), "08be5007b5629334");
  EXPECT_EQ(layerHashOf("baa"), "0039231913392937");
  // Bytes above 0x7f count as themselves, not as negative numbers.
  EXPECT_NE(layerHashOf("\xff"), layerHashOf("\x7f"));
  EXPECT_EQ(layerHashOf("\xff").size(), 16u);
}

// The core table of a list of designations is the model summary's.
TEST(CoreTable, IsTheSummarysTable) {
  const std::vector<kpx::CoreConfig> cores = zktest::designate(kpx::CoreMode::Multi, kTarsaCluster1);
  std::ostringstream summary;
  summary << cores;
  const std::string text = toString(cores);
  EXPECT_EQ(text, summary.str());
  EXPECT_NE(text.find("Supported Core Modes and Cores"), std::string::npos);
}

}  // namespace
