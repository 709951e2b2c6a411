// The exported model handle over models the kpx writer made: creation,
// moves, and what a created model says about itself before any launch.

#include <gtest/gtest.h>

#include <utility>

#include "exported_model_fixture.h"
#include "kpx_model_builder.h"
#include "model/description/model_strings.h"
#include "model/model_impl.h"
#include "model_test_support.h"
#include "quenlark/model.h"

namespace {

using namespace quenlark;
using namespace modeltest;

class ModelHandle : public ::testing::Test {
 protected:
  // Two NPU layers in a row on bellmir-ra's Core0: the first bundle takes
  // the model's input at scale 0.25, the second gives its output at scale
  // 0.125 (and is shaped apart), so variant 0's inputs and outputs come
  // from different bundles.
  static kpx::Model chainModel() {
    kpx::Bundle first = placedBundle(designate(kpx::CoreMode::Single, {c00}), {{{4, 4, 16}}, {{4, 4, 16}}});
    kpx::Bundle second = placedBundle(designate(kpx::CoreMode::Single, {c00}), {{{4, 4, 16}}, {{2, 2, 8}}});
    std::vector<kpx::Input> inputs = first.getInputs();
    inputs[0].scales = {0.25f};
    first.setInputs(inputs);
    std::vector<kpx::Output> outputs = second.getOutputs();
    outputs[0].scales = {0.125f};
    second.setOutputs(outputs);
    return modelFor(kBellmirRA, {first, second}, {zktest::npuChain(2).document()});
  }

  std::unique_ptr<Model> create(const kpx::Model& file, const ModelConfig& config) {
    path_ = files_.write(file);
    return Model::create(path_, config, status_);
  }

  zktest::ScopedEnv noGlobalCore_{"ZKRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", std::nullopt};
  zktest::ModelFiles files_;
  std::string path_;
  StatusCode status_ = StatusCode::InternalError;
};

// A created model answers from what creation recorded, without a launch.
TEST_F(ModelHandle, GettersOfACreatedModel) {
  const auto model = create(chainModel(), singleConfig({c00}));
  ASSERT_NE(model, nullptr) << statusCodeToString(status_);
  EXPECT_EQ(status_, StatusCode::OK);

  EXPECT_EQ(model->getNumModelVariants(), 1);
  EXPECT_EQ(model->getModelPath(), path_);
  EXPECT_EQ(model->getIdentifier(), model->getImpl()->description().modelId);
  EXPECT_GT(model->getIdentifier(), 0);
  EXPECT_EQ(model->getDeviceNames(), (std::vector<std::string>{"bellmir-ra", "bellmir-ra-usb"}));
  EXPECT_EQ(model->getCoreMode(), CoreMode::Single);
  EXPECT_EQ(model->getTargetCores(), std::vector<CoreId>{c00});
  EXPECT_TRUE(model->isTarget(c00));
  EXPECT_FALSE(model->isTarget(c01));
  EXPECT_EQ(model->getModelInputDataType(), DataType::Float32);
  EXPECT_EQ(model->getModelOutputDataType(), DataType::Float32);

  // Shapes and buffer infos are the model's own lists.
  EXPECT_EQ(&model->getModelInputShape(), &model->getImpl()->description().modelDescs()[0].getInputShapes());
  EXPECT_EQ(model->getModelInputShape(), (std::vector<std::vector<int64_t>>{{4, 4, 16}}));
  EXPECT_EQ(&model->getModelOutputShape(), &model->getImpl()->description().modelDescs()[0].getOutputShapes());
  ASSERT_EQ(model->getInputBufferInfo().size(), 1u);
  EXPECT_EQ(&model->getInputBufferInfo(), &model->getImpl()->description().inputBufferInfos()[0]);
  EXPECT_EQ(model->getInputBufferInfo()[0].original_channel, 16u);
  ASSERT_EQ(model->getOutputBufferInfo().size(), 1u);
  EXPECT_EQ(model->getOutputBufferInfo()[0].original_height, 2u);
  EXPECT_EQ(model->getOutputBufferInfo()[0].original_channel, 8u);

  // The input scale of the first bundle (held as the factor from user to
  // NPU value), the output scale of the last.
  const std::vector<Scale> in = model->getInputScale();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_TRUE(in[0].is_uniform);
  EXPECT_FLOAT_EQ(in[0].scale, 4.0f);
  const std::vector<Scale> out = model->getOutputScale();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].is_uniform);
  EXPECT_FLOAT_EQ(out[0].scale, 0.125f);

  EXPECT_TRUE(model->getCacheInfos().empty());
}

