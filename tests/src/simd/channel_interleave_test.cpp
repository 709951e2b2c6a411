// Interleave (planar -> packed) and deinterleave (packed -> planar) at
// every level and element width, for every channel count up to 40, against
// naive loops.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "simd/x86_64/channel_interleave.h"
#include "simd_test_support.h"

namespace {

using quenlark::SimdLevel;
using zktest::GuardedBuffer;

// packed[i * c + k] = planar[k * n + i]
std::vector<uint8_t> naiveInterleave(const std::vector<uint8_t>& planar, int n, int c, int width) {
  std::vector<uint8_t> packed(planar.size());
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < c; ++k)
      std::memcpy(&packed[(static_cast<size_t>(i) * c + k) * width], &planar[(static_cast<size_t>(k) * n + i) * width],
                  width);
  return packed;
}

std::vector<uint8_t> naiveDeinterleave(const std::vector<uint8_t>& packed, int n, int c, int width) {
  std::vector<uint8_t> planar(packed.size());
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < c; ++k)
      std::memcpy(&planar[(static_cast<size_t>(k) * n + i) * width], &packed[(static_cast<size_t>(i) * c + k) * width],
                  width);
  return planar;
}

using ConversionFn = void (*)(SimdLevel, void*, const void*, int32_t, int32_t, int32_t);

struct Width {
  int bytes;
  ConversionFn interleave;
  ConversionFn deinterleave;
};

const Width kWidths[] = {
    {1, quenlark::simd::interleaveChannelsAt<1>, quenlark::simd::deinterleaveChannelsAt<1>},
    {2, quenlark::simd::interleaveChannelsAt<2>, quenlark::simd::deinterleaveChannelsAt<2>},
    {4, quenlark::simd::interleaveChannelsAt<4>, quenlark::simd::deinterleaveChannelsAt<4>},
};

class ChannelInterleaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    levels_ = zktest::runnableLevels();
    if (levels_.empty()) GTEST_SKIP() << "the kernels need AVX2";
  }

  // An image of n float32 pixels of 17 channels, interleaved and
  // deinterleaved at every level into marker-guarded outputs starting at
  // each of the offsets.
  void expect17Float32BothWays(int n, const std::vector<size_t>& offsets) {
    constexpr int kChannels = 17;
    const size_t bytes = static_cast<size_t>(n) * kChannels * 4;
    const auto random = zktest::randomBytes(bytes, n);
    const std::vector<uint8_t> source(random.begin(), random.end());
    const auto packedWant = naiveInterleave(source, n, kChannels, 4);
    const auto planarWant = naiveDeinterleave(source, n, kChannels, 4);
    for (size_t offset : offsets) {
      for (SimdLevel level : levels_) {
        SCOPED_TRACE(std::string(quenlark::toString(level)) + ", " + std::to_string(n) + " pixels, offset " +
                     std::to_string(offset));
        GuardedBuffer packed(bytes, offset), planar(bytes, offset);
        quenlark::simd::interleaveChannelsAt<4>(level, packed.data(), source.data(), 1, n, kChannels);
        auto got = packed.all(), expected = packed.expectedAll(packedWant);
        if (got != expected) FAIL() << "interleave: first difference at " << zktest::firstDifference(got, expected);
        quenlark::simd::deinterleaveChannelsAt<4>(level, planar.data(), source.data(), 1, n, kChannels);
        got = planar.all();
        expected = planar.expectedAll(planarWant);
        if (got != expected) FAIL() << "deinterleave: first difference at " << zktest::firstDifference(got, expected);
      }
    }
  }

  std::vector<SimdLevel> levels_;
};

TEST_F(ChannelInterleaveTest, BothDirectionsMatchNaiveLoopsForEveryChannelCount) {
  const struct {
    int height, width;
  } shapes[] = {{1, 1}, {3, 5}, {7, 11}, {16, 17}, {1, 63}, {1, 64}, {1, 65}, {2, 64}, {3, 67}};
  for (SimdLevel level : levels_)
    for (const Width& w : kWidths)
      for (int channels = 0; channels <= 40; ++channels)
        for (const auto& shape : shapes) {
          SCOPED_TRACE(std::string(quenlark::toString(level)) + ", " + std::to_string(w.bytes) + " bytes, " +
                       std::to_string(channels) + " channels, " + std::to_string(shape.height) + " x " +
                       std::to_string(shape.width));
          const int n = shape.height * shape.width;
          const size_t bytes = static_cast<size_t>(n) * channels * w.bytes;
          const auto random = zktest::randomBytes(bytes, channels * 131 + n);
          const std::vector<uint8_t> source(random.begin(), random.end());
          GuardedBuffer in(bytes, w.bytes), packed(bytes, w.bytes), planar(bytes, 0);
          zktest::copyBytes(in.data(), source.data(), bytes);

          w.interleave(level, packed.data(), in.data(), shape.height, shape.width, channels);
          ASSERT_EQ(zktest::firstDifference(packed.all(), packed.expectedAll(naiveInterleave(source, n, channels, w.bytes))),
                    -1) << "interleave";
          w.deinterleave(level, planar.data(), packed.data(), shape.height, shape.width, channels);
          ASSERT_EQ(zktest::firstDifference(planar.all(), planar.expectedAll(source)), -1) << "round trip";
          w.deinterleave(level, planar.data(), in.data(), shape.height, shape.width, channels);
          ASSERT_EQ(
              zktest::firstDifference(planar.all(), planar.expectedAll(naiveDeinterleave(source, n, channels, w.bytes))),
              -1) << "deinterleave";
        }
}

