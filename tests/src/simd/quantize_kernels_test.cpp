// Every quantisation kernel at every level this processor runs, against
// references written from the formulas: sizes around the vector widths,
// aligned and unaligned buffers in marker-filled guards, NaN, infinities
// and saturation at both ends.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "simd/x86_64/conversion_kernels.h"
#include "simd/x86_64/floor_form.h"
#include "simd_test_support.h"

namespace quantize_kernels_test {
namespace {

using namespace quenlark::simd;
using quenlark::SimdLevel;
using zktest::describe;
using zktest::GuardedBuffer;
using zktest::kChannelCounts;
using zktest::perChannel;

// These names are references to tables whose at(level) gives the kernel of one level, so a test
// can walk the levels without naming a function for each. A constexpr reference binds only to an
// object with static storage duration, which the tables must therefore keep.
constexpr const auto& kInt8 = levels::quantizeToInt8;
constexpr const auto& kInt8CHW = levels::quantizeToInt8PerChannelCHW;
constexpr const auto& kInt8HWC = levels::quantizeToInt8PerChannelHWC;
constexpr const auto& kBInt16 = levels::quantizeToBInt16;
constexpr const auto& kBInt16CHW = levels::quantizeToBInt16PerChannelCHW;
constexpr const auto& kBInt16HWC = levels::quantizeToBInt16PerChannelHWC;
constexpr const auto& kFloat16 = levels::quantizeToFloat16;

// ---- references, from the formulas ------------------------------------------

// A NaN quantises to the lowest value wherever it sits (our choice).
using zktest::refInt8;

// The product and the added half go through one fused step with a single rounding, and the floor
// then rounds halves up. The clamp stops at 32639 = 127 * 256 + 127, the largest value whose high
// byte fits: 32640 would need a high byte of 128. NaN is replaced before the clamp because both
// comparisons are false for it, and converting it to int would be undefined.
void refBInt16(float x, float scale, int8_t* high, int8_t* low) {
  const float y = std::fma(x, scale, 0.5f);
  double v = std::isnan(y) ? -32768.0 : std::floor(static_cast<double>(y));
  v = v < -32768 ? -32768 : v > 32639 ? 32639 : v;
  // Adding 128 before the division keeps the rest within -128..127, so that it fits a signed byte.
  // For 200, floor(328 / 256) is 1 and the low byte is 200 - 256 = -56. For -129, floor(-1 / 256)
  // is -1 and the low byte is -129 + 256 = 127; an integer division, which truncates, would give 0
  // and leave -129.
  const int h = static_cast<int>(std::floor((v + 128) / 256));
  *high = static_cast<int8_t>(h);
  *low = static_cast<int8_t>(static_cast<int>(v) - 256 * h);
}

// Run once per floor form of the 256-bit loops: every level with the
// rounding instruction, the 256-bit level again with the mode switch.
class QuantizeKernelTest : public ::testing::TestWithParam<FloorForm> {
 protected:
  void SetUp() override {
    levels_ = zktest::runnableLevels();
    // The skip returns from SetUp and googletest then leaves the test body out, so the bodies may
    // take levels_ as non-empty and form_ as set.
    if (levels_.empty()) GTEST_SKIP() << "the kernels need AVX2";
    form_.emplace(GetParam());
    if (GetParam() == FloorForm::ModeSwitch) levels_ = {SimdLevel::Avx2};
  }
  std::vector<SimdLevel> levels_;
  // Optional because the form is known only in SetUp, from the test parameter. It is a member
  // rather than a local of SetUp so that it lives through the test body; googletest builds a new
  // fixture for each test.
  std::optional<ScopedFloorForm> form_;
};

// The generator's text ends the test name, so it must be unique and hold only letters, digits and
// underscores. The instance also takes in the TEST_P bodies defined further down, since googletest
// expands parameterised tests at start-up.
INSTANTIATE_TEST_SUITE_P(FloorForms, QuantizeKernelTest, ::testing::Values(FloorForm::Round, FloorForm::ModeSwitch),
                         [](const ::testing::TestParamInfo<FloorForm>& p) {
                           return p.param == FloorForm::Round ? "Round" : "ModeSwitch";
                         });

// ---- uniform int8 ------------------------------------------------------------

TEST_P(QuantizeKernelTest, Int8UniformMatchesReferenceAtEverySizeAndAlignment) {
  // The entry with zero point 5 and asymmetric false expects results without any shift, so a
  // kernel that applied the zero point regardless would fail. The zero points 100 and -128 push
  // the range against its ends: with 100 a rounded value above 27 saturates, with -128 a rounded
  // value below 0 does.
  const struct {
    float scale;
    int8_t zeroPoint;
    bool asymmetric;
  } scales[] = {{1.0f, 0, false}, {0.37f, -3, true}, {4.0f, 100, true}, {0.01f, 5, false}, {1.0f, -128, true}};
  for (SimdLevel level : levels_)
    for (const auto& s : scales)
      for (int32_t count : zktest::kernelCounts())
        for (size_t dstOffset : zktest::kernelOffsets(1)) {
          SCOPED_TRACE(describe(level, count, dstOffset) + ", scale " + std::to_string(s.scale));
          const auto in = zktest::quantizationInputs(count, s.scale, 128, count * 7 + dstOffset);
          // The source moves by nothing or by one whole float, never by part of one, so its
          // pointer stays valid for float while the output may start at an odd byte.
          GuardedBuffer src(count * 4, dstOffset % 2 ? 4 : 0);
          zktest::copyBytes(src.data(), in.data(), count * 4);
          GuardedBuffer dst(count, dstOffset);
          kInt8.at(level)(dst.as<int8_t>(), src.as<float>(), count, s.zeroPoint, s.asymmetric, s.scale);
          std::vector<uint8_t> expected(count);
          for (int32_t i = 0; i < count; ++i)
            expected[i] = static_cast<uint8_t>(refInt8(in[i], s.scale, s.asymmetric ? s.zeroPoint : 0));
          // Both sides include the guard bytes around the output, so a store past either end fails
          // here just as a wrong element does; -1 means that no byte differs.
          ASSERT_EQ(zktest::firstDifference(dst.all(), dst.expectedAll(expected)), -1);
        }
}

TEST_P(QuantizeKernelTest, Int8RoundsHalvesUpAndSaturatesAtEveryPosition) {
  // The value 0.49999997f must give 1, not 0: its sum with 0.5 lies halfway between two floats,
  // rounds to 1.0 and floors to 1. Halves go up for both signs, so 2.5 gives floor(3.0) = 3 and
  // -2.5 gives floor(-2.0) = -2.
  const struct {
    float x;
    int8_t zeroPoint;
    bool asymmetric;
    // The zero point counts before saturation: 200 with zero point -10 is 190 and saturates to
    // 127, where saturating first would give 117. NaN takes no shift at all and stays at -128 even
    // with zero point 50.
    int8_t expected;
  } cases[] = {
      {2.5f, 0, false, 3},      {-2.5f, 0, false, -2},   {2.4999f, 0, false, 2},    {-0.5f, 0, false, 0},
      {127.5f, 0, false, 127},  {-128.5f, 0, false, -128}, {-129.0f, 0, false, -128}, {200.0f, 0, false, 127},
      {0.49999997f, 0, false, 1}, {0.0f, -10, true, -10}, {200.0f, -10, true, 127},   {120.0f, 10, true, 127},
      {-140.0f, 10, true, -128}, {0.0f, 5, false, 0},      {INFINITY, 0, false, 127}, {-INFINITY, 0, false, -128},
      {INFINITY, -100, true, 127}, {-INFINITY, 100, true, -128}, {NAN, 0, false, -128}, {NAN, 50, true, -128},
  };
  // Each value alone in an array of 64 + 13, at a block lane and in the
  // element-by-element remainder alike.
  for (SimdLevel level : levels_)
    for (const auto& c : cases)
      for (int32_t position : {0, 5, 31, 63, 70}) {
        SCOPED_TRACE(describe(level, 77, 0) + ", x " + std::to_string(c.x) + ", position " + std::to_string(position));
        std::vector<float> in(77, 1.0f);
        in[position] = c.x;
        std::vector<int8_t> out(77);
        kInt8.at(level)(out.data(), in.data(), 77, c.zeroPoint, c.asymmetric, 1.0f);
        EXPECT_EQ(out[position], c.expected);
        // A neighbour that holds 1.0f is checked too, so that a special value handled in one lane
        // does not disturb another. With zero point -10 it must read 1 - 10 = -9.
        EXPECT_EQ(out[position == 0 ? 1 : 0], c.asymmetric ? refInt8(1.0f, 1.0f, c.zeroPoint) : 1);
      }
}

// ---- per-channel int8 --------------------------------------------------------

std::vector<int32_t> perChannelCounts(int32_t channels) {
  // The added multiples give channel runs of 1 to 65 elements, on both sides of the block widths.
  // The last count leaves a remainder once there are two or more channels: with 3 channels it is
  // 22, seven whole groups and one element over.
  std::vector<int32_t> counts = zktest::kernelCounts();
  for (int32_t run : {1, 5, 16, 33, 65}) counts.push_back(channels * run);
  counts.push_back(channels * 7 + 1);  // not a multiple: the tail of CHW stays untouched
  return counts;
}

TEST_P(QuantizeKernelTest, Int8PerChannelHWCUsesTheChannelOfEachElement) {
  for (SimdLevel level : levels_)
    for (int32_t channels : kChannelCounts)
      for (bool asymmetric : {false, true}) {
        const auto setup = perChannel(channels, channels);
        for (int32_t count : perChannelCounts(channels))
          for (size_t dstOffset : {size_t{0}, size_t{3}}) {
            SCOPED_TRACE(describe(level, count, dstOffset) + ", channels " + std::to_string(channels) +
                         (asymmetric ? ", asymmetric" : ""));
            const auto in = zktest::quantizationInputs(count, 1.0f, 128, count + channels);
            GuardedBuffer dst(count, dstOffset);
            kInt8HWC.at(level)(dst.as<int8_t>(), in.data(), setup.scales.data(), channels, count,
                                setup.zeroPoints.data(), asymmetric);
            // Every element is expected, including those of an incomplete last group: with 3
            // channels and 22 elements, element 21 still uses channel 21 % 3 = 0.
            std::vector<uint8_t> expected(count);
            for (int32_t i = 0; i < count; ++i)
              expected[i] = static_cast<uint8_t>(
                  refInt8(in[i], setup.scales[i % channels], asymmetric ? setup.zeroPoints[i % channels] : 0));
            ASSERT_EQ(zktest::firstDifference(dst.all(), dst.expectedAll(expected)), -1);
          }
      }
}

TEST_P(QuantizeKernelTest, Int8PerChannelCHWConvertsWholeRunsOnly) {
  for (SimdLevel level : levels_)
    for (int32_t channels : kChannelCounts)
      for (bool asymmetric : {false, true}) {
        const auto setup = perChannel(channels, channels + 1);
        for (int32_t count : perChannelCounts(channels))
          for (size_t dstOffset : {size_t{0}, size_t{1}}) {
            SCOPED_TRACE(describe(level, count, dstOffset) + ", channels " + std::to_string(channels) +
                         (asymmetric ? ", asymmetric" : ""));
            const auto in = zktest::quantizationInputs(count, 1.0f, 128, count * 3 + channels);
            GuardedBuffer dst(count, dstOffset);
            kInt8CHW.at(level)(dst.as<int8_t>(), in.data(), setup.scales.data(), channels, count,
                                setup.zeroPoints.data(), asymmetric);
            // Starting from the marker makes the elements past the last whole run part of the
            // check: the kernel must leave them as they were.
            std::vector<uint8_t> expected(count, zktest::kMarker);
            // With 3 channels and 22 elements the run is 7, so elements 0 to 20 are converted and
            // element 21 keeps the marker. When count is below channels the run is 0; the loop
            // bound is then 0 as well, which keeps i / run from dividing by zero.
            const int32_t run = count / channels;
            for (int32_t i = 0; i < run * channels; ++i)
              expected[i] = static_cast<uint8_t>(
                  refInt8(in[i], setup.scales[i / run], asymmetric ? setup.zeroPoints[i / run] : 0));
            ASSERT_EQ(zktest::firstDifference(dst.all(), dst.expectedAll(expected)), -1);
          }
      }
}

// ---- BInt16 ------------------------------------------------------------------

TEST_P(QuantizeKernelTest, BInt16UniformWritesBothPlanesAtEverySizeAndAlignment) {
  for (SimdLevel level : levels_)
    for (float scale : {1.0f, 0.731f, 96.0f})
      for (int32_t count : zktest::kernelCounts())
        for (size_t dstOffset : zktest::kernelOffsets(1))
          for (int64_t gap : {int64_t{0}, int64_t{5}, int64_t{64}}) {
            SCOPED_TRACE(describe(level, count, dstOffset) + ", gap " + std::to_string(gap));
            const auto in = zktest::quantizationInputs(count, scale, 32768, count + gap);
            // The high bytes start at 0 and the low bytes at planeOffset. The buffer ends with the
            // low plane, so the gap lies only between the planes, where the expected bytes keep
            // the marker.
            const int64_t planeOffset = count + gap;
            GuardedBuffer dst(count + planeOffset, dstOffset);
            kBInt16.at(level)(dst.as<int8_t>(), in.data(), count, planeOffset, scale);
            std::vector<uint8_t> expected(count + planeOffset, zktest::kMarker);
            for (int32_t i = 0; i < count; ++i)
              refBInt16(in[i], scale, reinterpret_cast<int8_t*>(&expected[i]),
                        reinterpret_cast<int8_t*>(&expected[planeOffset + i]));
            ASSERT_EQ(zktest::firstDifference(dst.all(), dst.expectedAll(expected)), -1);
          }
}

TEST_P(QuantizeKernelTest, BInt16SplitsValuesIntoSignedBytePairs) {
  const struct {
    float x;
    int8_t high, low;
  } cases[] = {
      {0.0f, 0, 0},       {200.0f, 1, -56},     {-200.0f, -1, 56},     {32639.0f, 127, 127}, {32700.0f, 127, 127},
      {40000.0f, 127, 127}, {1e12f, 127, 127},  {INFINITY, 127, 127},  {-40000.0f, -128, 0}, {-INFINITY, -128, 0},
      {-32768.0f, -128, 0}, {127.0f, 0, 127},   {128.0f, 1, -128},     {-129.0f, -1, 127},   {NAN, -128, 0},
  };
  for (SimdLevel level : levels_)
    for (const auto& c : cases)
      for (int32_t position : {0, 9, 63, 66}) {
        SCOPED_TRACE(describe(level, 70, 0) + ", x " + std::to_string(c.x) + ", position " + std::to_string(position));
        std::vector<float> in(70, 0.0f);
        in[position] = c.x;
        // The planes lie 70 bytes apart and fill all 140 bytes. The filler 99 equals no expected
        // byte in the table, so a checked position that was never written fails.
        std::vector<int8_t> out(140, 99);
        kBInt16.at(level)(out.data(), in.data(), 70, 70, 1.0f);
        EXPECT_EQ(out[position], c.high);
        EXPECT_EQ(out[70 + position], c.low);
      }
  // The worked example: count 4, planes 4 bytes apart.
  for (SimdLevel level : levels_) {
    // The first four bytes are the high plane and the last four the low one: 200 appears as 1 at
    // index 0 and -56 at index 4, which is 1 * 256 - 56.
    const float in[] = {200.0f, -200.0f, 0.0f, 32639.0f};
    int8_t out[8];
    kBInt16.at(level)(out, in, 4, 4, 1.0f);
    const int8_t expected[] = {1, -1, 0, 127, -56, 56, 0, 127};
    EXPECT_EQ(std::memcmp(out, expected, 8), 0) << quenlark::toString(level);
  }
}

TEST_P(QuantizeKernelTest, BInt16PerChannelMatchesReferenceInBothLayouts) {
  for (SimdLevel level : levels_)
    for (int32_t channels : kChannelCounts) {
      const auto setup = perChannel(channels, channels + 7);
      for (int32_t count : perChannelCounts(channels))
        for (size_t dstOffset : {size_t{0}, size_t{7}}) {
          SCOPED_TRACE(describe(level, count, dstOffset) + ", channels " + std::to_string(channels));
          const auto in = zktest::quantizationInputs(count, 1.0f, 32768, count * 5 + channels);
          const int64_t planeOffset = count + 3;
          std::vector<uint8_t> hwc(count + planeOffset, zktest::kMarker), chw(count + planeOffset, zktest::kMarker);
          const int32_t run = count / channels;
          for (int32_t i = 0; i < count; ++i) {
            refBInt16(in[i], setup.scales[i % channels], reinterpret_cast<int8_t*>(&hwc[i]),
                      reinterpret_cast<int8_t*>(&hwc[planeOffset + i]));
            // Elements past the last whole run keep the marker in both channel-major planes, while
            // the interleaved reference above covers them. The test also guards the division,
            // since run is 0 when count is below channels.
            if (i < run * channels)
              refBInt16(in[i], setup.scales[i / run], reinterpret_cast<int8_t*>(&chw[i]),
                        reinterpret_cast<int8_t*>(&chw[planeOffset + i]));
          }
          GuardedBuffer dstHWC(count + planeOffset, dstOffset), dstCHW(count + planeOffset, dstOffset);
          kBInt16HWC.at(level)(dstHWC.as<int8_t>(), in.data(), setup.scales.data(), channels, count, planeOffset);
          kBInt16CHW.at(level)(dstCHW.as<int8_t>(), in.data(), setup.scales.data(), channels, count, planeOffset);
          ASSERT_EQ(zktest::firstDifference(dstHWC.all(), dstHWC.expectedAll(hwc)), -1) << "HWC";
          ASSERT_EQ(zktest::firstDifference(dstCHW.all(), dstCHW.expectedAll(chw)), -1) << "CHW";
        }
    }
}

// ---- float16 -----------------------------------------------------------------

TEST_P(QuantizeKernelTest, Float16RoundsToNearestEvenAtEveryPosition) {
  // The fixed seed makes a failure repeatable. The generator sits outside the loops, so each count
  // and offset draws new values instead of a prefix of the same ones.
  std::mt19937 rng(16);
  // Many of these sit on or beside a tie. 65520 is halfway between 65504, the largest finite half,
  // and 65536, so it becomes infinity while 65519 falls back to 65504. 2049 lies between 2048 and
  // 2050 and goes to the even 2048. 0x1p-25f ties down to zero, but 0x1.8p-25f is past the tie and
  // gives the smallest subnormal. 0x1.ffcp-15f ties up from the largest subnormal to the smallest
  // normal.
  const float specials[] = {1.0f,        65504.0f,    65519.0f,     65520.0f,  -65520.0f,          0x1p-24f,
                            0x1p-25f,    -0.0f,       0x1.8p-25f,   0x1p-14f,  0x1.ffcp-15f,       1.00048828125f,
                            INFINITY,    -INFINITY,   NAN,          1e-10f,    -3.0000002f,        2049.0f};
  for (SimdLevel level : levels_)
    for (int32_t count : zktest::kernelCounts())
      for (size_t dstOffset : zktest::kernelOffsets(2)) {
        SCOPED_TRACE(describe(level, count, dstOffset));
        std::vector<float> in(count);
        for (int32_t i = 0; i < count; ++i) {
          if (rng() % 4 == 0) {
            in[i] = specials[rng() % std::size(specials)];
          } else {
            // Any finite float between 2^-30 and 2^17 in magnitude.
            const uint32_t bits = ((97u + rng() % 48u) << 23) | (rng() & 0x7FFFFFu) | (rng() % 2 ? 0x80000000u : 0u);
            // The exponent field drawn is 97 to 144, never 255, so infinities and NaN come from
            // the specials alone. Copying the bits avoids reading an integer through a float
            // pointer.
            std::memcpy(&in[i], &bits, 4);
          }
        }
        GuardedBuffer dst(count * 2, dstOffset);
        kFloat16.at(level)(dst.as<uint16_t>(), in.data(), count);
        std::vector<uint8_t> expected(count * 2);
        for (int32_t i = 0; i < count; ++i) {
          uint16_t h = zktest::referenceHalf(in[i]);
          uint16_t got;
          std::memcpy(&got, dst.data() + 2 * i, 2);
          // For NaN input only the class of the result is checked. The kernel's own bits then go
          // into the expected bytes, so that the comparison of the whole buffer below passes over
          // this element and still checks the rest and the guards.
          if (std::isnan(in[i])) {
            ASSERT_TRUE(zktest::isHalfNaN(got)) << "element " << i;
            h = got;  // which NaN is open
          }
          std::memcpy(&expected[2 * i], &h, 2);
        }
        ASSERT_EQ(zktest::firstDifference(dst.all(), dst.expectedAll(expected)), -1);
      }
  for (SimdLevel level : levels_) {
    // These pairs are written out as bit patterns, so they hold the kernels to fixed answers
    // without going through referenceHalf.
    const float in[] = {1.0f, 65504.0f, 65519.0f, 65520.0f, -65520.0f, 0x1p-24f, 0x1p-25f, -0.0f};
    const uint16_t expected[] = {0x3C00, 0x7BFF, 0x7BFF, 0x7C00, 0xFC00, 0x0001, 0x0000, 0x8000};
    uint16_t out[8];
    kFloat16.at(level)(out, in, 8);
    EXPECT_EQ(std::memcmp(out, expected, sizeof out), 0) << quenlark::toString(level);
  }
}

TEST_P(QuantizeKernelTest, ZeroOrNegativeCountWritesNothing) {
  for (SimdLevel level : levels_)
    for (int32_t count : {0, -1, -64}) {
      float in[4] = {1, 2, 3, 4};
      const float scales[] = {1.0f, 1.0f};
      const int8_t zeroPoints[] = {0, 0};
      // With no payload bytes, any store lands in the guards and shows against the copy taken
      // before the calls. Negative counts matter because a kernel that turned one into an unsigned
      // size would see a huge length.
      GuardedBuffer dst(0, 0);
      const auto before = dst.all();
      kInt8.at(level)(dst.as<int8_t>(), in, count, 0, false, 1.0f);
      kInt8HWC.at(level)(dst.as<int8_t>(), in, scales, 2, count, zeroPoints, true);
      kInt8CHW.at(level)(dst.as<int8_t>(), in, scales, 2, count, zeroPoints, true);
      kBInt16.at(level)(dst.as<int8_t>(), in, count, 4, 1.0f);
      kBInt16HWC.at(level)(dst.as<int8_t>(), in, scales, 2, count, 4);
      kBInt16CHW.at(level)(dst.as<int8_t>(), in, scales, 2, count, 4);
      kFloat16.at(level)(dst.as<uint16_t>(), in, count);
      EXPECT_EQ(dst.all(), before) << quenlark::toString(level) << " count " << count;
    }
}

}  // namespace
}  // namespace quantize_kernels_test