// One record per KV cache, in order, with the entry's fields and without
// its placements.
TEST_F(ModelHandle, CacheInfos) {
  const auto withCache = [](const std::string& name, uint64_t size, kpx::CacheType type) {
    kpx::Bundle bundle = placedBundle(designate(kpx::CoreMode::Single, {c00}));
    const kpx::CoreConfig core = bundle.getCores().front();
    kpx::CacheDesignation cache;
    cache.name = name;
    cache.size = size;
    cache.type = type;
    cache.batches = {{0, {zktest::makeTarget(core, 0x300000)}},
                     {1, {zktest::makeTarget(core, 0x300000 + size)}},
                     {2, {zktest::makeTarget(core, 0x300000 + 2 * size)}}};
    bundle.setCacheDesignations({cache});
    return bundle;
  };
  const auto model = create(modelFor(kBellmirRA,
                                     {withCache("key", 0x100, kpx::CacheType::Batch),
                                      withCache("value", 0x80, kpx::CacheType::Default)},
                                     {zktest::npuChain(2).document()}),
                            singleConfig({c00}));
  ASSERT_NE(model, nullptr) << statusCodeToString(status_);
  const std::vector<CacheInfo> infos = model->getCacheInfos();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].name, "key");
  EXPECT_EQ(infos[0].layer_hash, layerHashOf("key"));
  EXPECT_EQ(infos[0].cache_type, CacheType::Batch);
  EXPECT_EQ(infos[0].size, 0x100u);
  EXPECT_EQ(infos[0].num_batches, 3u);
  EXPECT_EQ(infos[1].name, "value");
  EXPECT_EQ(infos[1].layer_hash, layerHashOf("value"));
  EXPECT_EQ(infos[1].cache_type, CacheType::Default);
  EXPECT_EQ(infos[1].size, 0x80u);
}

// A file that cannot be read gives no handle and the reader's code; the
// form without a configuration uses the default one.
TEST_F(ModelHandle, CreateFailsAndDefaultsTheConfiguration) {
  status_ = StatusCode::OK;
  EXPECT_EQ(Model::create(files_.missing(), status_), nullptr);
  EXPECT_EQ(status_, StatusCode::Model_FailedToLoadKPX);

  // A relocatable model on tarsa-rb: the default configuration (Auto) runs
  // it on every local core, which a configuration of one core would not.
  kpx::Bundle bundle = placedBundle(designate(kpx::CoreMode::Single, {c00}));
  zktest::addRelocation(bundle, kpx::CoreMode::Single, 1);
  const std::string path = files_.write(modelFor(kTarsaRB, {bundle}));
  StatusCode withDefault = StatusCode::InternalError;
  StatusCode withGiven = StatusCode::InternalError;
  const auto implicit = Model::create(path, withDefault);
  const auto explicitDefault = Model::create(path, ModelConfig(), withGiven);
  ASSERT_NE(implicit, nullptr);
  ASSERT_NE(explicitDefault, nullptr);
  EXPECT_EQ(withDefault, StatusCode::OK);
  EXPECT_EQ(withGiven, StatusCode::OK);
  EXPECT_EQ(implicit->getTargetCores(), kTarsaLocalCores);
  EXPECT_EQ(implicit->getTargetCores(), explicitDefault->getTargetCores());
  EXPECT_EQ(implicit->getImpl()->description().resolvedConfigs(),
            explicitDefault->getImpl()->description().resolvedConfigs());
  EXPECT_NE(implicit->getIdentifier(), explicitDefault->getIdentifier());
}

