#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "log_capture.h"
#include "reposition/reposition_index.h"

namespace {

using namespace quenlark;
using Table = std::vector<int32_t>;

BufferInfo geometry(uint32_t oH, uint32_t oW, uint32_t oC, uint32_t rH, uint32_t rW, uint32_t rC, uint32_t width,
                    uint32_t channel) {
  BufferInfo info;
  info.original_height = oH;
  info.original_width = oW;
  info.original_channel = oC;
  info.reshaped_height = rH;
  info.reshaped_width = rW;
  info.reshaped_channel = rC;
  info.height = oH;
  info.width = width;
  info.channel = channel;
  return info;
}

// (source, length, destination) of every run.
std::vector<std::array<int32_t, 3>> runsOf(const RunIndex& runs) {
  std::vector<std::array<int32_t, 3>> list;
  for (size_t r = 0; r < runs.runLengths.size(); ++r)
    list.push_back({runs.runSrcStarts[r], runs.runLengths[r], runs.runDstStarts[r]});
  return list;
}

// The map of every element written out from the coordinate rules, one
// element at a time, with the index divisions of the definition.
struct Coordinates {
  int32_t h, w, c;
};
Coordinates coordinatesOf(int32_t i, int32_t H, int32_t W, int32_t K, MemoryFormat format) {
  if (format == MemoryFormat::HWC) return {i / (W * K), (i % (W * K)) / K, i % K};
  return {(i % (H * W)) / W, i % W, i / (H * W)};
}

int32_t naiveBase(const BufferInfo& g, int32_t B, MemoryFormat format, int32_t i) {
  const int32_t oH = g.original_height, oW = g.original_width, oC = g.original_channel;
  const int32_t rH = g.reshaped_height, rW = g.reshaped_width, rC = g.reshaped_channel;
  if (oH * oW * oC == rH * rW * rC) {
    const Coordinates p = coordinatesOf(i, rH, rW, rC, format);
    return (p.c / B) * (rH * rW * B) + (p.h * rW + p.w) * B + p.c % B;
  }
  const Coordinates p = coordinatesOf(i, oH, oW, oC, format);
  if (rC > oC) return p.c + (rW * p.h + (p.w * oC) / rC) * B + (p.w % (rC / oC)) * oC;
  const int32_t m = (oC + rC - 1) / rC;
  return (rW * p.h + m * p.w) * B + p.c;
}

Table naiveTable(const BufferInfo& g, int32_t B, MemoryFormat format, bool input) {
  const int32_t oH = g.original_height, oW = g.original_width, oC = g.original_channel;
  const int32_t n = oH * oW * oC;
  Table table(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    if (input && oC <= 3 && g.channel <= 3) {
      const Coordinates p = coordinatesOf(i, oH, oW, oC, format);
      table[i] = (p.h * static_cast<int32_t>(g.width) + p.w) * static_cast<int32_t>(g.channel) + p.c;
    } else if (format == MemoryFormat::CHW && g.original_channel != g.reshaped_channel) {
      const int32_t c = i / (oH * oW), p = i % (oH * oW);
      table[i] = naiveBase(g, B, MemoryFormat::HWC, p * oC + c);
    } else {
      table[i] = naiveBase(g, B, format, i);
    }
  }
  return table;
}

// The runs, replayed element by element, must give back the table: each user
// element once, at its NPU position.
void expectRunsReplayTable(const RunIndex& runs, const Table& table, bool input) {
  std::vector<int> seen(table.size(), 0);
  for (size_t r = 0; r < runs.runLengths.size(); ++r) {
    const int32_t user = input ? runs.runSrcStarts[r] : runs.runDstStarts[r];
    const int32_t npu = input ? runs.runDstStarts[r] : runs.runSrcStarts[r];
    for (int32_t t = 0; t < runs.runLengths[r]; ++t) {
      ASSERT_LT(static_cast<size_t>(user + t), table.size());
      EXPECT_EQ(table[user + t], npu + t);
      ++seen[user + t];
    }
  }
  for (int count : seen) ASSERT_EQ(count, 1);
}

TEST(RepositionIndex, OneChannelInputIsPlainHwcWithTheNpuRowLength) {
  const BufferInfo g = geometry(2, 5, 1, 2, 5, 1, 8, 1);
  const Table hwc = calcHWC(g, 32, MemoryFormat::HWC, true);
  EXPECT_EQ(hwc, (Table{0, 1, 2, 3, 4, 8, 9, 10, 11, 12}));
  EXPECT_EQ(calcHWC(g, 32, MemoryFormat::CHW, true), hwc);  // one plane: both orders agree
  using Run = std::array<int32_t, 3>;
  EXPECT_EQ(runsOf(buildRunLengthIndex(hwc, true)), (std::vector<Run>{{0, 5, 0}, {5, 5, 8}}));
  EXPECT_EQ(runsOf(buildRunLengthIndex(hwc, false)), (std::vector<Run>{{0, 5, 0}, {8, 5, 5}}));
}

TEST(RepositionIndex, RgbInputIsOneRunInHwcAndSingleElementsInChw) {
  const BufferInfo g = geometry(3, 4, 3, 3, 4, 3, 4, 3);
  const Table hwc = calcHWC(g, 64, MemoryFormat::HWC, true);
  for (int32_t i = 0; i < 36; ++i) EXPECT_EQ(hwc[i], i);
  using Run = std::array<int32_t, 3>;
  EXPECT_EQ(runsOf(buildRunLengthIndex(hwc, true)), (std::vector<Run>{{0, 36, 0}}));

  const Table chw = calcHWC(g, 64, MemoryFormat::CHW, true);
  for (int32_t c = 0; c < 3; ++c)
    for (int32_t p = 0; p < 12; ++p) EXPECT_EQ(chw[c * 12 + p], p * 3 + c);
  for (int32_t length : buildRunLengthIndex(chw, true).runLengths) EXPECT_EQ(length, 1);
  // A single pixel is one run in either order.
  const BufferInfo pixel = geometry(1, 1, 3, 1, 1, 3, 1, 3);
  EXPECT_EQ(buildRunLengthIndex(calcHWC(pixel, 64, MemoryFormat::CHW, true), true).runLengths, (Table{3}));
}

TEST(RepositionIndex, OutputsNeverTakeTheSmallChannelRule) {
  const BufferInfo g = geometry(2, 5, 1, 2, 5, 1, 8, 1);
  // Channel-blocked with B = 4: pixel p at p x 4.
  EXPECT_EQ(calcHWC(g, 4, MemoryFormat::HWC, false), (Table{0, 4, 8, 12, 16, 20, 24, 28, 32, 36}));
  // Nor do inputs whose NPU pixels hold more than three channels.
  EXPECT_EQ(calcHWC(geometry(1, 2, 3, 1, 2, 3, 2, 4), 4, MemoryFormat::HWC, true), (Table{0, 1, 2, 4, 5, 6}));
}

TEST(RepositionIndex, ChannelBlocksArePlanesOfPixelSlots) {
  const int32_t rH = 3, rW = 5;
  const BufferInfo g = geometry(rH, rW, 64, rH, rW, 64, rW, 64);
  const Table hwc = calcHWC(g, 32, MemoryFormat::HWC, false);
  for (int32_t h = 0; h < rH; ++h)
    for (int32_t w = 0; w < rW; ++w)
      EXPECT_EQ(hwc[(h * rW + w) * 64 + 40], 1 * (rH * rW * 32) + (h * rW + w) * 32 + 8);
}

TEST(RepositionIndex, ReshapesPackOrSpreadPixels) {
  // rC = 2 x oC: two neighbouring user pixels share one NPU slot of B = 32.
  const BufferInfo packed = geometry(1, 4, 16, 1, 2, 32, 2, 32);
  const Table t = calcHWC(packed, 32, MemoryFormat::HWC, false);
  EXPECT_EQ(t[0 * 16 + 5], 5);            // pixel 0: slot 0, channels 0..15
  EXPECT_EQ(t[1 * 16 + 5], 16 + 5);       // pixel 1: slot 0, channels 16..31
  EXPECT_EQ(t[2 * 16 + 5], 32 + 5);       // pixel 2: slot 1
  EXPECT_EQ(t[3 * 16 + 15], 32 + 16 + 15);
  // rC < oC: the 40 channels of a pixel run on from the start of slot 2w.
  const BufferInfo spread = geometry(2, 3, 40, 2, 6, 32, 6, 32);
  const Table s = calcHWC(spread, 32, MemoryFormat::HWC, false);
  EXPECT_EQ(s[(1 * 3 + 2) * 40 + 39], (6 * 1 + 2 * 2) * 32 + 39);
  // A CHW user tensor reads the HWC table plane by plane when the reshape
  // moves channels.
  const Table chw = calcHWC(packed, 32, MemoryFormat::CHW, false);
  for (int32_t c = 0; c < 16; ++c)
    for (int32_t p = 0; p < 4; ++p) EXPECT_EQ(chw[c * 4 + p], t[p * 16 + c]);
}

TEST(RepositionIndex, SingleElementTablesAndDirections) {
  using Run = std::array<int32_t, 3>;
  EXPECT_EQ(runsOf(buildRunLengthIndex({7}, true)), (std::vector<Run>{{0, 1, 7}}));
  EXPECT_EQ(runsOf(buildRunLengthIndex({7}, false)), (std::vector<Run>{{7, 1, 0}}));
  EXPECT_EQ(runsOf(buildRunLengthIndex({5, 6, 7, 8}, true)), (std::vector<Run>{{0, 4, 5}}));
  EXPECT_TRUE(runsOf(buildRunLengthIndex({}, true)).empty());
}

TEST(RepositionIndex, AnUnknownFormatIsLoggedForEveryElement) {
  zktest::LogCapture log;
  const Table t = calcReposIndicesDefaultBase(geometry(1, 2, 3, 1, 2, 3, 2, 3), 4, static_cast<MemoryFormat>(127));
  EXPECT_EQ(t, Table(6, 0));
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>(6, "Invalid MemoryFormat: 0x7f"));
}

