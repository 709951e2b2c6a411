// Models created from files the kpx writer made: what creation makes of
// them when it succeeds.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "kpx_model_builder.h"
#include "model/description/model_strings.h"
#include "model/model_impl.h"
#include "model_test_support.h"
#include "qcommon/tracer.h"

namespace {

using namespace quenlark;
using namespace modeltest;
using spdlog::level::info;
using spdlog::level::warn;

class ModelCreation : public ::testing::Test {
 protected:
  std::unique_ptr<ModelImpl> create(const kpx::Model& model, const ModelConfig& config,
                                    uint32_t version = kpx::kVersion7_1) {
    path_ = files_.write(model, version);
    return ModelImpl::create(path_, config, status_);
  }

  // One Single bundle on bellmir-ra's Core0.
  static kpx::Model singleModel(const std::vector<nlohmann::json>& documents = {}) {
    return modelFor(kBellmirRA, {placedBundle(designate(kpx::CoreMode::Single, {c00}))}, documents);
  }

  zktest::ScopedEnv noGlobalCore_{"ZKRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", std::nullopt};
  zktest::ScopedEnv noGraphDump_{"ZKRUNTIME_DEV_DUMP_GRAPH", std::nullopt};
  zktest::ModelFiles files_;
  std::string path_;
  StatusCode status_ = StatusCode::InternalError;
};

// A version-6 model of fixed addresses on the one core of bellmir-ra, its
// configuration covered by the file: every description is built, nothing
// is launched.
TEST_F(ModelCreation, FixedAddressSingleCore) {
  zktest::LogCapture log;
  const auto model = create(singleModel(), singleConfig({c00}), kpx::kVersion6);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(status_, StatusCode::OK);
  EXPECT_TRUE(log.contains(info, "Model constructed. (" + path_ + ") "));
  EXPECT_TRUE(log.messages(err).empty());

  EXPECT_EQ(model->description().modelPath, path_);
  EXPECT_EQ(model->description().kpxModel().getFormatVersion(), kpx::kVersion6);
  ASSERT_TRUE(model->description().platform());
  EXPECT_EQ(model->description().platform()->getHardwareName(), "bellmir-ra");
  EXPECT_FALSE(model->description().relocatable());
  EXPECT_TRUE(Peer::programRelocations(*model).empty());
  EXPECT_TRUE(Peer::initStartRelocations(*model).empty());
  const ResolvedBundleConfig expected{InternalCoreMode::Single, CoreAllocationPolicy::Manual, {c00}, {}, 1, 2};
  EXPECT_EQ(model->description().resolvedConfigs(), std::vector<ResolvedBundleConfig>{expected});
  EXPECT_EQ(model->description().targetCoreIds(), std::vector<CoreId>{c00});
  EXPECT_TRUE(Peer::bundleTargetCoreIds(*model).empty());
  EXPECT_EQ(model->description().getCoreModes(), std::vector<InternalCoreMode>{InternalCoreMode::Single});

  ASSERT_EQ(model->description().npuOpDescs().size(), 1u);
  ASSERT_EQ(model->description().modelDescs().size(), 1u);
  EXPECT_TRUE(model->description().modelDescs()[0].isNpuOnly());
  ASSERT_EQ(model->description().inputBufferInfos().size(), 1u);
  ASSERT_EQ(model->description().inputBufferInfos()[0].size(), 1u);
  EXPECT_EQ(model->description().inputBufferInfos()[0][0].original_channel, 16u);
  ASSERT_EQ(model->description().outputBufferInfos().size(), 1u);
  ASSERT_EQ(model->description().outputBufferInfos()[0].size(), 1u);
  EXPECT_EQ(model->description().outputBufferInfos()[0][0].original_channel, 8u);
  // The kit's inputs take float32 or int8 from users, int8 on the NPU.
  EXPECT_EQ(model->description().inputDataTypes(), std::vector<DataType>{DataType::Float32});
  EXPECT_EQ(model->description().outputDataTypes(), std::vector<DataType>{DataType::Float32});
  EXPECT_EQ(model->description().bundleInputsInNPU(), std::vector<bool>{false});
  EXPECT_EQ(model->description().bundleOutputsInNPU(), std::vector<bool>{false});
  EXPECT_TRUE(model->description().cacheEntries().empty());
  EXPECT_FALSE(model->description().supportBatchLLM());
  EXPECT_FALSE(model->description().gcScenarioAvailable());

  EXPECT_FALSE(Peer::launched(*model));
  EXPECT_EQ(Peer::accelerator(*model), nullptr);
  EXPECT_EQ(Peer::memoryPool(*model).bufferCount(), 0u);
  EXPECT_EQ(Peer::taskQueue(*model), nullptr);
  EXPECT_EQ(Peer::dramBaseOffset(*model), 0);
  EXPECT_EQ(Peer::requestIdCounter(*model).load(), 0u);
}

// Multi on one cluster of tarsa-rb, from a version-6 file that designates
// all five of its cores: the model runs on them all.
TEST_F(ModelCreation, FixedAddressMultiCore) {
  const auto cores = zktest::coresOf(kTarsaRB, {Cluster::Cluster0});
  const auto model = create(modelFor(kTarsaRB, {placedBundle(designate(kpx::CoreMode::Multi, cores))}),
                            multiConfig({Cluster::Cluster0}), kpx::kVersion6);
  ASSERT_NE(model, nullptr) << statusCodeToString(status_);
  EXPECT_FALSE(model->description().relocatable());
  const ResolvedBundleConfig expected{InternalCoreMode::Multi, CoreAllocationPolicy::Manual, kTarsaCluster0,
                                      {Cluster::Cluster0}, 5, 2};
  EXPECT_EQ(model->description().resolvedConfigs(), std::vector<ResolvedBundleConfig>{expected});
  EXPECT_EQ(model->description().targetCoreIds(), kTarsaCluster0);
}

// A version-7 model with the relocation records of its core mode runs
// wherever it is placed: Auto gives it every local core of the hardware,
// and an empty-I/O configuration (no activation slot) is accepted.
TEST_F(ModelCreation, RelocatableModel) {
  kpx::Bundle bundle = placedBundle(designate(kpx::CoreMode::Single, {c00}));
  zktest::addRelocation(bundle, kpx::CoreMode::Single, 1);
  const kpx::Model file = modelFor(kTarsaRB, {bundle});

  const auto automatic = create(file, ModelConfig{});
  ASSERT_NE(automatic, nullptr) << statusCodeToString(status_);
  EXPECT_TRUE(automatic->description().relocatable());
  const ResolvedBundleConfig expected{InternalCoreMode::Single, CoreAllocationPolicy::Manual, kTarsaLocalCores, {},
                                      8, 16};
  EXPECT_EQ(automatic->description().resolvedConfigs(), std::vector<ResolvedBundleConfig>{expected});
  EXPECT_EQ(automatic->description().targetCoreIds(), kTarsaLocalCores);
  ASSERT_EQ(automatic->description().kpxModel().getBundles().size(), 1u);
  // Expanded: one relocation record per copy, one copy per target core.
  EXPECT_EQ(automatic->description().kpxModel().getBundles()[0].getRelocationInfo().size(), kTarsaLocalCores.size());
  // One table of patch records per bundle, filled when it is relocated.
  EXPECT_EQ(Peer::programRelocations(*automatic), std::vector<ProgramRelocations>(1));
  EXPECT_EQ(Peer::initStartRelocations(*automatic), std::vector<ProgramRelocations>(1));
  EXPECT_TRUE(Peer::activationRelocations(*automatic).empty());

  const auto emptyIo = create(file, withSlots(singleConfig({c12}), 0));
  ASSERT_NE(emptyIo, nullptr) << statusCodeToString(status_);
  EXPECT_EQ(emptyIo->description().resolvedConfigs().at(0).activationSlots, 0);
  EXPECT_EQ(emptyIo->description().targetCoreIds(), std::vector<CoreId>{c12});
}

// Auto on a bundle compiled for Multi on both clusters (designated Cluster1
// first): Multi on the clusters in designation order with two slots per
// cluster, unless the caller chose the slot count.
TEST_F(ModelCreation, AutoCoreModeFromTheDesignations) {
  std::vector<CoreId> cores = kTarsaCluster1;
  cores.insert(cores.end(), kTarsaCluster0.begin(), kTarsaCluster0.end());
  const kpx::Model file = modelFor(kTarsaRB, {placedBundle(designate(kpx::CoreMode::Multi, cores))});

  const auto model = create(file, ModelConfig{});
  ASSERT_NE(model, nullptr) << statusCodeToString(status_);
  const ResolvedBundleConfig expected{InternalCoreMode::Multi, CoreAllocationPolicy::Manual, kTarsaCores,
                                      {Cluster::Cluster1, Cluster::Cluster0}, 10, 4};
  EXPECT_EQ(model->description().resolvedConfigs(), std::vector<ResolvedBundleConfig>{expected});

  const auto chosen = create(file, withSlots(ModelConfig{}, 3));
  ASSERT_NE(chosen, nullptr) << statusCodeToString(status_);
  EXPECT_EQ(chosen->description().resolvedConfigs().at(0).activationSlots, 3);
}

// The forced bundle is the model's only bundle, described by the default
// graph although the file carries one of its own.
TEST_F(ModelCreation, ForcedBundleKeepsThatBundleAlone) {
  const kpx::Bundle first = placedBundle(designate(kpx::CoreMode::Single, {c00}));
  const kpx::Bundle second = placedBundle(designate(kpx::CoreMode::Single, {c00}), {{{8, 8, 4}}, {{1, 1, 2}}});
  const kpx::Model file = modelFor(kBellmirRA, {first, second}, {zktest::npuChain(2).document()});

  ModelConfig config = singleConfig({c00});
  ASSERT_TRUE(config.forceSingleNPUBundle(1));
  const auto model = create(file, config);
  ASSERT_NE(model, nullptr) << statusCodeToString(status_);
  ASSERT_EQ(model->description().kpxModel().getBundles().size(), 1u);
  EXPECT_TRUE(model->description().kpxModel().getMetadata().empty());
  EXPECT_EQ(model->description().kpxModel().getBundles()[0].getInputs().at(0).originalShape, (kpx::Shape3{8, 8, 4}));
  ASSERT_EQ(model->description().modelDescs().size(), 1u);
  EXPECT_TRUE(model->description().modelDescs()[0].isNpuOnly());
  EXPECT_EQ(model->description().modelDescs()[0].getModelInputList(), std::vector<std::string>{"input_0"});
}

// Two layer graphs make two variants, each with the buffers of the bundles
// its first and last NPU layers run on; handles are given for those two
// indices alone.
TEST_F(ModelCreation, TwoVariants) {
  const kpx::Bundle small = placedBundle(designate(kpx::CoreMode::Single, {c00}), {{{4, 4, 16}}, {{2, 2, 8}}});
  const kpx::Bundle large = placedBundle(designate(kpx::CoreMode::Single, {c00}), {{{8, 8, 16}}, {{4, 4, 8}}});
  LayerGraph onSmall;
  onSmall.input("image").output("scores").npu("net", {"image"}, {"scores"}, 0);
  LayerGraph onLarge;
  onLarge.input("image").output("scores").npu("net", {"image"}, {"scores"}, 1);
  onLarge.info("supportBatchLLM", true);
  const auto model = create(modelFor(kBellmirRA, {small, large}, {onSmall.document(), onLarge.document()}),
                            singleConfig({c00}));
  ASSERT_NE(model, nullptr) << statusCodeToString(status_);
  ASSERT_EQ(model->description().modelDescs().size(), 2u);
  EXPECT_EQ(model->description().inputBufferInfos().at(0).at(0).original_height, 4u);
  EXPECT_EQ(model->description().inputBufferInfos().at(1).at(0).original_height, 8u);
  EXPECT_EQ(model->description().outputBufferInfos().at(1).at(0).original_height, 4u);
  // One variant declaring batched LLM requests marks the whole model.
  EXPECT_TRUE(model->description().supportBatchLLM());
  EXPECT_TRUE(model->description().gcScenarioAvailable());

  StatusCode status = StatusCode::InternalError;
  const auto second = model->getModelVariantHandle(1, status);
  EXPECT_EQ(status, StatusCode::OK);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->getVariantIdx(), 1);
  EXPECT_EQ(&second->getInputBufferInfo(), &model->description().inputBufferInfos().at(1));
  for (const int32_t index : {2, -1}) {
    zktest::LogCapture log;
    status = StatusCode::OK;
    EXPECT_FALSE(model->getModelVariantHandle(index, status)) << index;
    EXPECT_EQ(status, StatusCode::Model_InvalidVariantIdx);
    EXPECT_TRUE(log.contains(err, "The specified model variant index (" + std::to_string(index) +
                                      ") is out of range. Please use a value between 0 and 1 (inclusive)."));
  }
}

