// Every dequantisation kernel and the uint8 conversion at every level this
// processor runs, against references written from the formulas, in
// marker-filled guards at aligned and unaligned addresses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "simd/x86_64/conversion_kernels.h"
#include "simd_test_support.h"

namespace dequantize_kernels_test {
namespace {

using namespace quenlark::simd;
using quenlark::SimdLevel;
using zktest::describe;
using zktest::GuardedBuffer;
using zktest::kChannelCounts;
using zktest::perChannel;

// Dequantisation kernels are reached through these tables, whose at(level) gives the function for
// one SIMD level. The tests therefore call each runnable level directly rather than whichever one
// the process would pick. Each test feeds a kernel bytes, works out the same result with the
// scalar references below, and compares the whole guarded buffer, so a wrong value and a write
// outside the output both fail.
constexpr const auto& kInt8 = levels::dequantizeFromInt8;
constexpr const auto& kInt8CHW = levels::dequantizeFromInt8PerChannelCHW;
constexpr const auto& kInt8HWC = levels::dequantizeFromInt8PerChannelHWC;
constexpr const auto& kBInt16 = levels::dequantizeFromBInt16;
constexpr const auto& kBInt16CHW = levels::dequantizeFromBInt16PerChannelCHW;
constexpr const auto& kBInt16HWC = levels::dequantizeFromBInt16PerChannelHWC;
constexpr const auto& kFloat16 = levels::dequantizeFromFloat16;
constexpr const auto& kUint8 = levels::convertUint8Int8;

// ---- references, from the formulas ------------------------------------------

float refInt8(int8_t x, float scale, int zeroPoint) {
  const int difference = x - zeroPoint;  // exact, in [-255, 255]
  // A float holds any integer of this range exactly, so the product is the single rounding step. A
  // kernel has to round once in the same way to match bit for bit.
  return static_cast<float>(difference) * scale;
}

float refBInt16(int8_t high, int8_t low, float scale) {
  // The low byte is signed, so it can pull the value below 256 * high: the pair (1, -1) gives 255,
  // not 511.
  int v = 256 * high + low;
  if (v > 32767) v -= 65536;  // wrapped to 16 bits
  // A high byte of -128 with a negative low byte passes the 16-bit range: (-128, -1) sums to
  // -32769 and becomes 32767.
  if (v < -32768) v += 65536;
  return static_cast<float>(v) * scale;
}

// Gives the raw bytes of the floats, so that comparisons are by bit pattern: -0.0 differs from
// 0.0, and a NaN matches only the same NaN bits.
std::vector<uint8_t> floatBytes(const std::vector<float>& values) {
  std::vector<uint8_t> bytes(values.size() * 4);
  zktest::copyBytes(bytes.data(), values.data(), bytes.size());
  return bytes;
}

class DequantizeKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    levels_ = zktest::runnableLevels();
    // Skipping here keeps the test body from running. With no levels, the loops over levels_ would
    // do nothing and the tests would pass without checking a kernel.
    if (levels_.empty()) GTEST_SKIP() << "the kernels need AVX2";
  }
  std::vector<SimdLevel> levels_;
};

TEST_F(DequantizeKernelTest, Int8UniformMatchesReferenceAtEverySizeAndAlignment) {
  // The rows reach both ends of the zero point range. {3.0f, 9, false} carries a zero point that
  // must be ignored, and 1e38f with -128 overflows: a difference of 3 still fits in a float, while
  // 4 and above must give infinity.
  const struct {
    float scale;
    int8_t zeroPoint;
    bool asymmetric;
  } scales[] = {{0.5f, 0, false}, {0.37f, -3, true}, {1e-3f, 127, true}, {3.0f, 9, false}, {1e38f, -128, true}};
  for (SimdLevel level : levels_)
    for (const auto& s : scales)
      for (int32_t count : zktest::kernelCounts())
        for (size_t dstOffset : zktest::kernelOffsets(4)) {
          SCOPED_TRACE(describe(level, count, dstOffset) + ", scale " + std::to_string(s.scale));
          const auto in = zktest::randomBytes(count, count + 1);
          // The source offset follows from the destination offset, which mixes aligned and odd
          // source addresses into the sweep without another loop.
          GuardedBuffer src(count, dstOffset % 8 ? 3 : 0);
          zktest::copyBytes(src.data(), in.data(), count);
          GuardedBuffer dst(count * 4, dstOffset);
          kInt8.at(level)(dst.as<float>(), src.as<int8_t>(), count, s.zeroPoint, s.asymmetric, s.scale);
          std::vector<float> expected(count);
          for (int32_t i = 0; i < count; ++i) expected[i] = refInt8(in[i], s.scale, s.asymmetric ? s.zeroPoint : 0);
          // expectedAll puts the expected bytes between untouched guards, so this one comparison
          // covers the values and any write before or after them. A result of -1 means no byte
          // differs.
          ASSERT_EQ(zktest::firstDifference(dst.all(), dst.expectedAll(floatBytes(expected))), -1);
        }
}

