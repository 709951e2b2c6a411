// The dispatchers: which case each data type, scale record and layout
// reaches, checked against the level's kernel output and the formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "simd/x86_64/channel_interleave.h"
#include "simd/x86_64/simd_dispatch.h"
#include "simd_test_support.h"

namespace {

using quenlark::DataType;
using quenlark::Scale;
using quenlark::StatusCode;

// Leaves scale_list and zero_points as Scale sets them by default, so a conversion given this
// record has only the single scale and zero point to work from.
Scale uniform(float scale, int8_t zeroPoint, bool asymmetric) {
  Scale s;
  s.is_uniform = true;
  s.scale = scale;
  s.zero_point = zeroPoint;
  s.is_asymmetric = asymmetric;
  return s;
}

// Fills the uniform fields with decoys as well. With a scale of 1000 and a zero point of 77, a
// dispatcher that took the uniform path for this record would miss the small expected values by
// far.
Scale perChannel(std::vector<float> scales, std::vector<int8_t> zeroPoints, bool asymmetric) {
  Scale s;
  s.is_uniform = false;
  s.scale_list = std::move(scales);
  s.zero_points = std::move(zeroPoints);
  s.is_asymmetric = asymmetric;
  s.scale = 1000.0f;  // must not be read
  s.zero_point = 77;
  return s;
}

class DispatchTest : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp also keeps the test body from running, so no test of this fixture reaches
  // a kernel on a processor without a runnable level.
  void SetUp() override {
    if (zktest::runnableLevels().empty()) GTEST_SKIP() << "the kernels need AVX2";
  }
};