// Random small geometries of every branch, both formats and both directions,
// against the element-by-element rules; the runs must replay the table, and
// the reach and whether the table is one run, told without the table, must
// be the table's.
TEST(RepositionIndex, AgreesWithThePerElementRulesOnRandomGeometries) {
  std::mt19937 random(20240611);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  for (int round = 0; round < 600; ++round) {
    const uint32_t oH = pick(1, 6), oW = pick(1, 6), oC = pick(1, 70);
    int32_t B = std::array<int32_t, 5>{1, 4, 8, 16, 32}[pick(0, 4)];
    uint32_t rH = oH, rW = oW, rC = oC;
    switch (pick(0, 4)) {
      case 0: break;  // no reshape
      case 1: rH = oH * oW, rW = 1; break;  // rows folded, equal counts
      case 2: {  // k pixels per slot
        const uint32_t k = pick(2, 4);
        rC = oC * k, rW = (oW + k - 1) / k;
        break;
      }
      case 3: rC = pick(1, static_cast<int>(oC)), rW = oW * ((oC + rC - 1) / rC) + pick(0, 2); break;
      case 4: rC = oC + pick(1, 9), rW = oW + pick(0, 2); break;  // not a multiple of oC
    }
    uint32_t width = oW + pick(0, 3), channel = pick(1, 5);
    // Now and then the geometries whose table may be one run: slots as wide
    // as the reshaped channels, NPU pixels and rows as wide as the user's.
    if (pick(0, 3) == 0) B = static_cast<int32_t>(rC);
    if (pick(0, 3) == 0) channel = oC, width = oW;
    const BufferInfo g = geometry(oH, oW, oC, rH, rW, rC, width, channel);
    for (bool input : {true, false}) {
      ASSERT_EQ(checkIndexGeometry(g, B, input), "");
      for (MemoryFormat format : {MemoryFormat::HWC, MemoryFormat::CHW}) {
        const Table table = calcHWC(g, B, format, input);
        SCOPED_TRACE(::testing::Message() << "round " << round << " (" << oH << "," << oW << "," << oC << ") r(" << rH
                                          << "," << rW << "," << rC << ") B " << B << " input " << input
                                          << " format " << static_cast<int>(format));
        ASSERT_EQ(table, naiveTable(g, B, format, input));
        EXPECT_EQ(reachedNpuElements(g, B, input), *std::max_element(table.begin(), table.end()) + int64_t{1});
        if (format == MemoryFormat::HWC) {
          EXPECT_EQ(isOneRun(g, B, input), buildRunLengthIndex(table, input).runLengths.size() == 1);
        }
        expectRunsReplayTable(buildRunLengthIndex(table, input), table, input);
      }
      // Outside the small-channel rule the directions swap source and
      // destination.
      if (!input || oC > 3 || channel > 3) {
        const Table table = calcHWC(g, B, MemoryFormat::HWC, input);
        const RunIndex in = buildRunLengthIndex(table, true), out = buildRunLengthIndex(table, false);
        EXPECT_EQ(in.runSrcStarts, out.runDstStarts);
        EXPECT_EQ(in.runDstStarts, out.runSrcStarts);
        EXPECT_EQ(in.runLengths, out.runLengths);
      }
    }
  }
}