// Fixed results that do not go through refInt8, so an error shared by the reference and the
// kernels would still show: -128 * 0.5 = -64, and 5 - (-3) = 8.
TEST_F(DequantizeKernelTest, Int8WorkedValues) {
  for (SimdLevel level : levels_) {
    const int8_t in[] = {-128, 127, 5};
    float out[3];
    kInt8.at(level)(out, in, 3, 0, false, 0.5f);
    EXPECT_EQ(out[0], -64.0f);
    EXPECT_EQ(out[1], 63.5f);
    kInt8.at(level)(out, in, 3, -3, true, 1.0f);
    EXPECT_EQ(out[2], 8.0f);
    // Only the flag differs from the call before, so 5 instead of 8 shows that the flag, not the
    // zero point's value, decides whether it is subtracted.
    kInt8.at(level)(out, in, 3, -3, false, 1.0f);  // zero point ignored
    EXPECT_EQ(out[2], 5.0f);
  }
}

// Adds counts tied to the channel count: whole multiples, and one with an element left over. For 3
// channels these are 3, 15, 48, 99, 195 and then 10.
std::vector<int32_t> perChannelCounts(int32_t channels) {
  std::vector<int32_t> counts = zktest::kernelCounts();
  for (int32_t run : {1, 5, 16, 33, 65}) counts.push_back(channels * run);
  counts.push_back(channels * 3 + 1);
  return counts;
}

// The same input is read in two ways: in HWC element i belongs to channel i % channels, in CHW to
// channel i / run, where a run is the block of consecutive elements of one channel.
TEST_F(DequantizeKernelTest, Int8PerChannelMatchesReferenceInBothLayouts) {
  for (SimdLevel level : levels_)
    for (int32_t channels : kChannelCounts)
      for (bool asymmetric : {false, true}) {
        const auto setup = perChannel(channels, channels * 3);
        for (int32_t count : perChannelCounts(channels))
          for (size_t dstOffset : {size_t{0}, size_t{4}}) {
            SCOPED_TRACE(describe(level, count, dstOffset) + ", channels " + std::to_string(channels) +
                         (asymmetric ? ", asymmetric" : ""));
            const auto in = zktest::randomBytes(count, count * 11 + channels);
            // Rounds down, so elements past run * channels belong to no CHW channel. With 10
            // elements and 3 channels the run is 3 and element 9 is left over.
            const int32_t run = count / channels;
            // The CHW expectation starts as marker bytes, because the kernel must leave the
            // leftover elements as they were. HWC has no such gap: each element has a channel.
            std::vector<uint8_t> hwc(count * 4), chw(count * 4, zktest::kMarker);
            for (int32_t i = 0; i < count; ++i) {
              const float h = refInt8(in[i], setup.scales[i % channels], asymmetric ? setup.zeroPoints[i % channels] : 0);
              std::memcpy(&hwc[4 * i], &h, 4);
              // This also guards the division below: when count is less than channels, run is 0
              // and the condition is false for each i.
              if (i < run * channels) {
                const float c = refInt8(in[i], setup.scales[i / run], asymmetric ? setup.zeroPoints[i / run] : 0);
                std::memcpy(&chw[4 * i], &c, 4);
              }
            }
            // Each layout needs its own buffer. In a shared one, the elements CHW leaves alone
            // would hold HWC results instead of the marker.
            GuardedBuffer dstHWC(count * 4, dstOffset), dstCHW(count * 4, dstOffset);
            kInt8HWC.at(level)(dstHWC.as<float>(), in.data(), setup.scales.data(), channels, count,
                                setup.zeroPoints.data(), asymmetric);
            kInt8CHW.at(level)(dstCHW.as<float>(), in.data(), setup.scales.data(), channels, count,
                                setup.zeroPoints.data(), asymmetric);
            ASSERT_EQ(zktest::firstDifference(dstHWC.all(), dstHWC.expectedAll(hwc)), -1) << "HWC";
            ASSERT_EQ(zktest::firstDifference(dstCHW.all(), dstCHW.expectedAll(chw)), -1) << "CHW";
          }
      }
}