// Moves hand the model over and leave the source empty; assigning a model
// onto a handle that held another destroys that one; a model moved onto
// its own handle stays.
TEST_F(ModelHandle, Moves) {
  const std::string path = files_.write(chainModel());
  StatusCode status = StatusCode::InternalError;
  auto first = Model::create(path, singleConfig({c00}), status);
  auto second = Model::create(path, singleConfig({c00}), status);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const int32_t firstId = first->getIdentifier();
  const int32_t secondId = second->getIdentifier();

  Model a(std::move(*first));
  EXPECT_EQ(first->getImpl(), nullptr);
  EXPECT_EQ(a.getIdentifier(), firstId);

  Model b(std::move(*second));
  a = std::move(b);
  EXPECT_EQ(b.getImpl(), nullptr);
  EXPECT_EQ(a.getIdentifier(), secondId);

  Model& self = a;
  a = std::move(self);
  EXPECT_EQ(a.getIdentifier(), secondId);
  EXPECT_EQ(a.getModelPath(), path);
}

// A handle without a model answers with empty results, and with
// Model_NotLaunched (logged) wherever a status is reported.
TEST_F(ModelHandle, EmptyHandle) {
  Model empty;
  EXPECT_EQ(empty.getNumModelVariants(), 0);
  EXPECT_TRUE(empty.getModelInputShape().empty());
  EXPECT_TRUE(empty.getModelOutputShape().empty());
  EXPECT_TRUE(empty.getInputScale().empty());
  EXPECT_TRUE(empty.getOutputScale().empty());
  EXPECT_EQ(empty.getModelInputDataType(), DataType::Error);
  EXPECT_EQ(empty.getModelOutputDataType(), DataType::Error);
  EXPECT_EQ(empty.getModelPath(), "");
  EXPECT_TRUE(empty.getDeviceNames().empty());
  EXPECT_TRUE(empty.getInputBufferInfo().empty());
  EXPECT_TRUE(empty.getOutputBufferInfo().empty());
  EXPECT_EQ(empty.getIdentifier(), 0);
  EXPECT_TRUE(empty.getCacheInfos().empty());
  EXPECT_FALSE(empty.isTarget(c00));
  EXPECT_TRUE(empty.getTargetCores().empty());
  EXPECT_EQ(empty.getCoreMode(), CoreMode::Error);

  zktest::LogCapture log;
  EXPECT_EQ(empty.dispose(), StatusCode::Model_NotLaunched);
  Accelerator noCard;
  EXPECT_EQ(empty.launch(noCard), StatusCode::Model_NotLaunched);
  std::vector<NDArray<float>> outputs;
  EXPECT_EQ(empty.infer(std::vector<NDArray<float>>{}, outputs), StatusCode::Model_NotLaunched);
  StatusCode status = StatusCode::OK;
  EXPECT_TRUE(empty.inferCHW(std::vector<uint8_t*>{}, status).empty());
  EXPECT_EQ(status, StatusCode::Model_NotLaunched);
  EXPECT_EQ(log.count(spdlog::level::err), 4u);
}

class LaunchedModelHandle : public apitest::EmulatedTarsa {};

// A launched model leaves its card with its handle, destroyed without a
// dispose or replaced by a move: another model of the same fixed addresses
// launches only once the first is gone.
TEST_F(LaunchedModelHandle, DestructionAndReplacementReleaseTheCard) {
  const kpx::Model file = apitest::fixedModelOnCore0({2, 4, 64}).file;
  auto first = create(file);
  auto second = create(file);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(first->launch(*acc_), StatusCode::OK);
  EXPECT_EQ(second->launch(*acc_), StatusCode::Acc_CoreAlreadyInUse);
  first.reset();
  ASSERT_EQ(second->launch(*acc_), StatusCode::OK);

  Model held(std::move(*second));
  auto third = create(file);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->launch(*acc_), StatusCode::Acc_CoreAlreadyInUse);
  Model replacement(std::move(*third));
  held = std::move(replacement);
  EXPECT_EQ(replacement.getImpl(), nullptr);
  EXPECT_EQ(held.launch(*acc_), StatusCode::OK);
  EXPECT_EQ(held.dispose(), StatusCode::OK);
  EXPECT_EQ(held.dispose(), StatusCode::OK);

  // An accelerator handle without a card.
  zktest::LogCapture log;
  Accelerator none;
  EXPECT_EQ(held.launch(none), StatusCode::Driver_NotInitialized);
  EXPECT_EQ(log.count(spdlog::level::err), 1u);
}

}  // namespace