TEST(RepositionIndex, GeometriesThatCannotBeTabulatedAreNamed) {
  struct Case {
    BufferInfo g;
    int32_t B;
    bool input;
    std::string why;
  };
  const Case cases[] = {
      {geometry(0, 4, 8, 0, 4, 8, 4, 8), 8, false, "original shape (0, 4, 8) has a dimension that is not positive"},
      {geometry(4, 4, 0, 4, 4, 8, 4, 8), 8, true, "original shape (4, 4, 0) has a dimension that is not positive"},
      {geometry(0x80000000u, 1, 1, 1, 1, 1, 1, 1), 8, false,
       "original shape (2147483648, 1, 1) has a dimension that is not positive"},
      {geometry(65536, 65536, 8, 65536, 65536, 8, 1, 8), 8, false,
       "original shape (65536, 65536, 8) holds more than 2147483647 elements"},
      {geometry(4, 4, 8, 4, 4, 0, 4, 8), 8, false, "reshaped shape (4, 4, 0) has a dimension that is not positive"},
      {geometry(4, 4, 8, 4, 4, 8, 4, 8), 0, false, "channel block 0 is not positive"},
      {geometry(1024, 1024, 1, 1024, 1024, 1, 1024, 1), 4096, false, "its NPU positions do not fit in 32 bits"},
      {geometry(2, 2, 1, 2, 2, 1, 0x40000000, 3), 0, true, "its NPU positions do not fit in 32 bits"},
  };
  for (const Case& c : cases) EXPECT_EQ(checkIndexGeometry(c.g, c.B, c.input), c.why);
  // The small-channel rule needs neither a channel block nor a reshape.
  EXPECT_EQ(checkIndexGeometry(geometry(2, 2, 1, 0, 0, 0, 2, 1), 0, true), "");
  // The largest position that still fits.
  EXPECT_EQ(checkIndexGeometry(geometry(1024, 1024, 1, 1024, 1024, 1, 1024, 1), 2048, false), "");
}