// Every cache designation of every bundle is one entry, in bundle order,
// also when two share a name (and with it a layer hash).
TEST_F(ModelCreation, CacheEntriesKeepDuplicateNames) {
  const auto withCache = [](const std::string& name, uint64_t size) {
    kpx::Bundle bundle = placedBundle(designate(kpx::CoreMode::Single, {c00}));
    const kpx::CoreConfig core = bundle.getCores().front();
    kpx::CacheDesignation cache;
    cache.name = name;
    cache.size = size;
    cache.type = kpx::CacheType::Batch;
    cache.batches = {{0, {zktest::makeTarget(core, 0x300000)}}, {1, {zktest::makeTarget(core, 0x300000 + size)}}};
    bundle.setCacheDesignations({cache});
    return bundle;
  };
  const auto model = create(modelFor(kBellmirRA, {withCache("kv", 0x100), withCache("kv", 0x200)},
                                     {zktest::npuChain(2).document()}),
                            singleConfig({c00}));
  ASSERT_NE(model, nullptr) << statusCodeToString(status_);
  ASSERT_EQ(model->description().cacheEntries().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const CacheEntry& entry = model->description().cacheEntries()[i];
    EXPECT_EQ(entry.name, "kv");
    EXPECT_EQ(entry.layer_hash, layerHashOf("kv"));
    EXPECT_EQ(entry.cache_type, CacheType::Batch);
    EXPECT_EQ(entry.size, static_cast<int64_t>(0x100 * (i + 1)));
    EXPECT_EQ(entry.num_batches, 2);
    ASSERT_EQ(entry.batches.size(), 2u);
    EXPECT_EQ(entry.batches[1].targets.at(0).address, 0x300000 + 0x100 * (i + 1));
  }
}