// The same 30 inputs go through each case, and the scales and zero points differ per channel, so a
// wrong layout or a wrong channel index changes the result. The output has 60 bytes because the
// BInt16 cases write two planes of 30.
TEST_F(DispatchTest, QuantizeInputRoutesEachTypeAndLayout) {
  // 3 channels, 30 elements: channel-major runs of 10.
  std::vector<float> in(30);
  // The inputs run from -10 to 19. Whole numbers keep the products with scales 1, 2 and 4 exact,
  // so the plain casts below need no rounding. The largest result is 19 * 4 + 3 = 79, which fits
  // int8.
  for (int i = 0; i < 30; ++i) in[i] = static_cast<float>(i) - 10.0f;
  const Scale channels = perChannel({1.0f, 2.0f, 4.0f}, {1, 2, 3}, true);

  std::vector<int8_t> out(60, 0);
  ASSERT_EQ(quantizeInput(out.data(), in.data(), channels, 3, 30, /*chw=*/true, DataType::Int8, 0), StatusCode::OK);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(out[i], static_cast<int8_t>(in[i] * channels.scale_list[i / 10] + (i / 10) + 1));

  ASSERT_EQ(quantizeInput(out.data(), in.data(), channels, 3, 30, /*chw=*/false, DataType::Int8, 0), StatusCode::OK);
  // Interleaved elements take their channel from i % 3. Element 1 holds -9 and belongs to channel
  // 1, giving -9 * 2 + 2 = -16, where the channel-major call above gave -9 * 1 + 1 = -8.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(out[i], static_cast<int8_t>(in[i] * channels.scale_list[i % 3] + (i % 3) + 1));

  // CHW with as many channels as elements is the interleaved case.
  std::vector<float> scales30(30, 1.0f);
  // Only the last channel differs, so out[29] = 19 * 3 = 57 shows that element 29 took scale 29.
  // With one element per channel both layouts place the data alike. The empty zero points are
  // accepted because the record is symmetric.
  scales30[29] = 3.0f;
  ASSERT_EQ(quantizeInput(out.data(), in.data(), perChannel(scales30, {}, false), 30, 30, true, DataType::Int8, 0),
            StatusCode::OK);
  EXPECT_EQ(out[29], 57);

  ASSERT_EQ(quantizeInput(out.data(), in.data(), uniform(0.5f, -3, true), 3, 30, true, DataType::Int8, 0),
            StatusCode::OK);
  EXPECT_EQ(out[0], -8);   // floor(-5 + 0.5) - 3
  EXPECT_EQ(out[29], 7);   // floor(9.5 + 0.5) - 3

  // BInt16 ignores zero points; the low plane lies planeOffset bytes on.
  ASSERT_EQ(quantizeInput(out.data(), in.data(), channels, 3, 30, true, DataType::BInt16, 30), StatusCode::OK);
  // Element 29 is 19 in channel 2, so the 16-bit value is 76: high byte 0, low byte 76. Adding
  // that channel's zero point would give 79.
  EXPECT_EQ(out[29], 0);
  EXPECT_EQ(out[30 + 29], 76);  // 19 * 4
  ASSERT_EQ(quantizeInput(out.data(), in.data(), uniform(100.0f, 9, true), 3, 30, false, DataType::BInt16, 30),
            StatusCode::OK);
  // The zero point of 9 would turn the low byte into 117 if it were applied.
  EXPECT_EQ(out[29], 7);        // 1900 = 7 * 256 + 108
  EXPECT_EQ(out[30 + 29], 108);

  std::vector<uint16_t> halves(30);
  ASSERT_EQ(quantizeInput(halves.data(), in.data(), channels, 3, 30, true, DataType::Float16, 0), StatusCode::OK);
  // Element 11 holds 1.0 and lies in channel 1, whose scale is 2, so a scaled result would be the
  // half for 2.0, 0x4000.
  EXPECT_EQ(halves[11], 0x3C00);  // 1.0, no scale applied

  std::vector<float> copy(30);
  ASSERT_EQ(quantizeInput(copy.data(), in.data(), channels, 3, 30, true, DataType::Float32, 0), StatusCode::OK);
  EXPECT_EQ(copy, in);

  // Types without a conversion still return OK, so the status alone does not tell a caller that
  // the output was written. The marker 42 shows that it was not.
  std::vector<int8_t> untouched(60, 42);
  for (DataType type : {DataType::Uint8, DataType::Error, static_cast<DataType>(9)})
    ASSERT_EQ(quantizeInput(untouched.data(), in.data(), channels, 3, 30, true, type, 30), StatusCode::OK);
  EXPECT_EQ(untouched, std::vector<int8_t>(60, 42));
}

