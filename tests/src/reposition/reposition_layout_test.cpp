// Every NPU layout, every NPU data type and every user data type, in HWC and
// CHW order, against the element-by-element oracle: the NPU buffer an input
// conversion writes, the user tensor an output conversion writes, and the
// round trip where both directions use one map. Destinations start filled
// with a marker and end in guard bytes, so a stray or missing write shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "reposition/reposition.h"
#include "reposition_oracle.h"

namespace reposition_layout_test {
namespace {

using namespace rptest;
using kpx::DataType;
using kpx::RepositionType;

constexpr size_t kGuard = 64;

enum class User { Float32, Int8, Uint8 };

const char* nameOf(User u) { return u == User::Float32 ? "float32" : u == User::Int8 ? "int8" : "uint8"; }
const char* nameOf(MemoryFormat f) { return f == MemoryFormat::HWC ? "HWC" : "CHW"; }
size_t bytesOf(User u) { return u == User::Float32 ? 4 : 1; }
size_t bytesOf(DataType t) { return t == DataType::Float32 ? 4 : t == DataType::Float16 || t == DataType::BInt16 ? 2 : 1; }
bool hasTwoPlanes(DataType t) { return t == DataType::BInt16; }

// The geometries: small-channel rows (inputs only), one channel, channel
// blocks in several planes, folded rows whose runs go back and forth, pixels
// packed into slots and spread over them, the sequential layout with and
// without longer rows, sequence steps, and the NPU's own order.
std::vector<std::pair<Geometry, bool>> geometries() {  // geometry, has an output direction
  using RT = RepositionType;
  return {
      {{"small-channel rows", {4, 5, 3}, {4, 5, 3}, {4, 8, 3}, 16}, false},
      {{"one channel", {4, 5, 1}, {4, 5, 1}, {4, 8, 1}, 16}, false},
      {{"small-channel steps", {1, 5, 3}, {1, 5, 3}, {1, 8, 3}, 16, RT::Default, 0, {2, 1, 1}}, false},
      {{"channel blocks", {3, 4, 40}, {3, 4, 40}, {3, 4, 48}, 16}, true},
      {{"folded rows", {4, 4, 16}, {2, 4, 32}, {2, 4, 32}, 8}, true},
      {{"pixels packed into slots", {2, 6, 4}, {2, 4, 8}, {2, 4, 8}, 8}, true},
      {{"pixels spread over slots", {2, 3, 20}, {2, 9, 8}, {2, 9, 8}, 8}, true},
      {{"steps in long rows", {1, 2, 8}, {1, 2, 8}, {1, 2, 16}, 8, RT::Default, 4, {2, 1, 1}}, true},
      {{"repeated channels", {2, 2, 4}, {2, 2, 4}, {2, 3, 4}, 4, RT::Default, 0, {1, 1, 2}, true}, true},
      {{"sequential", {1, 6, 20}, {1, 6, 20}, {1, 6, 24}, 8, RT::RuntimeSequential}, true},
      {{"sequential long rows", {1, 2, 20}, {1, 2, 20}, {1, 2, 24}, 8, RT::RuntimeSequential, 8, {1, 3, 1}}, true},
      {{"efficient runs", {1, 4, 3}, {1, 4, 3}, {1, 4, 8}, 8, RT::Efficient, 0, {1, 1, 1}, false,
        {{0, 3, 0}, {3, 3, 8}, {6, 3, 16}, {9, 3, 24}}},
       true},
      {{"NPU order", {2, 3, 5}, {2, 3, 5}, {2, 3, 5}, 8, RT::NPUReposition, 0, {1, 1, 1}, false, {{0, 30, 0}}},
       true},
      // As a file gives it: no runs, the user's order.
      {{"NPU order without runs", {2, 3, 5}, {2, 3, 5}, {2, 3, 5}, 8, RT::NPUReposition}, true},
      // One run of the whole block that starts past the NPU block's start.
      {{"efficient, one run at an offset", {1, 3, 4}, {1, 3, 4}, {1, 4, 4}, 4, RT::Efficient, 0, {1, 1, 1}, false,
        {{0, 12, 4}}},
       true},
  };
}

// The NPU types, each with the scale record the test gives it: input
// scales are factors from user to NPU values, output scales the reverse.
struct NpuCase {
  DataType type;
  bool perChannel;
};
const NpuCase kNpuCases[] = {{DataType::Int8, false},   {DataType::Int8, true},    {DataType::BInt16, false},
                             {DataType::BInt16, true},  {DataType::Float16, false}, {DataType::Float32, false},
                             {DataType::Uint8, false}};

Scale makeScale(const NpuCase& npu, uint32_t channels, bool input) {
  Scale s;
  const float base = npu.type == DataType::BInt16 ? (input ? 9000.0f : 0.0004f) : (input ? 40.0f : 0.05f);
  s.is_uniform = !npu.perChannel;
  s.is_asymmetric = npu.type == DataType::Int8;
  if (s.is_uniform) {
    s.scale = base;
    s.zero_point = s.is_asymmetric ? -7 : 0;
  } else {
    for (uint32_t c = 0; c < channels; ++c) {
      s.scale_list.push_back(base * (1.0f + 0.25f * static_cast<float>(c)));
      if (s.is_asymmetric) s.zero_points.push_back(static_cast<int8_t>(3 * c) - 5);
    }
  }
  return s;
}

std::vector<User> usersOf(DataType t) {
  if (t == DataType::Int8) return {User::Float32, User::Int8, User::Uint8};
  if (t == DataType::Uint8) return {User::Uint8};
  return {User::Float32};
}

// Random user data of the request, values that reach both clamps.
std::vector<uint8_t> userData(User u, int64_t total, std::mt19937& rng) {
  std::vector<uint8_t> data(size_t(total) * bytesOf(u));
  if (u == User::Float32) {
    std::uniform_real_distribution<float> value(-5.0f, 5.0f);
    for (int64_t i = 0; i < total; ++i) {
      const float x = value(rng);
      std::memcpy(&data[size_t(i) * 4], &x, 4);
    }
  } else {
    for (auto& b : data) b = static_cast<uint8_t>(rng());
  }
  return data;
}

// Random NPU bytes: valid half-precision numbers for Float16, floats for
// Float32.
std::vector<uint8_t> npuData(DataType t, int64_t count, std::mt19937& rng) {
  std::vector<uint8_t> data(size_t(count) * bytesOf(t));
  std::uniform_real_distribution<float> value(-100.0f, 100.0f);
  for (int64_t i = 0; i < count; ++i) {
    if (t == DataType::Float16) {
      const uint16_t h = toHalf(value(rng));
      std::memcpy(&data[size_t(i) * 2], &h, 2);
    } else if (t == DataType::Float32) {
      const float x = value(rng);
      std::memcpy(&data[size_t(i) * 4], &x, 4);
    }
  }
  if (t != DataType::Float16 && t != DataType::Float32)
    for (auto& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

// The NPU element (both planes for BInt16) that user value v of channel c
// becomes.
void writeExpectedNpu(std::vector<uint8_t>& npu, const Sizes& s, DataType t, User u, const Scale& scale,
                      int64_t modelChannels, int64_t pos, int64_t c, const uint8_t* v) {
  const size_t at = size_t(pos) * (hasTwoPlanes(t) ? 1 : bytesOf(t));
  if (u != User::Float32) {
    npu[at] = u == User::Uint8 && t == DataType::Int8 ? uint8_t(v[0] ^ 0x80) : v[0];
    return;
  }
  float x;
  std::memcpy(&x, v, 4);
  const float sc = scaleOf(scale, c, modelChannels);
  switch (t) {
    case DataType::Int8:
      npu[at] = static_cast<uint8_t>(quantizeInt8(x, sc, zeroPointOf(scale, c, modelChannels)));
      break;
    case DataType::BInt16: {
      const auto planes = quantizeBInt16(x, sc);
      npu[at] = static_cast<uint8_t>(planes[0]);
      npu[size_t(s.npuCount) + at] = static_cast<uint8_t>(planes[1]);
      break;
    }
    case DataType::Float16: {
      const uint16_t h = toHalf(x);
      std::memcpy(&npu[at], &h, 2);
      break;
    }
    default:
      std::memcpy(&npu[at], &x, 4);
  }
}

// The user value that NPU element pos gives for channel c.
void writeExpectedUser(uint8_t* to, const std::vector<uint8_t>& npu, const Sizes& s, DataType t, User u,
                       const Scale& scale, int64_t modelChannels, int64_t pos, int64_t c) {
  const size_t at = size_t(pos) * (hasTwoPlanes(t) ? 1 : bytesOf(t));
  if (u != User::Float32) {
    to[0] = u == User::Uint8 && t == DataType::Int8 ? uint8_t(npu[at] ^ 0x80) : npu[at];
    return;
  }
  const float sc = scaleOf(scale, c, modelChannels);
  float x;
  switch (t) {
    case DataType::Int8:
      x = dequantizeInt8(static_cast<int8_t>(npu[at]), sc, zeroPointOf(scale, c, modelChannels));
      break;
    case DataType::BInt16:
      x = dequantizeBInt16(static_cast<int8_t>(npu[at]), static_cast<int8_t>(npu[size_t(s.npuCount) + at]), sc);
      break;
    case DataType::Float16: {
      uint16_t h;
      std::memcpy(&h, &npu[at], 2);
      x = fromHalf(h);
      break;
    }
    default:
      std::memcpy(&x, &npu[at], 4);
  }
  std::memcpy(to, &x, 4);
}

// The first byte where two buffers differ, as a failure message.
void expectSameBytes(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected,
                     const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] != expected[i]) {
      ADD_FAILURE() << what << ": byte " << i << " is " << int(actual[i]) << ", expected " << int(expected[i]);
      return;
    }
  }
}

StatusCode convertIn(User u, void* dst, const void* src, const BufferDescriptor& d, MemoryFormat f, SeqlensHwc sl) {
  if (u == User::Float32) return repositionFloatInput(dst, src, d, f, sl);
  if (u == User::Int8) return repositionInt8Input(dst, src, d, f, sl);
  return repositionUintInput(dst, src, d, f, sl);
}

StatusCode convertOut(User u, void* dst, const void* src, const BufferDescriptor& d, MemoryFormat f, SeqlensHwc sl) {
  if (u == User::Float32) return repositionFloatOutput(dst, src, d, f, sl);
  if (u == User::Int8) return repositionInt8Output(dst, src, d, f, sl);
  return repositionUintOutput(dst, src, d, f, sl);
}

// Whether the conversion lays the data out: every road goes straight in
// HWC order when the layout needs nothing.
bool layoutStage(const Geometry& g, bool input) { return needsLayout(g, input); }

struct Conversion {
  Geometry g;
  NpuCase npu;
  User user;
  MemoryFormat format;

