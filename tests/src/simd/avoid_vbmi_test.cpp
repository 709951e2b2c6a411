// With ZK_TEST_AVOID_VBMI set, this program runs the Avx512 kernels made
// for processors without VBMI, which a processor with VBMI never takes on
// its own; CTest runs the kernel tests that have such loops a second time
// so (zk_simd_tests_without_vbmi).
#include <gtest/gtest.h>

#include <cstdlib>

#include "simd/x86_64/simd_level.h"

namespace {

bool vbmiAvoided() { return std::getenv("ZK_TEST_AVOID_VBMI") != nullptr; }

class AvoidVbmi : public ::testing::Environment {
 public:
  void SetUp() override {
    if (vbmiAvoided()) quenlark::avoidAvx512Vbmi();
  }
};

[[maybe_unused]] ::testing::Environment* const kAvoidVbmi = ::testing::AddGlobalTestEnvironment(new AvoidVbmi);

TEST(AvoidVbmi, KernelsSeeTheProcessorAsAsked) {
  if (vbmiAvoided()) EXPECT_FALSE(quenlark::hasAvx512Vbmi());
  else EXPECT_EQ(quenlark::hasAvx512Vbmi(), quenlark::detectCpuFeatures().avx512Vbmi);
}

}  // namespace