TEST_F(DequantizeKernelTest, BInt16MatchesReferenceForEveryBytePair) {
  // All 65536 pairs once, then the size and alignment sweep.
  std::vector<int8_t> planes(2 * 65536);
  // Splits each 16-bit pattern into a plane of high bytes followed by a plane of low bytes. As the
  // low byte is signed, i = 255 becomes the pair (0, -1), whose value is -1.
  for (int i = 0; i < 65536; ++i) {
    planes[i] = static_cast<int8_t>(i >> 8);
    planes[65536 + i] = static_cast<int8_t>(i & 0xFF);
  }
  for (SimdLevel level : levels_) {
    std::vector<float> out(65536);
    // A scale of 1 makes each expected result a whole number that a float holds exactly, so a
    // failure here points to how the bytes are combined, not to rounding.
    kBInt16.at(level)(out.data(), planes.data(), 65536, 65536, 1.0f);
    for (int i = 0; i < 65536; ++i)
      ASSERT_EQ(out[i], refBInt16(planes[i], planes[65536 + i], 1.0f)) << quenlark::toString(level) << " pair " << i;
  }
  // In order: a negative low byte borrowing from the high one, the lowest value, the highest value
  // reached without wrapping (32512 + 127), and a sum of -32769 that wraps to 32767.
  const struct {
    int8_t high, low;
    float expected;
  } worked[] = {{1, -1, 255.0f}, {-128, 0, -32768.0f}, {127, 127, 32639.0f}, {-128, -1, 32767.0f}};
  for (SimdLevel level : levels_)
    for (const auto& w : worked) {
      // With one element and a plane offset of 1, the low plane starts right after the high byte,
      // so the pair is a complete input.
      const int8_t pair[] = {w.high, w.low};
      float out;
      kBInt16.at(level)(&out, pair, 1, 1, 1.0f);
      EXPECT_EQ(out, w.expected);
    }
  for (SimdLevel level : levels_)
    for (float scale : {1.0f, 0.013f})
      for (int32_t count : zktest::kernelCounts())
        for (size_t dstOffset : zktest::kernelOffsets(4)) {
          SCOPED_TRACE(describe(level, count, dstOffset));
          // Leaves nine unrelated bytes between the planes, so a kernel that took the low plane to
          // start at count instead of at the given offset would read wrong values.
          const int64_t planeOffset = count + 9;
          const auto in = zktest::randomBytes(count + planeOffset, count + 5);
          GuardedBuffer dst(count * 4, dstOffset);
          kBInt16.at(level)(dst.as<float>(), in.data(), count, planeOffset, scale);
          std::vector<float> expected(count);
          for (int32_t i = 0; i < count; ++i) expected[i] = refBInt16(in[i], in[planeOffset + i], scale);
          ASSERT_EQ(zktest::firstDifference(dst.all(), dst.expectedAll(floatBytes(expected))), -1);
        }
}