// Inputs and outputs that stay in device memory mark their bundle; a
// variant with host layers exchanges float32 whatever its bundles take.
TEST_F(ModelCreation, DeviceResidentIoAndHostLayers) {
  kpx::Bundle first = placedBundle(designate(kpx::CoreMode::Single, {c00}));
  kpx::Bundle second = placedBundle(designate(kpx::CoreMode::Single, {c00}));
  std::vector<kpx::Output> outputs = first.getOutputs();
  outputs[0].ioType = kpx::IOType::InNPU;
  first.setOutputs(outputs);
  std::vector<kpx::Input> inputs = second.getInputs();
  inputs[0].ioType = kpx::IOType::InNPU;
  inputs[0].userDataTypes = {kpx::DataType::Int8};
  second.setInputs(inputs);
  LayerGraph graph;
  graph.input("image").output("post").npu("a", {"image"}, {"mid"}).npu("b", {"mid"}, {"late"}).host(
      "post", "Relu", {"late"});
  const auto model = create(modelFor(kBellmirRA, {first, second}, {graph.document()}), singleConfig({c00}));
  ASSERT_NE(model, nullptr) << statusCodeToString(status_);
  EXPECT_EQ(model->description().bundleInputsInNPU(), (std::vector<bool>{false, true}));
  EXPECT_EQ(model->description().bundleOutputsInNPU(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(model->description().modelDescs().at(0).isNpuOnly());
  EXPECT_EQ(model->description().inputDataTypes(), std::vector<DataType>{DataType::Float32});
  EXPECT_EQ(model->description().outputDataTypes(), std::vector<DataType>{DataType::Float32});
}

// An NPU-only variant's data types come from bundle 0: the first user type
// the NPU does not take as it is, else the NPU's own. (The file keeps the
// user types as a set, in ascending order.)
TEST_F(ModelCreation, UserDataTypesOfAnNpuOnlyModel) {
  kpx::Bundle bundle = placedBundle(designate(kpx::CoreMode::Single, {c00}));
  std::vector<kpx::Input> inputs = bundle.getInputs();
  inputs[0].userDataTypes = {kpx::DataType::Int8, kpx::DataType::Uint8};
  bundle.setInputs(inputs);
  std::vector<kpx::Output> outputs = bundle.getOutputs();
  outputs[0].userDataTypes = {kpx::DataType::Int8};
  bundle.setOutputs(outputs);
  const auto model = create(modelFor(kBellmirRA, {bundle}), singleConfig({c00}));
  ASSERT_NE(model, nullptr) << statusCodeToString(status_);
  EXPECT_EQ(model->description().inputDataTypes(), std::vector<DataType>{DataType::Uint8});
  EXPECT_EQ(model->description().outputDataTypes(), std::vector<DataType>{DataType::Int8});
}

// The asynchronous pipeline is accepted on a model of one core mode, of
// NPU-only variants or of variants with host layers (their layer graphs
// run on the pipeline's worker).
TEST_F(ModelCreation, AsynchronousPipelineOnAModelOfOneCoreMode) {
  ModelConfig config = singleConfig({c00});
  config.setAsyncPipelineEnabled(true);
  EXPECT_NE(create(singleModel(), config), nullptr) << statusCodeToString(status_);
  LayerGraph graph;
  graph.input("x").output("y").npu("net", {"x"}, {"mid"}).host("y", "Relu", {"mid"});
  EXPECT_NE(create(singleModel({graph.document()}), config), nullptr)
      << statusCodeToString(status_);
}

// The global-core scheduling switch only warns about a model without a
// scenario, and only when it is on.
TEST_F(ModelCreation, GlobalCoreSchedulingWarning) {
  const std::string warning =
      "GlobalCore scheduling is enabled, but this model has no GC executor scenario to run. Falling back to host "
      "scheduling.";
  for (const char* value : {"0", "", "1"}) {
    zktest::ScopedEnv scheduling("ZKRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", value);
    zktest::LogCapture log;
    EXPECT_NE(create(singleModel(), singleConfig({c00})), nullptr) << value;
    EXPECT_EQ(log.contains(warn, warning), std::string(value) == "1") << value;
  }
}

// Every construction takes a model number, a failed creation's too.
TEST_F(ModelCreation, FailedCreationsUseUpModelNumbers) {
  const auto first = create(singleModel(), singleConfig({c00}));
  ASSERT_NE(first, nullptr);
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(ModelImpl::create(files_.missing(), ModelConfig{}, status), nullptr);
  EXPECT_EQ(status, StatusCode::Model_FailedToLoadKPX);
  const auto second = create(singleModel(), singleConfig({c00}));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->description().modelId, first->description().modelId + 2);
}

// Creation is one trace scope around the reading of the file; a file that
// cannot be read leaves its reading begun.
TEST_F(ModelCreation, TraceEvents) {
  const std::string trace = files_.directory() + "/trace.json";
  const std::string model = files_.write(singleModel());
  ASSERT_TRUE(qcommon::globalEventTracer.start(trace));
  StatusCode status = StatusCode::InternalError;
  EXPECT_NE(ModelImpl::create(model, singleConfig({c00}), status), nullptr);
  EXPECT_EQ(ModelImpl::create(files_.missing(), singleConfig({c00}), status), nullptr);
  qcommon::globalEventTracer.stop();

  std::ifstream in(trace);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto count = [&text](const std::string& name, char phase) {
    const std::string event = "{\"name\":\"" + name + "\",\"cat\":\"\",\"ph\":\"" + phase + "\"";
    size_t found = 0;
    for (size_t at = text.find(event); at != std::string::npos; at = text.find(event, at + 1)) ++found;
    return found;
  };
  EXPECT_EQ(count("create model", 'B'), 2u) << text;
  EXPECT_EQ(count("create model", 'E'), 2u);
  EXPECT_EQ(count("load kpx", 'B'), 2u);
  EXPECT_EQ(count("load kpx", 'E'), 1u);
}

}  // namespace