TEST_F(ChannelInterleaveTest, LargerPlanesThroughEveryPath) {
  // Enough pixels for full 16-row and 64-column tiles and their fringes.
  for (SimdLevel level : levels_)
    for (const Width& w : kWidths)
      for (int channels : {1, 3, 6, 8, 15, 16, 17, 64, 100})
        for (int width : {129, 200}) {
          SCOPED_TRACE(std::string(quenlark::toString(level)) + ", " + std::to_string(w.bytes) + " bytes, " +
                       std::to_string(channels) + " channels, width " + std::to_string(width));
          const int height = 3, n = height * width;
          const size_t bytes = static_cast<size_t>(n) * channels * w.bytes;
          const auto random = zktest::randomBytes(bytes, channels + width);
          const std::vector<uint8_t> source(random.begin(), random.end());
          GuardedBuffer packed(bytes, 0), planar(bytes, 0);
          w.interleave(level, packed.data(), source.data(), height, width, channels);
          ASSERT_EQ(zktest::firstDifference(packed.all(), packed.expectedAll(naiveInterleave(source, n, channels, w.bytes))),
                    -1);
          w.deinterleave(level, planar.data(), source.data(), height, width, channels);
          ASSERT_EQ(
              zktest::firstDifference(planar.all(), planar.expectedAll(naiveDeinterleave(source, n, channels, w.bytes))),
              -1);
        }
}

// Images of a mebibyte and more through the straight loops of few
// channels: streamed from the first aligned pixel when the planes lie whole
// vectors apart (or, interleaving, always), stored plainly otherwise.
TEST_F(ChannelInterleaveTest, LargeImagesOfFewChannelsGiveTheSameBytes) {
  for (const Width& w : kWidths)
    for (int channels : {2, 3, 4}) {
      const int ragged = (1 << 20) / (channels * w.bytes) + 77, lined = (ragged + 63) / 64 * 64;
      // Planes not whole vectors apart, at an aligned address; and planes
      // that are, at an address a head of pixels away from alignment.
      for (auto [n, offset] : {std::pair{ragged, size_t{0}}, std::pair{lined, static_cast<size_t>(w.bytes)}}) {
        const size_t bytes = static_cast<size_t>(n) * channels * w.bytes;
        const auto random = zktest::randomBytes(bytes, channels + n);
        const std::vector<uint8_t> source(random.begin(), random.end());
        const auto packedWant = naiveInterleave(source, n, channels, w.bytes);
        const auto planarWant = naiveDeinterleave(source, n, channels, w.bytes);
        for (SimdLevel level : levels_) {
          if (level == SimdLevel::Sse2) continue;  // streams nothing
          SCOPED_TRACE(std::string(quenlark::toString(level)) + ", " + std::to_string(w.bytes) + " bytes, " +
                       std::to_string(channels) + " channels, " + std::to_string(n) + " pixels, offset " +
                       std::to_string(offset));
          GuardedBuffer packed(bytes, offset), planar(bytes, offset);
          w.interleave(level, packed.data(), source.data(), 1, n, channels);
          auto got = packed.all(), want = packed.expectedAll(packedWant);
          if (got != want) FAIL() << "interleave: first difference at " << zktest::firstDifference(got, want);
          w.deinterleave(level, planar.data(), source.data(), 1, n, channels);
          got = planar.all();
          want = planar.expectedAll(planarWant);
          if (got != want) FAIL() << "deinterleave: first difference at " << zktest::firstDifference(got, want);
        }
      }
    }
}

// Float32 images of 17 channels and a mebibyte and more go in groups of
// 16 pixels streamed out (interleaving through a stage, deinterleaving
// straight from the registers), after a head of pixels that aligns the
// output and before a tail of part of a group; deinterleaving streams only
// when the planes lie whole lines apart, and neither direction when the
// output is not aligned to its elements.
TEST_F(ChannelInterleaveTest, LargeImagesOf17Float32ChannelsGiveTheSameBytes) {
  const int lined = ((1 << 20) / (17 * 4) / 32 + 1) * 32 + 16;  // whole groups of 16 pixels
  const struct {
    int n;
    std::vector<size_t> offsets;
  } cases[] = {{lined, {0, 20, 60, 2}}, {lined + 5, {0, 36}}};
  for (const auto& c : cases) {
    expect17Float32BothWays(c.n, c.offsets);
    if (HasFatalFailure()) return;
  }
}