TEST_F(DispatchTest, DequantizeOutputRoutesEachTypeAndLayout) {
  std::vector<int8_t> in(60);
  // Bytes run from -20 to 39. Int8 cases read the first 30; BInt16 cases read those as the high
  // plane and the next 30, from 10 to 39, as the low plane.
  for (int i = 0; i < 60; ++i) in[i] = static_cast<int8_t>(i - 20);
  const Scale channels = perChannel({1.0f, 2.0f, 4.0f}, {1, 2, 3}, true);
  std::vector<float> out(30);

  ASSERT_EQ(dequantizeOutput(out.data(), in.data(), channels, 3, 30, true, DataType::Int8, 0), StatusCode::OK);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(out[i], (in[i] - (i / 10 + 1)) * channels.scale_list[i / 10]);
  ASSERT_EQ(dequantizeOutput(out.data(), in.data(), channels, 3, 30, false, DataType::Int8, 0), StatusCode::OK);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(out[i], (in[i] - (i % 3 + 1)) * channels.scale_list[i % 3]);
  ASSERT_EQ(dequantizeOutput(out.data(), in.data(), uniform(0.5f, 4, false), 3, 30, false, DataType::Int8, 0),
            StatusCode::OK);
  // The record is symmetric, so its zero point of 4 is ignored: -20 * 0.5 = -10, not -12.
  EXPECT_EQ(out[0], -10.0f);

  ASSERT_EQ(dequantizeOutput(out.data(), in.data(), channels, 3, 30, false, DataType::BInt16, 30), StatusCode::OK);
  EXPECT_EQ(out[29], (256.0f * 9 + 39) * 4.0f);  // h = 9, l = 39, channel 2
  ASSERT_EQ(dequantizeOutput(out.data(), in.data(), uniform(1.0f, 50, true), 3, 30, false, DataType::BInt16, 30),
            StatusCode::OK);
  // The high byte counts as signed: -20 * 256 + 10 = -5110. The zero point of 50 plays no part,
  // even though the record is asymmetric.
  EXPECT_EQ(out[0], 256.0f * -20 + 10);

  // Positive infinity and the smallest subnormal half, 2^-24. The second value falls to channel 1,
  // whose scale of 2 would double it if it were applied.
  const uint16_t halves[2] = {0x7C00, 0x0001};
  ASSERT_EQ(dequantizeOutput(out.data(), halves, channels, 3, 2, false, DataType::Float16, 0), StatusCode::OK);
  EXPECT_EQ(out[0], INFINITY);
  EXPECT_EQ(out[1], std::ldexp(1.0f, -24));

  const std::vector<float> floats = {1.5f, -2.25f};
  ASSERT_EQ(dequantizeOutput(out.data(), floats.data(), channels, 3, 2, false, DataType::Float32, 0), StatusCode::OK);
  EXPECT_EQ(out[1], -2.25f);

  std::vector<float> untouched(30, 42.0f);
  ASSERT_EQ(dequantizeOutput(untouched.data(), in.data(), channels, 3, 30, true, DataType::Uint8, 0), StatusCode::OK);
  EXPECT_EQ(untouched, std::vector<float>(30, 42.0f));
}

TEST_F(DispatchTest, PerChannelRecordsTooShortForTheChannelsAreRefused) {
  std::vector<float> in(64, 1.0f);
  // Zero points are needed only by the asymmetric int8 rows; the BInt16 row with three channels
  // fails on its scales alone. The last two rows have lists long enough for their counts, so they
  // are refused for a channel count that is not positive.
  const struct {
    Scale scale;
    int32_t channels;
    DataType type;
  } cases[] = {
      {perChannel({1.0f, 1.0f}, {0, 0, 0}, true), 3, DataType::Int8},      // too few scales
      {perChannel({1.0f, 1.0f, 1.0f}, {0, 0}, true), 3, DataType::Int8},   // too few zero points
      {perChannel({1.0f, 1.0f}, {}, false), 3, DataType::BInt16},
      {perChannel({1.0f}, {0}, true), 0, DataType::Int8},                  // no channels
      {perChannel({1.0f}, {}, false), -2, DataType::BInt16},
  };
  for (const auto& c : cases) {
    for (bool chw : {false, true}) {
      // A fresh capture for each layout makes the count below cover just this pair of calls, with
      // one error from each refusal.
      zktest::LogCapture logs;
      std::vector<int8_t> bytes(128, 42);
      std::vector<float> floats(64, 42.0f);
      EXPECT_EQ(quantizeInput(bytes.data(), in.data(), c.scale, c.channels, 64, chw, c.type, 64),
                StatusCode::Model_InvalidScaleValue);
      // Reads the buffer that the refused quantization left at 42. Both outputs are compared
      // afterwards, so a refusal has to come before any write.
      EXPECT_EQ(dequantizeOutput(floats.data(), bytes.data(), c.scale, c.channels, 64, chw, c.type, 64),
                StatusCode::Model_InvalidScaleValue);
      EXPECT_EQ(bytes, std::vector<int8_t>(128, 42));
      EXPECT_EQ(floats, std::vector<float>(64, 42.0f));
      EXPECT_EQ(logs.count(spdlog::level::err), 2u);
    }
  }
  // A symmetric int8 record needs no zero points at all.
  std::vector<int8_t> bytes(64);
  EXPECT_EQ(quantizeInput(bytes.data(), in.data(), perChannel({1.0f, 2.0f}, {}, false), 2, 64, false, DataType::Int8, 0),
            StatusCode::OK);
  // Element 1 is channel 1 of the interleaved layout: 1.0 * 2 = 2.
  EXPECT_EQ(bytes[1], 2);
}