// The wide loops may apply a scale as s / 2^16 to the value times 2^16,
// which rounds the same product only while s / 2^16 is exact. Scales at
// both sides of that edge (products that are subnormal, scales whose
// quotient would lose bits or vanish), signed zero, infinity, NaN and
// products that overflow, uniform and as one channel among three (whose
// pattern the loops hold in registers) and among 64.
TEST_F(DequantizeKernelTest, BInt16ScalesAtTheEdgeOfExactScalingDown) {
  // For example, 0x1.8p-120 / 2^16 is subnormal but still exact, while the last bit of
  // 0x1.fffffep-115 would fall to 2^-154, below the smallest float step of 2^-149, and 0x1p-149
  // would vanish altogether. 3e38 overflows for any value of magnitude 2 or more.
  const float scales[] = {0x1.8p-120f,   0x1.fffffep-115f, 0x1p-149f, 0x1.8p-110f, -0.0f,
                          -INFINITY,     NAN,              3e38f,     0x1.7p-111f};
  // 1541 elements: 24 whole pixels of 64 channels and a tail of 5, or 513 pixels of 3 channels and
  // a tail of 2, so the tail code meets these scales as well.
  const int32_t count = 64 * 24 + 5;
  const auto in = zktest::randomBytes(2 * count, 77);
  for (SimdLevel level : levels_)
    for (float scale : scales)
      for (int32_t channels : {1, 3, 64}) {
        std::ostringstream trace;
        // Hexadecimal shows the scale exactly. std::to_string, with its six decimals, would print
        // the smallest ones as 0.000000.
        trace << quenlark::toString(level) << ", scale " << std::hexfloat << scale << ", channels " << channels;
        SCOPED_TRACE(trace.str());
        // Channel 1 takes the edge scale, the others plain ones.
        std::vector<float> channelScales(channels, 0.75f);
        // With a single channel the edge scale takes index 0 and the uniform kernel is called
        // below. Otherwise it has plain neighbours, which must not be affected by how it is
        // handled.
        channelScales[channels > 1 ? 1 : 0] = scale;
        std::vector<float> expected(count);
        for (int32_t i = 0; i < count; ++i) expected[i] = refBInt16(in[i], in[count + i], channelScales[i % channels]);
        GuardedBuffer dst(count * 4, 0);
        if (channels == 1) kBInt16.at(level)(dst.as<float>(), in.data(), count, count, scale);
        else kBInt16HWC.at(level)(dst.as<float>(), in.data(), channelScales.data(), channels, count, count);
        // The comparison is by bits, so special results count too: a value of 0 must give -0.0
        // under the scale -0.0f, and a NaN under an infinite scale.
        ASSERT_EQ(zktest::firstDifference(dst.all(), dst.expectedAll(floatBytes(expected))), -1);
      }
}

// Mirrors the int8 per-channel test, with two byte planes and no zero points. The channel is
// chosen by element index alone, so both bytes of a pair take the same scale.
TEST_F(DequantizeKernelTest, BInt16PerChannelMatchesReferenceInBothLayouts) {
  for (SimdLevel level : levels_)
    for (int32_t channels : kChannelCounts) {
      const auto setup = perChannel(channels, channels * 5);
      for (int32_t count : perChannelCounts(channels))
        for (size_t dstOffset : {size_t{0}, size_t{12}}) {
          SCOPED_TRACE(describe(level, count, dstOffset) + ", channels " + std::to_string(channels));
          const int64_t planeOffset = count;
          const auto in = zktest::randomBytes(2 * count, count * 13 + channels);
          const int32_t run = count / channels;
          // As with int8, the elements beyond the last whole CHW run are expected to keep the
          // marker.
          std::vector<uint8_t> hwc(count * 4), chw(count * 4, zktest::kMarker);
          for (int32_t i = 0; i < count; ++i) {
            const float h = refBInt16(in[i], in[planeOffset + i], setup.scales[i % channels]);
            std::memcpy(&hwc[4 * i], &h, 4);
            if (i < run * channels) {
              const float c = refBInt16(in[i], in[planeOffset + i], setup.scales[i / run]);
              std::memcpy(&chw[4 * i], &c, 4);
            }
          }
          GuardedBuffer dstHWC(count * 4, dstOffset), dstCHW(count * 4, dstOffset);
          kBInt16HWC.at(level)(dstHWC.as<float>(), in.data(), setup.scales.data(), channels, count, planeOffset);
          kBInt16CHW.at(level)(dstCHW.as<float>(), in.data(), setup.scales.data(), channels, count, planeOffset);
          ASSERT_EQ(zktest::firstDifference(dstHWC.all(), dstHWC.expectedAll(hwc)), -1) << "HWC";
          ASSERT_EQ(zktest::firstDifference(dstCHW.all(), dstCHW.expectedAll(chw)), -1) << "CHW";
        }
    }
}