TEST(RepositionIndex, RunsFromOutsideAreCheckedAgainstBothBlocks) {
  const auto runs = [](Table src, Table len, Table dst) { return RunIndex{src, len, dst}; };
  EXPECT_EQ(checkRunIndex(runs({}, {}, {}), 0, 0), "");
  EXPECT_EQ(checkRunIndex(runs({0, 4}, {4, 4}, {0, 8}), 8, 12), "");
  EXPECT_EQ(checkRunIndex(runs({0}, {4, 4}, {0}), 8, 12), "run lists of different lengths (1, 2, 1)");
  EXPECT_EQ(checkRunIndex(runs({0, 4}, {4, 5}, {0, 8}), 8, 16),
            "run 1 (source 4, length 5, destination 8) lies outside blocks of 8 and 16 elements");
  EXPECT_EQ(checkRunIndex(runs({0}, {4}, {9}), 8, 12),
            "run 0 (source 0, length 4, destination 9) lies outside blocks of 8 and 12 elements");
  EXPECT_EQ(checkRunIndex(runs({-1}, {1}, {0}), 8, 12),
            "run 0 (source -1, length 1, destination 0) lies outside blocks of 8 and 12 elements");
  EXPECT_EQ(checkRunIndex(runs({0}, {-1}, {0}), 8, 12),
            "run 0 (source 0, length -1, destination 0) lies outside blocks of 8 and 12 elements");
  EXPECT_EQ(checkRunIndex(runs({2147483647}, {2147483647}, {0}), 2147483647, 2147483647),
            "run 0 (source 2147483647, length 2147483647, destination 0) lies outside blocks of 2147483647 and "
            "2147483647 elements");
}