TEST_F(DispatchTest, Uint8ConversionsByNpuType) {
  const std::vector<uint8_t> in = {0x00, 0x80, 0xFF, 0x12};
  std::vector<uint8_t> out(4, 42);
  quenlark::convertUintInput(out.data(), in.data(), 4);
  // Moving between uint8 and int8 subtracts 128, which flips the top bit: 0x12 becomes 0x92 and
  // 0xFF becomes 0x7F. The output direction for Int8 expects the same bytes, since the flip is its
  // own inverse.
  EXPECT_EQ(out, (std::vector<uint8_t>{0x80, 0x00, 0x7F, 0x92}));
  quenlark::convertUintOutput(out.data(), in.data(), 4, DataType::Int8);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x80, 0x00, 0x7F, 0x92}));
  quenlark::convertUintOutput(out.data(), in.data(), 4, DataType::Uint8);
  EXPECT_EQ(out, in);
  std::vector<uint8_t> untouched(4, 42);
  quenlark::convertUintOutput(untouched.data(), in.data(), 4, DataType::Float32);
  EXPECT_EQ(untouched, std::vector<uint8_t>(4, 42));
}

// Conversions run on callers', workers' and pipeline threads at once, on
// disjoint buffers; they share only read-only state.
TEST_F(DispatchTest, ConcurrentConversionsAgreeWithSequentialOnes) {
  constexpr int kThreads = 6;
  constexpr int32_t kCount = 3 * 1000;
  const Scale channels = perChannel({0.5f, 2.0f, 0.125f}, {1, -2, 3}, true);
  std::vector<float> in(kCount);
  // Values run from -125.5 to 124.5. Since 251 is not a multiple of 3, each channel meets all of
  // them, and the scale of 2 takes channel 1 beyond the int8 range, up to 249.
  for (int32_t i = 0; i < kCount; ++i) in[i] = static_cast<float>(i % 251) - 125.5f;
  // The steps must stay in this order, as the second and third read the q that the first one
  // wrote. The 10 * 100 * 3 elements of the deinterleave match kCount.
  auto convert = [&](std::vector<int8_t>& q, std::vector<float>& back, std::vector<int8_t>& planar) {
    EXPECT_EQ(quantizeInput(q.data(), in.data(), channels, 3, kCount, false, DataType::Int8, 0), StatusCode::OK);
    EXPECT_EQ(dequantizeOutput(back.data(), q.data(), channels, 3, kCount, false, DataType::Int8, 0), StatusCode::OK);
    quenlark::deinterleaveChannels8(planar.data(), q.data(), 10, 100, 3);
  };
  // The reference results are made before any thread starts and are only read again after the
  // joins.
  std::vector<int8_t> q0(kCount), planar0(kCount);
  std::vector<float> back0(kCount);
  convert(q0, back0, planar0);
  // The outer vectors get their full size here and are not resized later, so the references each
  // thread holds to its own element stay valid.
  std::vector<std::vector<int8_t>> q(kThreads, std::vector<int8_t>(kCount)), planar(kThreads, std::vector<int8_t>(kCount));
  std::vector<std::vector<float>> back(kThreads, std::vector<float>(kCount));
  std::vector<std::thread> threads;
  // The index t is captured by value because the loop changes it while threads run. The buffers
  // are captured by reference and outlive the threads, which are joined below.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Repeating the work makes it likelier that the threads overlap. Each round overwrites the
      // same buffers, so the comparison sees the last round.
      for (int round = 0; round < 20; ++round) convert(q[t], back[t], planar[t]);
    });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(q[t], q0);
    EXPECT_EQ(back[t], back0);
    EXPECT_EQ(planar[t], planar0);
  }
}

}  // namespace
