// The exported Model's methods on NPU-layout buffers, through the library's
// own interface on an emulated tarsa-rb card: a single request prepared by
// hand gives what infer gives, a single request without inputs is a speed
// run that fills the caller's outputs, and a handle without a model
// refuses.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "emu/programs.h"
#include "exported_model_fixture.h"
#include "reposition/npu_buffer_size.h"

namespace apitest {
namespace {

constexpr kpx::Shape3 kShape{2, 4, 64};
constexpr size_t kItem = 2 * 4 * 64;

class ModelBufferMethods : public EmulatedTarsa {
 protected:
  void SetUp() override {
    EmulatedTarsa::SetUp();
    const FixedModel fixed = fixedModelOnCore0(kShape);
    model_ = create(fixed.file);
    ASSERT_NE(model_, nullptr);
    ASSERT_EQ(model_->launch(*acc_), StatusCode::OK);
    // The card adds one to every NPU byte of the input.
    std::vector<Buffer> probe = model_->acquireInputBuffer();
    ASSERT_EQ(probe.size(), 1u);
    card_->attachProgram(c00, emu::programs::addOne(fixed.input, fixed.output, probe[0].size));
    ASSERT_EQ(model_->releaseBuffer(probe), StatusCode::OK);
  }
  void TearDown() override { model_.reset(); }

  // What infer gives for the values, the reference of every road.
  std::vector<float> inferred(std::vector<float> values) {
    std::vector<std::vector<float>> outputs;
    const std::vector<std::vector<int64_t>> shapes{{1, 2, 4, 64}};
    EXPECT_EQ(model_->infer(std::vector<float*>{values.data()}, outputs, shapes), StatusCode::OK);
    return outputs.empty() ? std::vector<float>{} : outputs[0];
  }

  std::unique_ptr<Model> model_;
};

std::vector<float> someValues(float shift) {
  std::vector<float> values(kItem);
  for (size_t e = 0; e < kItem; ++e) values[e] = static_cast<float>(static_cast<int>(e % 23) - 11) + shift;
  return values;
}

TEST_F(ModelBufferMethods, ASingleRequestByHandGivesWhatInferGives) {
  std::vector<float> values = someValues(0);
  const std::vector<float> expected = inferred(values);
  ASSERT_EQ(expected.size(), kItem);

  std::vector<Buffer> inputs = model_->acquireInputBuffer();
  std::vector<Buffer> outputs = model_->acquireOutputBuffer();
  ASSERT_EQ(inputs.size(), 1u);
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_EQ(model_->repositionInputs(std::vector<float*>{values.data()}, inputs), StatusCode::OK);
  ASSERT_EQ(model_->inferBuffer(inputs, outputs), StatusCode::OK);
  std::vector<std::vector<float>> lists;
  ASSERT_EQ(model_->repositionOutputs(outputs, lists), StatusCode::OK);
  EXPECT_EQ(lists.at(0), expected);
  std::vector<float> intoPointer(kItem);
  std::vector<float*> pointers{intoPointer.data()};
  ASSERT_EQ(model_->repositionOutputs(outputs, pointers), StatusCode::OK);
  EXPECT_EQ(intoPointer, expected);

  std::vector<std::vector<float>> floats;
  ASSERT_EQ(model_->inferBufferToFloat(inputs, floats), StatusCode::OK);
  EXPECT_EQ(floats.at(0), expected);
  std::vector<NDArray<float>> arrays;
  ASSERT_EQ(model_->inferBufferToFloat(inputs, arrays), StatusCode::OK);
  ASSERT_EQ(arrays.size(), 1u);
  EXPECT_EQ(arrays[0].shape(), (std::vector<int64_t>{2, 4, 64}));
  EXPECT_EQ(std::vector<float>(arrays[0].data(), arrays[0].data() + kItem), expected);

  EXPECT_EQ(model_->releaseBuffer(inputs), StatusCode::OK);
  EXPECT_EQ(model_->releaseBuffer(outputs), StatusCode::OK);
}

// With no input buffers the single-request inferBuffer runs the program on
// what the last request left on the card and fills the caller's outputs;
// the batched one refuses instead. inferSpeedrun runs any variant there is.
TEST_F(ModelBufferMethods, NoInputsMakeASpeedRunOfTheSingleRequestOnly) {
  const std::vector<float> expected = inferred(someValues(3));
  std::vector<Buffer> outputs = model_->acquireOutputBuffer();
  ASSERT_EQ(model_->inferBuffer(std::vector<Buffer>{}, outputs), StatusCode::OK);
  std::vector<std::vector<float>> values;
  ASSERT_EQ(model_->repositionOutputs(outputs, values), StatusCode::OK);
  EXPECT_EQ(values.at(0), expected);

  std::vector<std::vector<Buffer>> batched{{outputs[0]}};
  EXPECT_EQ(model_->inferBuffer(std::vector<std::vector<Buffer>>{}, batched), StatusCode::Model_ShapeMismatched);

  EXPECT_EQ(model_->inferSpeedrun(0), StatusCode::OK);
  EXPECT_EQ(model_->inferSpeedrun(1), StatusCode::Model_InvalidVariantIdx);
  EXPECT_EQ(model_->releaseBuffer(outputs), StatusCode::OK);
  EXPECT_EQ(model_->dispose(), StatusCode::OK);
  EXPECT_EQ(model_->inferSpeedrun(0), StatusCode::Model_NotLaunched);
}

TEST(ModelBufferMethodsWithoutAModel, EveryCallRefuses) {
  Model empty;
  EXPECT_TRUE(empty.acquireInputBuffer().empty());
  EXPECT_TRUE(empty.acquireOutputBuffers(2).empty());
  std::vector<Buffer> buffers;
  std::vector<std::vector<Buffer>> lists;
  std::vector<std::vector<float>> values;
  EXPECT_EQ(empty.releaseBuffer(buffers), StatusCode::Model_NotLaunched);
  EXPECT_EQ(empty.repositionInputs(std::vector<float*>{}, lists), StatusCode::Model_NotLaunched);
  EXPECT_EQ(empty.repositionOutputs(lists, values), StatusCode::Model_NotLaunched);
  EXPECT_EQ(empty.inferBuffer(lists, lists), StatusCode::Model_NotLaunched);
  EXPECT_EQ(empty.inferBufferToFloat(buffers, values), StatusCode::Model_NotLaunched);
  EXPECT_EQ(empty.inferSpeedrun(), StatusCode::Model_NotLaunched);
}

}  // namespace
}  // namespace apitest