// Runs found as one strided group: rows of one plane with gaps, channel
// blocks tiling their planes (runs alternating between them), in both
// directions; and lists that only nearly form one.
TEST(RepositionIndex, RunsOfRowsOrChannelBlocksFormOneGroup) {
  struct Case {
    const char* what;
    Table user, length, npu;  // per run, the user and NPU starts
    RunGroup group;           // pixels, planes, length, rowStride, planeStride
  };
  const Case cases[] = {
      {"rows with gaps", {0, 4, 8}, {4, 4, 4}, {0, 6, 12}, {3, 1, 4, 6, 0}},
      {"one run", {0}, {5}, {0}, {1, 1, 5, 5, 0}},
      {"two planes", {0, 2, 4, 6, 8, 10}, {2, 2, 2, 2, 2, 2}, {0, 6, 2, 8, 4, 10}, {3, 2, 2, 2, 6}},
      {"three planes", {0, 1, 2, 3, 4, 5}, {1, 1, 1, 1, 1, 1}, {0, 2, 4, 1, 3, 5}, {2, 3, 1, 1, 2}},
      {"not from user element 0", {4, 8}, {4, 4}, {0, 6}, {}},
      {"not from NPU element 0", {0, 4}, {4, 4}, {2, 8}, {}},
      {"lengths differ", {0, 4, 8}, {4, 4, 3}, {0, 6, 12}, {}},
      {"a row stride changes", {0, 4, 8}, {4, 4, 4}, {0, 6, 13}, {}},
      {"rows overlap", {0, 4}, {4, 4}, {0, 3}, {}},
      {"planes not tiled", {0, 2, 4, 6}, {2, 2, 2, 2}, {0, 5, 2, 7}, {}},
      {"a plane slot moved", {0, 2, 4, 6, 8, 10}, {2, 2, 2, 2, 2, 2}, {0, 6, 2, 8, 4, 11}, {}},
      {"pixels of unequal planes", {0, 2, 4}, {2, 2, 2}, {0, 4, 2}, {}},
      {"runs descending", {0, 4}, {4, 4}, {4, 0}, {}},
      {"empty", {}, {}, {}, {}},
  };
  auto same = [](const RunGroup& a, const RunGroup& b) {
    return a.pixels == b.pixels && a.planes == b.planes && a.length == b.length && a.rowStride == b.rowStride &&
           a.planeStride == b.planeStride;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(same(findRunGroup(c.user, c.length, c.npu, true), c.group));
    EXPECT_TRUE(same(findRunGroup(c.npu, c.length, c.user, false), c.group));
  }
  EXPECT_EQ(findRunGroup({0, 4}, {4}, {0, 6}, true).pixels, 0);  // lists of different lengths
  // The tables of a channel-blocked feature map and of padded image rows
  // are such groups.
  BufferDescriptor blocks;
  blocks.info = geometry(3, 5, 64, 3, 5, 64, 5, 64);
  blocks.sizePE = 32;
  buildIndexTables(blocks, false);
  EXPECT_TRUE(same(blocks.runGroup, {15, 2, 32, 32, 15 * 32}));
  BufferDescriptor image;
  image.info = geometry(4, 7, 3, 4, 7, 3, 16, 3);
  image.sizePE = 16;
  buildIndexTables(image, true);
  EXPECT_TRUE(same(image.runGroup, {4, 1, 21, 48, 0}));
}

}  // namespace
