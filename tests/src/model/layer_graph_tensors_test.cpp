// The pieces of a layer-graph run that need no card: the tensors kept by
// name, the layout an NPU layer's first input comes in, and the reader of a
// byte range of a model file.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrel/tensor.h"
#include "log_capture.h"
#include "model/gc_executor/kpx_payload.h"
#include "model/graph_walk/layer_graph_tensors.h"
#include "model_kit.h"

namespace {

using namespace quenlark;
using spdlog::level::err;
using spdlog::level::warn;

// These tests call the tensor map, the layout guess and the payload reader directly, with small
// inputs built in place. The map tests tell tensors apart by storage address, so each call of this
// helper must give a tensor with storage of its own. The other two groups are driven by tables: a
// row holds the input together with the expected status, and the test body runs the same checks on
// each. Log captures are created before the call they observe, since the message texts are part of
// what is checked.
kestrel::Tensor filled(std::vector<int64_t> shape, double value) {
  kestrel::Tensor tensor(shape, kestrel::kF32);
  tensor.fill_(value);
  return tensor;
}

TEST(TensorMap, GatherKeepsTheOrderAndSharesTheStorage) {
  TensorMap map;
  const kestrel::Tensor a = filled({1, 2}, 1), b = filled({3}, 2);
  ASSERT_EQ(assignTensorsByName(map, {"a", "b"}, {a, b}), StatusCode::OK);
  // Asking for "b" twice must give the same storage twice; a copy made on the way would change the
  // address.
  const std::vector<kestrel::Tensor> got = gatherTensorsByName(map, {"b", "a", "b"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data_ptr(), b.data_ptr());
  EXPECT_EQ(got[1].data_ptr(), a.data_ptr());
  EXPECT_EQ(got[2].data_ptr(), b.data_ptr());
  EXPECT_TRUE(gatherTensorsByName(map, {}).empty());
  // A name stored again holds the new tensor.
  ASSERT_EQ(assignTensorsByName(map, {"a"}, {b}), StatusCode::OK);
  EXPECT_EQ(gatherTensorsByName(map, {"a"})[0].data_ptr(), b.data_ptr());
  // Storing "a" again replaced its entry and added none, so the count stays at two.
  EXPECT_EQ(map.size(), 2u);
}

TEST(TensorMap, AMissingNameAndTooFewTensors) {
  TensorMap map;
  ASSERT_EQ(assignTensorsByName(map, {"a"}, {filled({1}, 0)}), StatusCode::OK);
  // Caught by hand because the message is compared too: an out_of_range with any other text fails
  // the test.
  try {
    static_cast<void>(gatherTensorsByName(map, {"a", "nobody"}));
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "map::at");
  }
  zktest::LogCapture logs;
  EXPECT_EQ(assignTensorsByName(map, {"b", "c"}, {filled({1}, 0)}), StatusCode::InternalError);
  EXPECT_TRUE(logs.contains(err, "1 tensors handed over for 2 names."));
  // The one tensor could have been paired with "b", but a count mismatch must leave the map
  // untouched.
  EXPECT_EQ(map.count("b"), 0u);
}

// The shape includes the batch dimension, while the base and maximum values do not. An empty error
// means that nothing may be logged at error level.
struct FormatCase {
  const char* name;
  std::vector<int64_t> shape;
  uint32_t h0, w0, c0;
  uint32_t maxH, maxW, maxC;
  StatusCode status;
  MemoryFormat format;
  std::optional<std::string> error;
  bool chwWarning = false;
};

// A dimension fits when it equals its base, or when it is a whole multiple and a maximum allows
// it. Height 20 over base 10 passes with maximum 40 but fails with maximum 0, and 25 fails even
// under 40 because it is 2.5 units. When both layouts fit, as with 4x4x4, HWC wins. Refused shapes
// also report HWC as their format.
std::vector<FormatCase> formatCases() {
  const std::string neither = "Shape of \"in\" is neither HWC nor CHW. ";
  return {
      {"Hwc", {1, 10, 8, 3}, 10, 8, 3, 0, 0, 0, StatusCode::OK, MemoryFormat::HWC, std::nullopt},
      {"HeightMultipleWithMaximum", {1, 20, 8, 3}, 10, 8, 3, 40, 0, 0, StatusCode::OK, MemoryFormat::HWC, std::nullopt},
      {"HeightMultipleWithoutMaximum", {1, 20, 8, 3}, 10, 8, 3, 0, 0, 0, StatusCode::Model_ShapeMismatched,
       MemoryFormat::HWC, neither + "[20, 8, 3] vs. [10, 8, 3]."},
      {"NotAWholeMultiple", {1, 25, 8, 3}, 10, 8, 3, 40, 0, 0, StatusCode::Model_ShapeMismatched, MemoryFormat::HWC,
       neither + "[25, 8, 3] vs. [10, 8, 3]."},
      {"Chw", {1, 3, 10, 8}, 10, 8, 3, 0, 0, 0, StatusCode::OK, MemoryFormat::CHW, std::nullopt, true},
      {"ChannelMultipleInChw", {1, 6, 10, 8}, 10, 8, 3, 0, 0, 9, StatusCode::OK, MemoryFormat::CHW, std::nullopt, true},
      {"BothFitIsHwc", {1, 4, 4, 4}, 4, 4, 4, 0, 0, 0, StatusCode::OK, MemoryFormat::HWC, std::nullopt},
      // A base of 0 has no units to count: only 0 itself matches it.
      {"ZeroBaseWithMaximum", {1, 5, 8, 3}, 0, 8, 3, 16, 0, 0, StatusCode::Model_ShapeMismatched, MemoryFormat::HWC,
       neither + "[5, 8, 3] vs. [0, 8, 3]."},
      {"NoBatchDimension", {10, 8, 3}, 10, 8, 3, 0, 0, 0, StatusCode::Model_ShapeMismatched, MemoryFormat::HWC,
       "Shape of \"in\" has 3 dimensions; a batch and three more are expected."},
  };
}

class GuessMemoryFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(GuessMemoryFormat, AgainstTheBaseDimensions) {
  const FormatCase& c = GetParam();
  BufferDescriptor descriptor;
  descriptor.info.original_height = c.h0;
  descriptor.info.original_width = c.w0;
  descriptor.info.original_channel = c.c0;
  descriptor.info.max_height = c.maxH;
  descriptor.info.max_width = c.maxW;
  descriptor.info.max_channel = c.maxC;
  zktest::LogCapture logs;
  // Starts as a value no row expects, so the call has to set the status on success as well as on
  // failure.
  StatusCode sc = StatusCode::InternalError;
  EXPECT_EQ(guessMemoryFormat(filled(c.shape, 0), descriptor, "in", sc), c.format);
  EXPECT_EQ(sc, c.status);
  if (c.error) {
    EXPECT_TRUE(logs.contains(err, *c.error)) << ::testing::PrintToString(logs.messages(err));
  } else {
    EXPECT_TRUE(logs.messages(err).empty());
  }
  // Comparing with the flag also catches a warning logged for an HWC or refused shape.
  EXPECT_EQ(logs.contains(warn, "CHW input is not expected for KPX with CPU offloading."), c.chwWarning);
}

// The row name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Shapes, GuessMemoryFormat, ::testing::ValuesIn(formatCases()),
                         [](const ::testing::TestParamInfo<FormatCase>& param) { return std::string(param.param.name); });

