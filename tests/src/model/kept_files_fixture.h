#pragma once

// Model files a compiler following the format writes and the bounds on card
// memory and work must keep: each is written by the project's kpx writer,
// created, launched on an emulated card with one activation slot, and run
// by a program on the card that does what the compiled program would (read
// its length from its RMEM word, read its inputs, write its outputs at the
// addresses where the launch placed them), so that a buffer moved to the
// wrong place, or cut short, shows as a wrong value.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu/card_model.h"
#include "emulated_card.h"
#include "infer_fixture.h"
#include "model_on_card.h"

namespace keptfiles {

using namespace infertest;

// The RMEM word that carries a request's length, as compiled programs read
// it.
inline constexpr uint32_t kLengthWord = 5;

// Reads RMEM word `id` of the context's core.
inline bool readRmemWord(emu::ProgramContext& context, uint32_t id, uint32_t& value) {
  const auto rmem = context.section("RMEM");
  return rmem && context.read(rmem->address + 4 * uint64_t{id}, &value, sizeof value);
}

// A program of the card: what it does on a core, with the bundle as the
// launch placed it.
using CardProgram = std::function<bool(emu::ProgramContext&, const kpx::Bundle&)>;

// The length word's sequence length: a Default one of at most maxSeqLen
// steps along `axis` of input 0 and output 0 (every input and output
// listed), with the RMEM word set to each request's length.
inline void governLength(kpx::Bundle& bundle, kpx::Axis axis, uint32_t maxSeqLen, std::vector<uint32_t> inputs = {0},
                         std::vector<uint32_t> outputs = {0}) {
  kpx::SequenceLength s;
  s.type = kpx::SequenceLengthType::Default;
  s.maxSeqLen = maxSeqLen;
  s.rmemsSeqLen = {0};
  // Inputs and outputs alike: the listed ones get the length's axis, and
  // their own index of it.
  const auto govern = [axis](auto list, const std::vector<uint32_t>& listed, auto& axes) {
    for (const uint32_t k : listed) {
      axes[k] = {zktest::makeAxis(kpx::SequenceLengthAxisType::SequenceLength, axis)};
      list[k].seqLenIndex = {-1, -1, -1};
      list[k].seqLenIndex[static_cast<size_t>(axis)] = 0;
    }
    return list;
  };
  bundle.setInputs(govern(bundle.getInputs(), inputs, s.inputAxes));
  bundle.setOutputs(govern(bundle.getOutputs(), outputs, s.outputAxes));
  bundle.setSequenceLengths({s});
  bundle.setRmemIds({{kpx::RmemType::SequenceLength, kLengthWord, 1.0f, 0.0f}});
}

// The bundle made relocatable with blocks of its own: (start, size, kind)
// each, the program's block added.
inline void relocateInBlocks(kpx::Bundle& bundle, std::vector<kpx::RelocationBlock> blocks) {
  blocks.push_back({zktest::kSectionBase, zktest::kSectionSize, 0});
  bundle.setRelocationInfo({zktest::makeRelocation(blocks, kpx::CoreMode::Single, 0)});
}

// One model on a card of its own: written (in the format version given),
// created (its warnings kept), launched with one activation slot on core 0
// of cluster 0, every core of the card running the program.
class KeptModel {
 public:
  KeptModel(const zktest::Hardware& hardware, const kpx::Bundle& bundle, CardProgram program,
            const std::vector<nlohmann::json>& documents = {}, uint32_t formatVersion = kpx::kVersion7_1)
      : acc_(hardware.name), program_(std::move(program)) {
    const std::string path = files_.write(modelFor(hardware, {bundle}, documents), formatVersion);
    ModelConfig config = singleConfig({c00});
    config.setActivationSlots(1);
    {
      zktest::LogCapture log;
      model_.adopt(ModelImpl::create(path, config, created_));
      warnings_ = log.messages(spdlog::level::warn);
      errors_ = log.messages(spdlog::level::err);
    }
    if (!model_.created()) return;
    launched_ = model_.tryLaunch(acc_);
    for (const CoreId& core : zktest::coresOf(hardware))
      acc_.card().attachProgram(core, [this](emu::ProgramContext& context) {
        return program_(context, Peer::placedBundles(*model_).at(0));
      });
  }

  StatusCode created() const { return created_; }
  StatusCode launched() const { return launched_; }
  // Created and launched; the reasons otherwise.
  ::testing::AssertionResult ready() const {
    if (created_ == StatusCode::OK && launched_ == StatusCode::OK) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "created " << statusCodeToString(created_) << ", launched "
                                         << statusCodeToString(launched_) << ": "
                                         << ::testing::PrintToString(errors_);
  }
  // The warnings that speak of a largest request.
  std::vector<std::string> roomWarnings() const {
    std::vector<std::string> lines;
    for (const std::string& line : warnings_)
      if (line.find("largest request") != std::string::npos) lines.push_back(line);
    return lines;
  }
  // The errors logged while the model was created.
  const std::vector<std::string>& errors() const { return errors_; }
  ModelImpl& model() { return *model_; }
  zktest::EmulatedAccelerator& acc() { return acc_; }

 private:
  zktest::ModelFiles files_;
  zktest::EmulatedAccelerator acc_;
  CardProgram program_;
  StatusCode created_ = StatusCode::InternalError;
  StatusCode launched_ = StatusCode::InternalError;
  std::vector<std::string> warnings_;
  std::vector<std::string> errors_;
  ModelOnCard model_;
};

// The result of one request of arrays.
template <typename T>
struct Reply {
  StatusCode status = StatusCode::InternalError;
  std::vector<std::vector<int64_t>> shapes;
  std::vector<std::vector<T>> values;
};

// One request of one item per input, in HWC, the values of each input
// given.
template <typename In, typename Out>
Reply<Out> request(ModelImpl& model, const std::vector<std::vector<int64_t>>& shapes,
                    std::vector<std::vector<In>> values, const std::vector<BatchParam>& params = {}) {
  std::vector<NDArray<In>> inputs;
  for (size_t i = 0; i < shapes.size(); ++i) {
    std::vector<int64_t> shape = shapes[i];
    shape.insert(shape.begin(), 1);
    inputs.emplace_back(values[i].data(), shape);
  }
  std::vector<NDArray<Out>> outputs;
  Reply<Out> result;
  result.status = model.infer<In, Out>(inputs, outputs, MemoryFormat::HWC, 0, params);
  for (const NDArray<Out>& output : outputs) {
    result.shapes.push_back(output.shape());
    result.values.emplace_back(output.data(), output.data() + output.size());
  }
  return result;
}

}  // namespace keptfiles