TEST_F(DequantizeKernelTest, Float16GivesTheExactValueOfEveryWord) {
  std::vector<uint16_t> words(65536);
  for (int i = 0; i < 65536; ++i) words[i] = static_cast<uint16_t>(i);
  for (SimdLevel level : levels_)
    for (size_t dstOffset : zktest::kernelOffsets(4)) {
      GuardedBuffer dst(65536 * 4, dstOffset);
      kFloat16.at(level)(dst.as<float>(), words.data(), 65536);
      for (int i = 0; i < 65536; ++i) {
        float got;
        std::memcpy(&got, dst.data() + 4 * i, 4);
        const float expected = zktest::referenceFromHalf(words[i]);
        // NaN words need only give some NaN, as the payload may differ from the reference. The
        // rest are compared by bits, which tells the word 0x8000 (-0.0) from 0x0000.
        if (std::isnan(expected)) ASSERT_TRUE(std::isnan(got)) << quenlark::toString(level) << " word " << i;
        else ASSERT_EQ(std::memcmp(&got, &expected, 4), 0) << quenlark::toString(level) << " word " << i;
      }
      // The kernel's own output is used as the expected contents, since the values were checked
      // above and NaN payloads may differ. What remains under test is the guards.
      auto all = dst.all();
      // Nothing outside the 65536 floats.
      std::vector<uint8_t> written(all.begin() + GuardedBuffer::kGuard + dstOffset,
                                   all.begin() + GuardedBuffer::kGuard + dstOffset + 65536 * 4);
      ASSERT_EQ(zktest::firstDifference(all, dst.expectedAll(written)), -1);
    }
  // Sizes around the block widths, the tail included.
  for (SimdLevel level : levels_)
    for (int32_t count : zktest::kernelCounts()) {
      std::vector<uint16_t> in(count);
      // The multiplication wraps in 32 bits and its upper half becomes the word. The mask clears
      // the sign and the lowest exponent bit, so the exponent is never all ones: no infinity or
      // NaN appears, and the results can be compared byte for byte.
      for (int32_t i = 0; i < count; ++i) in[i] = static_cast<uint16_t>(i * 2654435761u >> 16) & 0x7BFF;
      GuardedBuffer dst(count * 4, 4);
      kFloat16.at(level)(dst.as<float>(), in.data(), count);
      std::vector<float> expected(count);
      for (int32_t i = 0; i < count; ++i) expected[i] = zktest::referenceFromHalf(in[i]);
      ASSERT_EQ(zktest::firstDifference(dst.all(), dst.expectedAll(floatBytes(expected))), -1)
          << quenlark::toString(level) << " count " << count;
    }
}

TEST_F(DequantizeKernelTest, Uint8ConversionFlipsTheTopBitBothWays) {
  for (SimdLevel level : levels_)
    for (int32_t count : zktest::kernelCounts())
      for (size_t dstOffset : zktest::kernelOffsets(1)) {
        SCOPED_TRACE(describe(level, count, dstOffset));
        const auto in = zktest::randomBytes(count, count);
        GuardedBuffer dst(count, dstOffset);
        kUint8.at(level)(dst.data(), reinterpret_cast<const uint8_t*>(in.data()), count);
        std::vector<uint8_t> expected(count);
        // Flipping the top bit is the same as adding 128 modulo 256, which maps the unsigned range
        // onto the signed one in order.
        for (int32_t i = 0; i < count; ++i) expected[i] = static_cast<uint8_t>(in[i]) ^ 0x80;
        ASSERT_EQ(zktest::firstDifference(dst.all(), dst.expectedAll(expected)), -1);
        // The flip undoes itself, so one kernel serves both directions. Reading back from dst also
        // runs the kernel with its source at each of the offsets.
        std::vector<uint8_t> back(count);
        kUint8.at(level)(back.data(), dst.data(), count);
        ASSERT_EQ(std::vector<uint8_t>(in.begin(), in.end()), back);
      }
  for (SimdLevel level : levels_) {
    const uint8_t in[] = {0x00, 0x80, 0xFF};
    uint8_t out[3];
    kUint8.at(level)(out, in, 3);
    EXPECT_EQ(out[0], 0x80);
    EXPECT_EQ(out[1], 0x00);
    EXPECT_EQ(out[2], 0x7F);
  }
}

TEST_F(DequantizeKernelTest, ZeroOrNegativeCountWritesNothing) {
  // A negative count must be treated like zero; converted to an unsigned size, -5 would become a
  // huge length.
  for (SimdLevel level : levels_)
    for (int32_t count : {0, -5}) {
      const int8_t in[8] = {};
      const uint16_t halves[8] = {};
      const float scales[] = {1.0f, 1.0f};
      const int8_t zeroPoints[] = {1, 1};
      // The buffer has no payload, so whatever a kernel writes at this address lands in the guard
      // and shows against the copy taken next.
      GuardedBuffer dst(0, 0);
      const auto before = dst.all();
      kInt8.at(level)(dst.as<float>(), in, count, 0, false, 1.0f);
      kInt8HWC.at(level)(dst.as<float>(), in, scales, 2, count, zeroPoints, true);
      kInt8CHW.at(level)(dst.as<float>(), in, scales, 2, count, zeroPoints, true);
      kBInt16.at(level)(dst.as<float>(), in, count, 4, 1.0f);
      kBInt16HWC.at(level)(dst.as<float>(), in, scales, 2, count, 4);
      kBInt16CHW.at(level)(dst.as<float>(), in, scales, 2, count, 4);
      kFloat16.at(level)(dst.as<float>(), halves, count);
      kUint8.at(level)(dst.data(), reinterpret_cast<const uint8_t*>(in), count);
      EXPECT_EQ(dst.all(), before) << quenlark::toString(level);
    }
}

}  // namespace
}  // namespace dequantize_kernels_test

