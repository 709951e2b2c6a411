/*
 * Checks the conversion of vectors to tensors and back, the dump of a tensor to a raw float32
 * file, and the output tensors created for an operation. The conversion and dump tests use
 * counting for tensors whose values equal their place in memory, so that a wrong element order
 * shows in the result, and readFloats to load a dump. Failure cases compare the returned status
 * and the logged text, with a LogCapture alive around the call. The OutputTensors fixture builds
 * an operation from a model of one bundle and fills outputSrcShapes by hand, without which
 * createOutputTensors returns nothing.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "../kpx/temp_dir.h"
#include "graph/npu_op_desc.h"
#include "graph/tensor_utils.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "log_capture.h"

namespace {

using namespace quenlark;
using spdlog::level::err;

// A contiguous float32 tensor of the shape holding 0, 1, 2, ...
kestrel::Tensor counting(std::vector<int64_t> shape) {
  kestrel::Tensor tensor(shape, kestrel::kF32);
  float* data = tensor.data_ptr<float>();
  // Fills by flat memory position: shape {3, 2} gets the rows {0, 1}, {2, 3}, {4, 5}, and {0, 4}
  // has no elements to write.
  for (int64_t i = 0; i < tensor.numel(); ++i) data[i] = static_cast<float>(i);
  return tensor;
}

// Loads the whole file and reinterprets its bytes as floats in the machine's own byte order. A
// file that does not open reads as no values.
std::vector<float> readFloats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.size() % sizeof(float), 0u);
  std::vector<float> values(bytes.size() / sizeof(float));
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

TEST(TensorFromVector, CopiesTheValues) {
  // 1e300 lies outside the float32 range, so a detour through float would lose it.
  std::vector<double> doubles = {1.5, -2.25, 1e300};
  const kestrel::Tensor fromDoubles = tensorFromVector(doubles);
  doubles.assign(3, 0.0);  // the tensor owns its copy
  EXPECT_EQ(fromDoubles.dtype(), kestrel::kF64);
  EXPECT_EQ(fromDoubles.sizes().vec(), std::vector<int64_t>{3});
  EXPECT_EQ(fromDoubles.data_ptr<double>()[0], 1.5);
  EXPECT_EQ(fromDoubles.data_ptr<double>()[1], -2.25);
  EXPECT_EQ(fromDoubles.data_ptr<double>()[2], 1e300);

  const kestrel::Tensor fromInts = tensorFromVector(std::vector<int32_t>{7, INT32_MIN});
  EXPECT_EQ(fromInts.dtype(), kestrel::kI32);
  EXPECT_EQ(fromInts.data_ptr<int32_t>()[0], 7);
  EXPECT_EQ(fromInts.data_ptr<int32_t>()[1], INT32_MIN);

  // An empty vector must still give a defined tensor with one dimension of length 0.
  for (const kestrel::Tensor& empty : {tensorFromVector(std::vector<double>{}), tensorFromVector(std::vector<int32_t>{})}) {
    EXPECT_TRUE(empty.defined());
    EXPECT_EQ(empty.sizes().vec(), std::vector<int64_t>{0});
  }
}

TEST(TensorToVector, RowMajorOrderOfTheView) {
  // A [2, 3] view of a [3, 2] tensor holding 0 ... 5.
  const kestrel::Tensor transposed = counting({3, 2}).transpose(0, 1);
  // On a contiguous tensor, memory order and row-major order agree, and the comparison below would
  // prove nothing about strides. Here memory holds 0 ... 5, while the view's rows are {0, 2, 4}
  // and {1, 3, 5}.
  ASSERT_FALSE(transposed.is_contiguous());
  // The old content shows that the result replaces what the vector held instead of being appended
  // to it.
  std::vector<float> values = {42};
  EXPECT_EQ(tensorToVector(transposed, values), StatusCode::OK);
  EXPECT_EQ(values, (std::vector<float>{0, 2, 4, 1, 3, 5}));

  // A tensor without dimensions holds one value.
  kestrel::Tensor scalar({}, kestrel::kF32);
  scalar.fill_(2.5);
  EXPECT_EQ(tensorToVector(scalar, values), StatusCode::OK);
  EXPECT_EQ(values, std::vector<float>{2.5f});

  // Zero elements is a success that empties the vector, which still holds 2.5 from the call
  // before.
  EXPECT_EQ(tensorToVector(counting({0, 4}), values), StatusCode::OK);
  EXPECT_TRUE(values.empty());
}

TEST(TensorToVector, OtherElementTypesAreRefused) {
  // A default-constructed tensor is refused with the same status as a wrong element type.
  const std::pair<kestrel::Tensor, std::string> cases[] = {
      {kestrel::Tensor({2}, kestrel::kI8), "Dtype not matched. 5 vs. 1"},
      {kestrel::Tensor({2}, kestrel::kF64), "Dtype not matched. 5 vs. 6"},
      {kestrel::Tensor(), "Dtype not matched. 5 vs. 8"},
  };
  for (const auto& [tensor, message] : cases) {
    // One capture per case, because the check below expects exactly one error message.
    zktest::LogCapture log;
    // A refused call must leave the caller's values as they were, unlike a successful one, which
    // replaces them.
    std::vector<float> values = {1, 2};
    EXPECT_EQ(tensorToVector(tensor, values), StatusCode::Model_DtypeMismatched);
    EXPECT_EQ(values, (std::vector<float>{1, 2}));
    EXPECT_EQ(log.messages(err), std::vector<std::string>{message});
    EXPECT_EQ(log.records()[0].function, "tensorToVector");
  }
}

TEST(SaveTensor, RawFloatsInRowMajorOrder) {
  kpxtest::TempDir dir;
  // saveTensor does not create missing directories, as UnopenableFile shows, so the parent must
  // exist first.
  std::filesystem::create_directory(dir.file("layer"));

  // The path is passed as a mutable string: saveTensor appends ".bin" to it, and the caller then
  // reads the file under the new name.
  std::string path = dir.file("layer/out");
  EXPECT_EQ(saveTensor(counting({3, 2}).transpose(0, 1), path), StatusCode::OK);
  EXPECT_EQ(path, dir.file("layer/out.bin"));
  EXPECT_EQ(readFloats(path), (std::vector<float>{0, 2, 4, 1, 3, 5}));

  // Other element types are written as float32 values too, so that a dump
  // never reads past its tensor.
  kestrel::Tensor flags({3}, kestrel::kBool);
  flags.data_ptr<bool>()[0] = true;
  flags.data_ptr<bool>()[1] = false;
  flags.data_ptr<bool>()[2] = true;
  // Given alone, the vector supplies the tensor's values, not its shape: the file is expected to
  // hold 5 and -1.
  const kestrel::Tensor indices(std::vector<int64_t>{5, -1});
  struct Case {
    kestrel::Tensor tensor;
    std::vector<float> values;
  };
  // The order matters, since the cases share one file: three floats, then two, then none, so a
  // save that kept older content would show. Unlike tensorToVector, saveTensor accepts a
  // default-constructed tensor and writes no values.
  const Case cases[] = {{flags, {1, 0, 1}}, {indices, {5, -1}}, {kestrel::Tensor(), {}}, {counting({0}), {}}};
  for (const Case& c : cases) {
    // Made anew in each round, since saveTensor changes the string; reusing it would add the
    // extension again.
    std::string other = dir.file("layer/other");
    zktest::LogCapture log;
    EXPECT_EQ(saveTensor(c.tensor, other), StatusCode::OK);
    EXPECT_EQ(readFloats(other), c.values);
    EXPECT_EQ(log.count(err), 0u);
  }
}

TEST(SaveTensor, UnopenableFile) {
  kpxtest::TempDir dir;
  std::string path = dir.file("missing/out");
  zktest::LogCapture log;
  EXPECT_EQ(saveTensor(counting({2}), path), StatusCode::Model_FailedToSaveTensor);
  EXPECT_EQ(log.messages(err), std::vector<std::string>{"Failed to open file, " + dir.file("missing/out.bin")});
  EXPECT_EQ(log.records()[0].function, "saveTensor");
  // The failed save must not leave the missing directory behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

// The output tensors of an operation with outputs of (H, W, C) = (1, 1,
// 1000) and (7, 7, 64), once the model description has named them.
class OutputTensors : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so the tests can use op_ without
  // checking it.
  void SetUp() override {
    const kpx::CoreConfig core0 = zktest::makeCore(kpx::kCluster0, kpx::kCore0);
    kpx::Bundle bundle = zktest::makeBundle({core0});
    bundle.setInputs({zktest::makeInput({4, 4, 16}, {4, 4, 16}, {4, 4, 16}, {zktest::makeTarget(core0, 0x10000)})});
    bundle.setOutputs({zktest::makeOutput({1, 1, 1000}, {1, 1, 1000}, {1, 1, 1000}, {zktest::makeTarget(core0, 0x20000)}),
                       zktest::makeOutput({7, 7, 64}, {7, 7, 64}, {7, 7, 64}, {zktest::makeTarget(core0, 0x40000)})});
    model_ = zktest::writeAndRead(zktest::makeModel({bundle}));
    ASSERT_EQ(model_.getBundles().size(), 1u);
    // Starts as a failure, so that OK can only have come from the constructor.
    StatusCode status = StatusCode::InternalError;
    op_.emplace(model_.getBundles()[0], Platform("bellmir-ra"), status);
    ASSERT_EQ(status, StatusCode::OK);
    // The shapes serve to name the outputs; the expected tensor shapes follow the bundle's (H, W,
    // C) and the batch size, so {1, 1000} becomes {2, 1, 1, 1000}.
    op_->outputSrcShapes = {{1, 1000}, {1, 7, 7, 64}};
  }

  static std::vector<std::vector<int64_t>> shapes(const std::vector<kestrel::Tensor>& tensors) {
    std::vector<std::vector<int64_t>> out;
    for (const kestrel::Tensor& t : tensors) out.push_back(t.sizes().vec());
    return out;
  }

  // Declared before op_ and so destroyed after it: the bundle op_ was built from outlives it.
  kpx::Model model_;
  std::optional<NPUOpDesc> op_;
};

TEST_F(OutputTensors, ShapesOrderAndFactors) {
  using Shapes = std::vector<std::vector<int64_t>>;
  const std::vector<kestrel::Tensor> hwc = createOutputTensors(*op_, 2, kestrel::kF32, false);
  EXPECT_EQ(shapes(hwc), (Shapes{{2, 1, 1, 1000}, {2, 7, 7, 64}}));
  for (const kestrel::Tensor& t : hwc) {
    EXPECT_EQ(t.dtype(), kestrel::kF32);
    EXPECT_NE(t.data_ptr(), nullptr);
  }
  // The last argument puts the channel first: (7, 7, 64) becomes {2, 64, 7, 7}.
  EXPECT_EQ(shapes(createOutputTensors(*op_, 2, kestrel::kI8, true)), (Shapes{{2, 1000, 1, 1}, {2, 64, 7, 7}}));
  EXPECT_EQ(createOutputTensors(*op_, 1, kestrel::kI8, true)[0].dtype(), kestrel::kI8);

  // Factors multiply height, width and channel, whatever their sign.
  EXPECT_EQ(shapes(createOutputTensors(*op_, 2, {{1, 5, 1}, {1, 1, 1}}, kestrel::kF32, false)),
            (Shapes{{2, 1, 5, 1000}, {2, 7, 7, 64}}));
  // For the second output, height is 7 * 2 = 14, and the width factor -1 counts as 1, leaving 7.
  EXPECT_EQ(shapes(createOutputTensors(*op_, 2, {{1, 5, 1}, {2, -1, 1}}, kestrel::kF32, true)),
            (Shapes{{2, 1000, 1, 5}, {2, 64, 14, 7}}));

  // The same shapes without the tensors, for a road that leaves the outputs
  // on the card.
  EXPECT_EQ(outputTensorShapes(*op_, 2, {}, false), (Shapes{{2, 1, 1, 1000}, {2, 7, 7, 64}}));
  EXPECT_EQ(outputTensorShapes(*op_, 2, {{1, 5, 1}, {2, -1, 1}}, true), (Shapes{{2, 1000, 1, 5}, {2, 64, 14, 7}}));
}

// An output that stays on the card brings nothing back into its tensor: it
// holds zeros, not what its memory held before (blocks of both tensors'
// sizes, filled with a pattern and freed, which the allocator hands out
// again).
TEST_F(OutputTensors, OneThatStaysOnTheCardHoldsZeros) {
  // Works on a copy, so the fixture's model keeps both outputs off the card.
  kpx::Bundle bundle = model_.getBundles()[0];
  std::vector<kpx::Output> outputs = bundle.getOutputs();
  outputs[1].ioType = kpx::IOType::InNPU;
  bundle.setOutputs(outputs);
  StatusCode status = StatusCode::InternalError;
  NPUOpDesc op(bundle, Platform("bellmir-ra"), status);
  ASSERT_EQ(status, StatusCode::OK);
  // A newly built operation needs its outputs named too, or no tensors would be created.
  op.outputSrcShapes = op_->outputSrcShapes;
  // 8000 and 25088 bytes, the sizes of the two float32 tensors for a batch of 2.
  const size_t sizes[] = {2 * 1000 * sizeof(float), 2 * 7 * 7 * 64 * sizeof(float)};
  for (const size_t size : sizes) {
    void* used = std::malloc(size);
    ASSERT_NE(used, nullptr);
    std::memset(used, 0x5a, size);
    std::free(used);
  }
  const std::vector<kestrel::Tensor> tensors = createOutputTensors(op, 2, kestrel::kF32, false);
  ASSERT_EQ(tensors.size(), 2u);
  const auto* kept = tensors[1].data_ptr<const float>();
  const std::vector<float> values(kept, kept + tensors[1].numel());
  EXPECT_EQ(values, std::vector<float>(values.size(), 0.0f));
}

TEST_F(OutputTensors, WithoutNamedOutputsOrFittingFactors) {
  zktest::LogCapture log;
  // Without named outputs the result is empty but not an error, with or without factors.
  op_->outputSrcShapes.clear();
  EXPECT_TRUE(createOutputTensors(*op_, 2, kestrel::kF32, false).empty());
  // Factors for outputs the description never named are not needed.
  EXPECT_TRUE(createOutputTensors(*op_, 2, {{1, 1, 1}, {1, 1, 1}}, kestrel::kF32, false).empty());
  EXPECT_EQ(log.count(err), 0u);

  op_->outputSrcShapes = {{1}, {2}};
  // One list of factors for two outputs, then a second list with two factors instead of three:
  // each call logs the same message, hence the two copies expected below.
  EXPECT_TRUE(createOutputTensors(*op_, 2, {{1, 1, 1}}, kestrel::kF32, false).empty());
  EXPECT_TRUE(createOutputTensors(*op_, 2, {{1, 1, 1}, {1, 1}}, kestrel::kF32, false).empty());
  EXPECT_EQ(log.messages(err),
            (std::vector<std::string>(2, "Output sizing factors do not give three factors for each of the 2 outputs")));
}

}  // namespace