struct PayloadCase {
  const char* name;
  std::optional<uint64_t> offset;
  uint64_t length;
  // The bytes read, from where in the file; none: the read fails.
  std::optional<uint64_t> from;
};

TEST(ReadKPXPayload, ReadsTheRangeOrSaysWhichPayloadFailed) {
  zktest::ModelFiles files;
  const std::string path = files.directory() + "/payload.bin";
  std::vector<uint8_t> bytes(64);
  // The values run from 1 to 190 without wrapping, so all 64 differ and a read from the wrong
  // offset shows.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 3 + 1);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 64);

  // The file ends at 64: 40 + 24 just fits and 40 + 25 is one byte too long. UINT64_MAX + 8 wraps
  // round to 7, so a bounds check on the plain sum would let it through.
  const PayloadCase cases[] = {
      {"whole file", std::nullopt, 64, 0},
      {"at an offset", 10, 20, 10},
      {"up to the end", 40, 24, 40},
      {"nothing at the end", 64, 0, 64},
      {"past the end", 65, 1, std::nullopt},
      {"longer than the rest", 40, 25, std::nullopt},
      {"far past the end", UINT64_MAX, 8, std::nullopt},
  };
  for (const PayloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte more than requested, holding a value the file never contains, reveals a read that
    // writes too far. It also keeps the buffer non-empty for length 0.
    std::vector<uint8_t> got(c.length + 1, 0xEE);
    zktest::LogCapture logs;
    const StatusCode status = readKPXPayload(path, c.offset, c.length, got.data(), "GC executor");
    if (c.from) {
      ASSERT_EQ(status, StatusCode::OK);
      EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + static_cast<ptrdiff_t>(c.length)),
                std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(*c.from),
                                     bytes.begin() + static_cast<ptrdiff_t>(*c.from + c.length)));
      EXPECT_EQ(got.back(), 0xEE);
    } else {
      EXPECT_EQ(status, StatusCode::Model_BrokenKPX);
      EXPECT_TRUE(logs.contains(err, "Failed to read the GC executor payload from the file (" + path + ")."));
    }
  }
  zktest::LogCapture logs;
  uint8_t byte = 0;
  const std::string missing = files.missing();
  // A file that cannot be opened gives the same status as a short read; only the message, which
  // carries the caller's label, tells them apart.
  EXPECT_EQ(readKPXPayload(missing, std::nullopt, 1, &byte, "GC executor ABI"), StatusCode::Model_BrokenKPX);
  EXPECT_TRUE(logs.contains(err, "Failed to open the GC executor ABI file (" + missing + ")."));
}

}  // namespace