namespace quantize_kernels_test {
namespace {

// Outputs past a megabyte at aligned addresses take the streaming-store
// loops; they must write the same bytes.
TEST_P(QuantizeKernelTest, LargeAlignedOutputsMatchTheReference) {
  // The odd count leaves work for the tails. Two channels make runs of 1048614 elements, just over
  // 1 MiB each, with one element left over; three interleaved channels also end on a single
  // element, which takes channel 0.
  const int32_t count = (1 << 21) + 77;  // 2 MiB of int8, two channel runs of 1 MiB
  const auto in = zktest::quantizationInputs(count, 0.5f, 128, 99);
  const float scales[2] = {0.5f, 0.25f};
  const int8_t zeroPoints[2] = {3, -4};
  // Three interleaved channels: the streaming form of the loop that keeps
  // the scales in registers.
  const float scales3[3] = {0.5f, 0.25f, 2.0f};
  const int8_t zeroPoints3[3] = {3, -4, 0};
  std::vector<int8_t> expectedInt8(count), expectedCHW(count), expectedHigh(count), expectedLow(count),
      expectedHWC(count), expectedHighHWC(count), expectedLowHWC(count);
  const int32_t run = count / 2;
  for (int32_t i = 0; i < count; ++i) {
    expectedInt8[i] = refInt8(in[i], 0.5f, 3);
    expectedHWC[i] = refInt8(in[i], scales3[i % 3], zeroPoints3[i % 3]);
    // The one element past the two runs is not converted, so it is expected to be 0, the value the
    // buffer is cleared to before the channel-major call.
    expectedCHW[i] = i < 2 * run ? refInt8(in[i], scales[i / run], zeroPoints[i / run]) : 0;
    refBInt16(in[i], 0.5f, &expectedHigh[i], &expectedLow[i]);
    refBInt16(in[i], scales3[i % 3], &expectedHighHWC[i], &expectedLowHWC[i]);
  }
  for (SimdLevel level : levels_) {
    SCOPED_TRACE(quenlark::toString(level));
    // Sized for the two BInt16 planes; the int8 kernels use only the first half. The low plane
    // starts at byte 2097229, which is 13 past a multiple of 64, so the two planes differ in
    // alignment.
    GuardedBuffer out(2 * static_cast<size_t>(count), 0);
    kInt8.at(level)(out.as<int8_t>(), in.data(), count, 3, true, 0.5f);
    ASSERT_EQ(std::memcmp(out.data(), expectedInt8.data(), count), 0);
    // Needed before the channel-major kernel: it leaves the last element alone, which would
    // otherwise still hold the uniform kernel's result and not the expected 0.
    std::memset(out.data(), 0, count);
    kInt8CHW.at(level)(out.as<int8_t>(), in.data(), scales, 2, count, zeroPoints, true);
    ASSERT_EQ(std::memcmp(out.data(), expectedCHW.data(), count), 0);
    kInt8HWC.at(level)(out.as<int8_t>(), in.data(), scales3, 3, count, zeroPoints3, true);
    ASSERT_EQ(std::memcmp(out.data(), expectedHWC.data(), count), 0);
    kBInt16.at(level)(out.as<int8_t>(), in.data(), count, count, 0.5f);
    ASSERT_EQ(std::memcmp(out.data(), expectedHigh.data(), count), 0);
    ASSERT_EQ(std::memcmp(out.data() + count, expectedLow.data(), count), 0);
    // The payload is compared with a copy of itself, so only the guard bytes can differ. This one
    // check covers the stores of all the calls above it.
    ASSERT_EQ(zktest::firstDifference(out.all(), out.expectedAll(std::vector<uint8_t>(out.data(), out.data() + 2 * count))), -1);
    kBInt16HWC.at(level)(out.as<int8_t>(), in.data(), scales3, 3, count, count);
    ASSERT_EQ(std::memcmp(out.data(), expectedHighHWC.data(), count), 0);
    ASSERT_EQ(std::memcmp(out.data() + count, expectedLowHWC.data(), count), 0);
  }
}

// ---- the caller's floating-point control ------------------------------------

// The 256-bit loops change the rounding mode around their conversions: on
// long runs (where they do), in every loop (uniform, few and many channels,
// channel-major), the multiply-add must still round to nearest and the
// caller's MXCSR must be in force again after every call.
TEST_P(QuantizeKernelTest, LongRunsKeepTheRoundingAndTheCallersControlWord) {
  // The first entry shows the rounding of the multiply-add. Rounded to nearest, 0.49999997 + 0.5
  // becomes 1.0 and floors to 1; rounded down, it would stay below 1 and floor to 0.
  const float edges[] = {0.49999997f, 2.5f,  -2.5f,     -0.5f,    2.4999998f, -1.5000001f, 127.5f,
                         -128.5f,     32639.5f, 32767.49f, 1e30f, -1e30f,      5e9f,     -5e9f,
                         INFINITY,    -INFINITY, NAN,      -NAN,  0.0f,        -0.0f,    1.0000001f};
  constexpr int32_t kCount = 400;
  std::vector<float> in(kCount);
  for (int32_t i = 0; i < kCount; ++i) in[i] = edges[(i * 7) % std::size(edges)];
  // With a scale of 1 for every channel, the BInt16 result does not depend on the channel, so one
  // reference serves all four BInt16 cases.
  const float ones[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  // The first zero point is 0, so int8Ref with one channel also gives the bytes of the uniform
  // call, which takes no zero point.
  const int8_t zeroPoints[4] = {0, 3, -7, 100};

  // One kernel run: the bytes it writes, and the bytes the formulas give.
  struct Case {
    const char* name;
    // std::function lets lambdas of different types share one table. They refer to locals of this
    // test, so a Case must not outlive it.
    std::function<void(SimdLevel, int8_t*)> run;
    std::function<void(std::vector<int8_t>&)> expect;
  };
  // The inner lambda copies channels and chw because they are parameters that are gone once
  // int8Ref returns, while the inputs and zero points live on in the test. In channel-major order
  // with 4 channels a run is 400 / 4 = 100 elements, so element 250 takes channel 2 and zero point
  // -7.
  auto int8Ref = [&](int channels, bool chw) {
    return [&, channels, chw](std::vector<int8_t>& out) {
      for (int32_t i = 0; i < kCount; ++i)
        out[i] = refInt8(in[i], 1.0f, zeroPoints[chw ? i / (kCount / channels) : i % channels]);
    };
  };
  auto bint16Ref = [&](std::vector<int8_t>& out) {
    for (int32_t i = 0; i < kCount; ++i) refBInt16(in[i], 1.0f, &out[i], &out[kCount + i]);
  };
  const Case cases[] = {
      {"int8 uniform", [&](SimdLevel l, int8_t* o) { kInt8.at(l)(o, in.data(), kCount, 0, false, 1.0f); },
       int8Ref(1, false)},
      {"int8 channels 3", [&](SimdLevel l, int8_t* o) { kInt8HWC.at(l)(o, in.data(), ones, 3, kCount, zeroPoints, true); },
       int8Ref(3, false)},
      {"int8 channels 4", [&](SimdLevel l, int8_t* o) { kInt8HWC.at(l)(o, in.data(), ones, 4, kCount, zeroPoints, true); },
       int8Ref(4, false)},
      {"int8 channel-major", [&](SimdLevel l, int8_t* o) { kInt8CHW.at(l)(o, in.data(), ones, 4, kCount, zeroPoints, true); },
       int8Ref(4, true)},
      {"bint16 uniform", [&](SimdLevel l, int8_t* o) { kBInt16.at(l)(o, in.data(), kCount, kCount, 1.0f); }, bint16Ref},
      {"bint16 channels 3", [&](SimdLevel l, int8_t* o) { kBInt16HWC.at(l)(o, in.data(), ones, 3, kCount, kCount); },
       bint16Ref},
      {"bint16 channels 4", [&](SimdLevel l, int8_t* o) { kBInt16HWC.at(l)(o, in.data(), ones, 4, kCount, kCount); },
       bint16Ref},
      {"bint16 channel-major", [&](SimdLevel l, int8_t* o) { kBInt16CHW.at(l)(o, in.data(), ones, 4, kCount, kCount); },
       bint16Ref},
  };
  // The control words a caller may run with; the results are the formula's
  // only when the caller rounds to nearest (flushing changes nothing here:
  // no input and no multiply-add result is subnormal).
  const struct {
    // The low six bits are clear in each of these words, so the control bits read back after a
    // call can be compared with the word as it stands.
    unsigned csr;
    bool checkResults;
  } callers[] = {{0x1F80u, true}, {0x9FC0u, true}, {0x5F80u, false}, {0x7F80u, false}};
  // Comparing the words as text makes a failure print them in hexadecimal.
  auto hex = [](unsigned v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", v);
    return std::string(text);
  };
  const unsigned saved = _mm_getcsr();
  for (SimdLevel level : levels_)
    for (const Case& c : cases)
      for (const auto& caller : callers) {
        SCOPED_TRACE(std::string(quenlark::toString(level)) + ", " + c.name + ", MXCSR " + hex(caller.csr));
        // Both buffers have room for two planes and start at zero. An int8 kernel fills only the
        // first 400 bytes, so the comparison of all 800 also shows a store into the second half.
        std::vector<int8_t> out(2 * kCount, 0), expected(2 * kCount, 0);
        _mm_setcsr(caller.csr);
        c.run(level, out.data());
        // The word must be read before the saved one is put back, or the check would see the
        // test's own setting. Restoring it at once matters too: the reference's fused multiply-add
        // below follows the current rounding mode and must not run under the caller's.
        const unsigned after = _mm_getcsr();
        _mm_setcsr(saved);
        // The low six bits are the sticky exception flags, not control.
        EXPECT_EQ(hex(after & ~0x3Fu), hex(caller.csr));
        // Under the other rounding modes the multiply-add may round differently from the
        // reference, so for those callers the control word is the only thing checked.
        if (!caller.checkResults) continue;
        c.expect(expected);
        EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size()), 0);
      }
}

}  // namespace
}  // namespace quantize_kernels_test