  std::string name() const {
    return std::string(g.name) + ", NPU type " + std::to_string(int(npu.type)) + (npu.perChannel ? " per channel" : "") +
           ", " + nameOf(user) + " " + nameOf(format);
  }
};

void checkInput(const Conversion& cv, std::mt19937& rng) {
  const Geometry& g = cv.g;
  const Sizes s(g);
  const Scale scale = makeScale(cv.npu, g.original[2], true);
  const BufferDescriptor d = describe(g, true, cv.npu.type, scale);
  const std::vector<uint8_t> user = userData(cv.user, s.total, rng);
  const size_t npuBytes = size_t(s.npuCount) * bytesOf(cv.npu.type);
  std::vector<uint8_t> npu(npuBytes + kGuard, kMarker);
  ASSERT_EQ(convertIn(cv.user, npu.data(), user.data(), d, cv.format, g.seqlens), StatusCode::OK) << cv.name();

  std::vector<uint8_t> expected(npuBytes + kGuard, kMarker);
  const bool laidOut = layoutStage(g, true);
  const size_t planeBytes = hasTwoPlanes(cv.npu.type) ? 1 : bytesOf(cv.npu.type);
  const size_t cleared = size_t(clearedExtent(g, s, laidOut)) * planeBytes;
  for (int plane = 0; plane < (hasTwoPlanes(cv.npu.type) ? 2 : 1); ++plane)
    std::memset(expected.data() + size_t(plane) * size_t(s.npuCount), 0, cleared);
  for (int64_t h = 0; h < s.hr; ++h)
    for (int64_t w = 0; w < s.wr; ++w)
      for (int64_t c = 0; c < s.cr; ++c) {
        const int64_t e = (h * s.wr + w) * s.cr + c;
        const int64_t pos = npuPosition(g, s, true, laidOut, e);
        const uint8_t* v = &user[size_t(s.userIndex(cv.format, h, w, c)) * bytesOf(cv.user)];
        writeExpectedNpu(expected, s, cv.npu.type, cv.user, scale, g.original[2], pos, c, v);
      }
  expectSameBytes(npu, expected, "input " + cv.name());
}

void checkOutput(const Conversion& cv, std::mt19937& rng) {
  const Geometry& g = cv.g;
  const Sizes s(g);
  const Scale scale = makeScale(cv.npu, g.original[2], false);
  const BufferDescriptor d = describe(g, false, cv.npu.type, scale);
  std::vector<uint8_t> npu = npuData(cv.npu.type, s.npuCount, rng);
  const size_t userBytes = size_t(s.total) * bytesOf(cv.user);
  std::vector<uint8_t> user(userBytes + kGuard, kMarker);
  ASSERT_EQ(convertOut(cv.user, user.data(), npu.data(), d, cv.format, g.seqlens), StatusCode::OK) << cv.name();

  std::vector<uint8_t> expected(userBytes + kGuard, kMarker);
  const bool laidOut = layoutStage(g, false);
  for (int64_t h = 0; h < s.hr; ++h)
    for (int64_t w = 0; w < s.wr; ++w)
      for (int64_t c = 0; c < s.cr; ++c) {
        const int64_t e = (h * s.wr + w) * s.cr + c;
        const int64_t pos = npuPosition(g, s, false, laidOut, e);
        uint8_t* to = &expected[size_t(s.userIndex(cv.format, h, w, c)) * bytesOf(cv.user)];
        writeExpectedUser(to, npu, s, cv.npu.type, cv.user, scale, g.original[2], pos, c);
      }
  expectSameBytes(user, expected, "output " + cv.name());
}

// Where both directions share one map and the data type loses nothing, the
// user's tensor comes back unchanged.
void checkRoundTrip(const Conversion& cv, std::mt19937& rng) {
  const bool lossless = cv.user != User::Float32 || cv.npu.type == DataType::Float32;
  if (!lossless) return;
  const Geometry& g = cv.g;
  const Sizes s(g);
  const bool inLaid = layoutStage(g, true);
  const bool outLaid = layoutStage(g, false);
  for (int64_t e = 0; e < s.total; ++e)
    if (npuPosition(g, s, true, inLaid, e) != npuPosition(g, s, false, outLaid, e)) return;
  const BufferDescriptor in = describe(g, true, cv.npu.type, makeScale(cv.npu, g.original[2], true));
  const BufferDescriptor out = describe(g, false, cv.npu.type, makeScale(cv.npu, g.original[2], false));
  const std::vector<uint8_t> user = userData(cv.user, s.total, rng);
  std::vector<uint8_t> npu(size_t(s.npuCount) * bytesOf(cv.npu.type) + kGuard, kMarker);
  std::vector<uint8_t> back(user.size(), kMarker);
  ASSERT_EQ(convertIn(cv.user, npu.data(), user.data(), in, cv.format, g.seqlens), StatusCode::OK);
  ASSERT_EQ(convertOut(cv.user, back.data(), npu.data(), out, cv.format, g.seqlens), StatusCode::OK);
  expectSameBytes(back, user, "round trip " + cv.name());
}

TEST(RepositionLayoutTest, EveryLayoutTypeAndOrderMatchesTheOracle) {
  std::mt19937 rng(2026);
  int checked = 0;
  for (const auto& [geometry, hasOutput] : geometries()) {
    for (const NpuCase& npu : kNpuCases) {
      for (const User user : usersOf(npu.type)) {
        for (const MemoryFormat format : {MemoryFormat::HWC, MemoryFormat::CHW}) {
          const Conversion cv{geometry, npu, user, format};
          SCOPED_TRACE(cv.name());
          checkInput(cv, rng);
          if (hasOutput) {
            checkOutput(cv, rng);
            checkRoundTrip(cv, rng);
          }
          ++checked;
        }
      }
    }
  }
  EXPECT_EQ(checked, 15 * 11 * 2);
}

// Float32 user data goes in one pass, a chunk of 16 KiB of NPU bytes at a
// time (4096 float32, 8192 float16 or 16384 int8 elements): geometries
// whose runs cross many chunks, runs of one length (16, 32, 64 and 128
// bytes: the first three take fixed-size copies) and of lengths that
// alternate, runs longer than a chunk, image rows of three channels, rows
// folded back
// and forth (their gaps cleared block-wide), sequence steps, and the
// sequential layout with rows of several chunks.
TEST(RepositionLayoutTest, OnePassAcrossChunksMatchesTheOracle) {
  using RT = RepositionType;
  const std::vector<std::pair<Geometry, bool>> large = {
      {{"channel blocks", {40, 40, 64}, {40, 40, 64}, {40, 40, 64}, 32}, true},
      {{"odd channel blocks", {17, 23, 40}, {17, 23, 40}, {17, 23, 48}, 16}, true},
      {{"channel blocks of 16", {30, 30, 48}, {30, 30, 48}, {30, 30, 48}, 16}, true},
      {{"channel blocks of 64", {20, 20, 128}, {20, 20, 128}, {20, 20, 128}, 64}, true},
      {{"long small-channel rows", {3, 6000, 3}, {3, 6000, 3}, {3, 6016, 3}, 16}, false},
      {{"long one-channel rows", {2, 20000, 1}, {2, 20000, 1}, {2, 20032, 1}, 16}, false},
      // Three-channel image rows: of 224 pixels (quantised and interleaved
      // straight into the buffer, the row ends cleared around them) and of
      // 50 (through the stage).
      {{"image rows", {9, 224, 3}, {9, 224, 3}, {9, 240, 3}, 16}, false},
      {{"short image rows", {40, 50, 3}, {40, 50, 3}, {40, 64, 3}, 16}, false},
      {{"folded rows", {64, 16, 16}, {32, 16, 32}, {32, 16, 32}, 8}, true},
      {{"small-channel steps", {1, 3000, 3}, {1, 3000, 3}, {1, 3008, 3}, 16, RT::Default, 0, {3, 1, 1}}, false},
      {{"repeated channels", {20, 20, 12}, {20, 20, 12}, {20, 21, 12}, 4, RT::Default, 0, {1, 1, 3}, true}, true},
      {{"sequential", {3, 700, 20}, {3, 700, 20}, {3, 700, 24}, 8, RT::RuntimeSequential}, true},
      {{"sequential long rows", {2, 900, 36}, {2, 900, 36}, {2, 900, 40}, 8, RT::RuntimeSequential, 1000},
       true},
  };
  const NpuCase cases[] = {{DataType::Int8, false}, {DataType::Int8, true}, {DataType::Float16, false},
                           {DataType::Float32, false}};
  std::mt19937 rng(77);
  for (const auto& [geometry, hasOutput] : large)
    for (const NpuCase& npu : cases)
      for (const MemoryFormat format : {MemoryFormat::HWC, MemoryFormat::CHW}) {
        const Conversion cv{geometry, npu, User::Float32, format};
        SCOPED_TRACE(cv.name());
        checkInput(cv, rng);
        if (hasOutput) {
          checkOutput(cv, rng);
          checkRoundTrip(cv, rng);
        }
      }
}

// A run that leaves its block among thousands of one length is refused as
// any other run is, and nothing is written beyond the buffer: the fixed-size
// copies leave such a run to the general loop, which reports it.
TEST(RepositionLayoutTest, OnePassRefusesARunOfOneLengthOutsideItsBlock) {
  const Geometry g{"channel blocks", {8, 8, 64}, {8, 8, 64}, {8, 8, 64}, 32};
  const Sizes s(g);
  struct Row {
    const char* what;
    bool input;
    size_t run;  // which run to move
    bool moveSource;
    int32_t to;  // where it starts then, in elements of its side
  };
  const int32_t npuEnd = static_cast<int32_t>(s.npuBlock), userEnd = static_cast<int32_t>(s.userBlock);
  const Row rows[] = {
      {"input, destination past the end", true, 100, false, npuEnd - 16},
      {"input, last destination past the end", true, 127, false, npuEnd - 31},
      {"input, negative destination", true, 3, false, -32},
      {"input, source past the end", true, 50, true, userEnd - 8},
      {"output, source past the end", false, 100, true, npuEnd - 16},
      {"output, negative source", false, 7, true, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    BufferDescriptor d = describe(g, row.input, DataType::Int8, makeScale({DataType::Int8, false}, 64, row.input));
    ASSERT_EQ(d.runLengths.size(), 128u);
    ASSERT_EQ(d.runLengths[row.run], 32);
    (row.moveSource ? d.runSrcStarts : d.runDstStarts)[row.run] = row.to;
    // Found again from the lists, as a loader finds it: the moved run
    // breaks the group, and the run loop meets it.
    d.runGroup = findRunGroup(d.runSrcStarts, d.runLengths, d.runDstStarts, row.input);
    ASSERT_EQ(d.runGroup.pixels, 0);
    std::mt19937 rng(5);
    if (row.input) {
      const std::vector<uint8_t> user = userData(User::Float32, s.total, rng);
      std::vector<uint8_t> npu(size_t(s.npuCount) + kGuard, kMarker);
      EXPECT_EQ(repositionFloatInput(npu.data(), user.data(), d, MemoryFormat::HWC, g.seqlens),
                StatusCode::Model_BrokenKPX);
      EXPECT_TRUE(std::all_of(npu.end() - kGuard, npu.end(), [](uint8_t b) { return b == kMarker; }));
    } else {
      const std::vector<uint8_t> npu = npuData(DataType::Int8, s.npuCount, rng);
      std::vector<uint8_t> user(size_t(s.total) * 4 + kGuard, kMarker);
      EXPECT_EQ(repositionFloatOutput(user.data(), npu.data(), d, MemoryFormat::HWC, g.seqlens),
                StatusCode::Model_BrokenKPX);
      EXPECT_TRUE(std::all_of(user.end() - kGuard, user.end(), [](uint8_t b) { return b == kMarker; }));
    }
  }
}

}  // namespace
}  // namespace reposition_layout_test
