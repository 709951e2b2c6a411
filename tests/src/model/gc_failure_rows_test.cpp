// The ways a request on the executor road ends before the executor runs,
// each from a model file or a request that shows it: what the request's
// tensors cannot be, what the bundle's program or the executor's interface
// cannot carry, what the card refuses. Each gives back everything the run
// took, and the next request of the model runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "gc_fixture.h"

namespace gctest {
namespace {

using emu::DriverCall;
using spdlog::level::err;

struct RowCase {
  const char* name;
  // The model.
  std::function<void(GcModelSpec&)> edit;
  // The request's one input, handed to the road itself (the inference calls
  // refuse a shape that fits no variant, and make tensors of float, int8 and
  // uint8 arrays only). None: an ordinary float request through
  // Model::infer.
  std::optional<std::vector<int64_t>> directShape{};
  kestrel::ScalarType directType = kestrel::kF32;
  // The card refuses the run's first call of this kind.
  std::optional<DriverCall> refused{};
  std::optional<StatusCode> status{};  // none: the card's own code
  const char* message = nullptr;
  // Mends the model afterwards, so that the next request shows the run gave
  // its slot back.
  std::function<void(ModelImpl&)> mend{};
  // The request's batch parameters.
  std::vector<BatchParam> params{};
};

std::vector<RowCase> rowCases() {
  const auto unchanged = [](GcModelSpec&) {};
  return {
      {"layout neither HWC nor CHW", unchanged, std::vector<int64_t>{1, 3, 5, 7}, kestrel::kF32, std::nullopt,
       StatusCode::Model_ShapeMismatched, "Shape of \"in0\" is neither HWC nor CHW."},
      {"element type without a data type", unchanged, std::vector<int64_t>{1, kShape[0], kShape[1], kShape[2]},
       kestrel::kI32, std::nullopt, StatusCode::Model_DtypeMismatched, "Invalid input[0] data type - Requested: "},
      {"element type the bundle refuses",
       [](GcModelSpec& spec) { spec.inputTypes = {kpx::DataType::Float32}; },
       std::vector<int64_t>{1, kShape[0], kShape[1], kShape[2]}, kestrel::kU8, std::nullopt,
       StatusCode::Model_DtypeMismatched, "Invalid input[0] data type - Requested: "},
      {"sizing refuses the batch parameters", unchanged, std::nullopt, kestrel::kF32, std::nullopt,
       StatusCode::Model_InvalidBatchParam, "BatchParam[0] has a negative field", {}, {BatchParam{-1, 0, 0}}},
      {"no host buffer for the inputs", unchanged, std::nullopt, kestrel::kF32, DriverCall::AllocateHostMemory,
       std::nullopt, nullptr},
      // A program longer than the executor can load into a core: the
      // builder's lowering refuses it, and the inference call reports it.
      {"program too long for the executor", [](GcModelSpec& spec) { spec.trailingFiller = 8200; }, std::nullopt,
       kestrel::kF32, std::nullopt, StatusCode::InternalError, "Inference failed: run payload too large",
       [](ModelImpl& model) {
         for (BundleProgram& program : Peer::watchdogView(model).programs)
           for (BinaryChunk& chunk : program.chunks)
             if (chunk.size > 8200 * 8) chunk.size -= 8200 * 8;
       }},
      // An interface that lacks the op a Global4 layer needs: the builder's
      // encoding refuses the request.
      {"interface without the op of the mode",
       [](GcModelSpec& spec) {
         spec.mode = kpx::CoreMode::Global4;
         spec.cores = kTarsaCluster0;
         spec.abi = abiWith([](nlohmann::json& d) {
           nlohmann::json& ops = d["ops"];
           for (auto it = ops.begin(); it != ops.end(); ++it) {
             if ((*it)["name"] == "RUN_GLOBAL") {
               ops.erase(it);
               break;
             }
           }
         });
       },
       std::nullopt, kestrel::kF32, std::nullopt, StatusCode::InternalError,
       "Inference failed: op not in ABI: RUN_GLOBAL",
       [](ModelImpl& model) {
         const nlohmann::json document = nlohmann::json::from_msgpack(emu::gc::executorAbiMessagePack());
         Peer::gcState(model)->abi = gc_scenario::parseAbi(document.dump());
       }},
  };
}

TEST(GcRunRows, EachFailureEndsTheRunAndGivesAllBack) {
  for (const RowCase& c : rowCases()) {
    SCOPED_TRACE(c.name);
    GcModelSpec spec;
    c.edit(spec);
    LaunchedGcModel launched(spec);
    ModelImpl& model = launched.model();
    ASSERT_TRUE(model.runsByGC());
    const Held before = Held::of(launched);
    const uint64_t claims = launched.driver().callCount(DriverCall::LockCore);
    if (c.refused) launched.driver().failCall(*c.refused, 1);

    LogCapture log;
    StatusCode status = StatusCode::OK;
    std::vector<NDArray<float>> outputs;
    if (c.directShape) {
      SharedLockGuard use(Peer::placement(model).useMutex());
      kestrel::Tensor input(*c.directShape, c.directType);
      EXPECT_TRUE(model.runModelByGC({input}, 0, {}, 0, status).empty());
    } else {
      status = model.infer<float, float>(LaunchedGcModel::request(), outputs, MemoryFormat::HWC, 0, c.params);
    }
    EXPECT_NE(status, StatusCode::OK);
    if (c.status) {
      EXPECT_EQ(status, *c.status) << statusCodeToString(status);
    }
    if (c.message) {
      const std::vector<std::string> errors = log.messages(err);
      EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                              [&](const std::string& m) { return m.find(c.message) != std::string::npos; }))
          << testing::PrintToString(errors);
    }
    // Nothing reached the executor, and all the run took is back.
    EXPECT_EQ(launched.driver().callCount(DriverCall::LockCore), claims);
    EXPECT_EQ(Held::of(launched), before);
    if (c.mend) c.mend(model);
    EXPECT_EQ(launched.infer(LaunchedGcModel::request(), outputs), StatusCode::OK);
  }
}

}  // namespace
}  // namespace gctest