namespace dequantize_kernels_test {
namespace {

// Float outputs past a megabyte at aligned addresses take the
// streaming-store loops; they must write the same values.
TEST_F(DequantizeKernelTest, LargeAlignedOutputsMatchTheReference) {
  const int32_t count = (1 << 19) + 33;  // 2 MiB of float32, two channel runs of 1 MiB
  const auto in = zktest::randomBytes(2 * static_cast<size_t>(count), 17);
  const float scales[2] = {0.5f, 0.25f};
  const int8_t zeroPoints[2] = {3, -4};
  // 524321 / 2 gives runs of 262160 floats, or 1048640 bytes each, just over 1 MiB. The last
  // element belongs to neither run.
  const int32_t run = count / 2;
  // Three interleaved channels: the streaming form of the loop that keeps
  // the scales in registers.
  const float scales3[3] = {0.5f, 0.25f, 2.0f};
  const int8_t zeroPoints3[3] = {3, -4, 0};
  // expectedCHW starts at zero because its last element is never assigned below. That matches the
  // cleared buffer the CHW kernel is given.
  std::vector<float> expectedInt8(count), expectedCHW(count, 0.0f), expectedBInt16(count), expectedHWC(count),
      expectedBInt16HWC(count);
  for (int32_t i = 0; i < count; ++i) {
    expectedInt8[i] = refInt8(in[i], 0.5f, 3);
    expectedHWC[i] = refInt8(in[i], scales3[i % 3], zeroPoints3[i % 3]);
    if (i < 2 * run) expectedCHW[i] = refInt8(in[i], scales[i / run], zeroPoints[i / run]);
    expectedBInt16[i] = refBInt16(in[i], in[count + i], 0.5f);
    expectedBInt16HWC[i] = refBInt16(in[i], in[count + i], scales3[i % 3]);
  }
  for (SimdLevel level : levels_) {
    SCOPED_TRACE(quenlark::toString(level));
    GuardedBuffer dst(4 * static_cast<size_t>(count), 0);
    kInt8.at(level)(dst.as<float>(), in.data(), count, 3, true, 0.5f);
    ASSERT_EQ(zktest::firstDifference(dst.all(), dst.expectedAll(floatBytes(expectedInt8))), -1);
    // Needed because the CHW kernel leaves the last element alone, which would otherwise still
    // hold the uniform kernel's result. The kernels called after it write each element, so they
    // need no clearing.
    std::memset(dst.data(), 0, dst.size());
    kInt8CHW.at(level)(dst.as<float>(), in.data(), scales, 2, count, zeroPoints, true);
    ASSERT_EQ(zktest::firstDifference(dst.all(), dst.expectedAll(floatBytes(expectedCHW))), -1);
    // 524321 elements are 174773 pixels of three channels and two elements more, so the
    // interleaved loops also have to finish a partial pixel after the large body.
    kInt8HWC.at(level)(dst.as<float>(), in.data(), scales3, 3, count, zeroPoints3, true);
    ASSERT_EQ(zktest::firstDifference(dst.all(), dst.expectedAll(floatBytes(expectedHWC))), -1);
    kBInt16.at(level)(dst.as<float>(), in.data(), count, count, 0.5f);
    ASSERT_EQ(zktest::firstDifference(dst.all(), dst.expectedAll(floatBytes(expectedBInt16))), -1);
    kBInt16HWC.at(level)(dst.as<float>(), in.data(), scales3, 3, count, count);
    ASSERT_EQ(zktest::firstDifference(dst.all(), dst.expectedAll(floatBytes(expectedBInt16HWC))), -1);
  }
}

}  // namespace
}  // namespace dequantize_kernels_test