// Float32 images of 17 channels whose planes lie within half a line of a
// multiple of 1 KiB apart go a tile at a time, once per part of the planes
// (deinterleaving at both levels, interleaving at 256 bits): planes at and
// either side of 1, 8 and 16 KiB apart (1,020 pixels: whole tiles, a part
// tile and a tail of part of a group of 8; 2,040 and 2,055: strides half a
// line off), beside sizes just outside (2,032 and 2,056), at every output
// offset of the smaller images. Images of a mebibyte and more stream when
// they can: 16,384 and 65,536 pixels (planes 64 and 256 KiB apart) stream
// at offsets of whole elements, where the 256-bit interleave reads a line
// of each plane at a time, and go by parts when the output is not aligned
// to its elements (offset 2); 16,376 deinterleaves by parts at offset 0
// too (not a whole number of lines per plane).
TEST_F(ChannelInterleaveTest, Float32ImagesOf17ChannelsWithPlanesSharingCacheSets) {
  std::vector<size_t> everyOffset = {6};
  for (size_t offset = 0; offset < 64; offset += 4) everyOffset.push_back(offset);
  const struct {
    std::vector<int> sizes;
    std::vector<size_t> offsets;
  } cases[] = {{{1020, 1024, 2032, 2040, 2048, 2055, 2056, 4100}, everyOffset},
               {{16384, 65536}, {0, 2, 36}},
               {{16376}, {0, 2}}};
  for (const auto& c : cases)
    for (int n : c.sizes) {
      expect17Float32BothWays(n, c.offsets);
      if (HasFatalFailure()) return;
    }
}

// Smaller float32 images of 17 channels interleave in whole groups of 16
// pixels from the first pixel whose output starts a line: every head
// length (output offsets of whole elements), heads longer than the image,
// tails of part of a group, and outputs not aligned to their elements.
// Deinterleaving goes in groups of 16 from the first pixel at any output
// address: the same offsets and sizes.
TEST_F(ChannelInterleaveTest, Small17Float32ImagesAtEveryOutputAlignment) {
  std::vector<size_t> offsets = {6};
  for (size_t offset = 0; offset < 64; offset += 4) offsets.push_back(offset);
  for (int n : {15, 16, 17, 31, 32, 47, 100}) {
    expect17Float32BothWays(n, offsets);
    if (HasFatalFailure()) return;
  }
}

TEST_F(ChannelInterleaveTest, EmptyImagesWriteNothing) {
  const uint8_t src[64] = {1, 2, 3};
  for (SimdLevel level : levels_)
    for (const Width& w : kWidths)
      for (auto [h, wd, c] : {std::tuple{0, 5, 3}, std::tuple{5, 0, 3}, std::tuple{4, 4, 0}}) {
        GuardedBuffer out(0, 0);
        const auto before = out.all();
        w.interleave(level, out.data(), src, h, wd, c);
        w.deinterleave(level, out.data(), src, h, wd, c);
        EXPECT_EQ(out.all(), before);
      }
}

TEST_F(ChannelInterleaveTest, ProcessLevelEntriesMatchTheirWidths) {
  // RGB planes to R0 G0 B0 R1 G1 B1 ... and back, through the entries the
  // repositioning calls.
  const std::vector<uint8_t> planes = {10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 33};
  std::vector<uint8_t> packed(12), back(12);
  quenlark::interleaveChannels8(packed.data(), planes.data(), 2, 2, 3);
  EXPECT_EQ(packed, (std::vector<uint8_t>{10, 20, 30, 11, 21, 31, 12, 22, 32, 13, 23, 33}));
  quenlark::deinterleaveChannels8(back.data(), packed.data(), 2, 2, 3);
  EXPECT_EQ(back, planes);

  std::vector<uint16_t> planes16(2 * 9 * 17), packed16(planes16.size()), back16(planes16.size());
  for (size_t i = 0; i < planes16.size(); ++i) planes16[i] = static_cast<uint16_t>(i * 7);
  quenlark::interleaveChannels16(packed16.data(), planes16.data(), 2, 9, 17);
  EXPECT_EQ(packed16[1], planes16[18]);
  quenlark::deinterleaveChannels16(back16.data(), packed16.data(), 2, 9, 17);
  EXPECT_EQ(back16, planes16);

  std::vector<uint32_t> planes32(5 * 5 * 16), packed32(planes32.size()), back32(planes32.size());
  for (size_t i = 0; i < planes32.size(); ++i) planes32[i] = static_cast<uint32_t>(i * 2654435761u);
  quenlark::interleaveChannels32(packed32.data(), planes32.data(), 5, 5, 16);
  EXPECT_EQ(packed32[17], planes32[25 + 1]);
  quenlark::deinterleaveChannels32(back32.data(), packed32.data(), 5, 5, 16);
  EXPECT_EQ(back32, planes32);
}

}  // namespace
