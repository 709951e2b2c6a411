#include "model_run_seeds.h"

#include "infer_fixture.h"
#include "layer_graph.h"

namespace model_run {

namespace {

// A sequence length of up to 8 steps along the height of the input and of
// the output: the bundle takes requests of 1 to 8 times its rows.
void governHeights(kpx::Bundle& bundle) {
  kpx::SequenceLength rows;
  rows.type = kpx::SequenceLengthType::Default;
  rows.maxSeqLen = 8;
  rows.inputAxes[0] = {{kpx::SequenceLengthAxisType::SequenceLength, kpx::Axis::Height, 1.0f, 0.0f}};
  rows.outputAxes[0] = {{kpx::SequenceLengthAxisType::SequenceLength, kpx::Axis::Height, 1.0f, 0.0f}};
  std::vector<kpx::Input> inputs = bundle.getInputs();
  inputs[0].seqLenIndex = {0, -1, -1};
  bundle.setInputs(inputs);
  std::vector<kpx::Output> outputs = bundle.getOutputs();
  outputs[0].seqLenIndex = {0, -1, -1};
  bundle.setOutputs(outputs);
  bundle.setSequenceLengths({rows});
}

// Rows of a fixed length: the input and output of one pixel of 64 values
// in rows of 2048, which a sequence length of as many steps fills along
// the width. A request of one token moves the whole row.
void fixRows(kpx::Bundle& bundle) {
  std::vector<kpx::Input> inputs = bundle.getInputs();
  inputs[0].originalShape = inputs[0].shape = inputs[0].reshapedShape = {1, 1, 64};
  inputs[0].maxBatchDataSize = 2048;
  inputs[0].seqLenIndex = {-1, 0, -1};
  bundle.setInputs(inputs);
  std::vector<kpx::Output> outputs = bundle.getOutputs();
  outputs[0].originalShape = outputs[0].shape = outputs[0].reshapedShape = {1, 1, 64};
  outputs[0].maxBatchDataSize = 2048;
  outputs[0].seqLenIndex = {-1, 0, -1};
  bundle.setOutputs(outputs);
  kpx::SequenceLength row;
  row.type = kpx::SequenceLengthType::Default;
  row.maxSeqLen = 2048;
  row.inputAxes[0] = {{kpx::SequenceLengthAxisType::SequenceLength, kpx::Axis::Width, 1.0f, 0.0f}};
  row.outputAxes[0] = {{kpx::SequenceLengthAxisType::SequenceLength, kpx::Axis::Width, 1.0f, 0.0f}};
  bundle.setSequenceLengths({row});
}

// A recurrent bundle of up to 128 steps of 64 values, its input written and
// its every-step output read a step at a time, in relocation blocks of
// 4 KiB that hold one step each.
void recur(kpx::Bundle& bundle) {
  bundle.setInferenceScenario(kpx::InferenceScenario::RNN);
  std::vector<kpx::Input> inputs = bundle.getInputs();
  inputs[0].originalShape = inputs[0].shape = inputs[0].reshapedShape = {1, 1, 64};
  inputs[0].seqLenIndex = {0, -1, -1};
  bundle.setInputs(inputs);
  std::vector<kpx::Output> outputs = bundle.getOutputs();
  outputs[0].originalShape = outputs[0].shape = outputs[0].reshapedShape = {1, 1, 64};
  outputs[0].ioType = kpx::IOType::TotalHidden;
  outputs[0].seqLenIndex = {0, -1, -1};
  bundle.setOutputs(outputs);
  kpx::SequenceLength steps;
  steps.type = kpx::SequenceLengthType::Default;
  steps.maxSeqLen = 128;
  steps.inputAxes[0] = {{kpx::SequenceLengthAxisType::SequenceLength, kpx::Axis::Height, 1.0f, 0.0f}};
  steps.outputAxes[0] = {{kpx::SequenceLengthAxisType::SequenceLength, kpx::Axis::Height, 1.0f, 0.0f}};
  bundle.setSequenceLengths({steps});
  bundle.setRelocationInfo({zktest::makeRelocation({{zktest::kInputBase, 0x1000, 1},
                                                    {zktest::kOutputBase, 0x1000, 2},
                                                    {zktest::kSectionBase, zktest::kSectionSize, 0}})});
}

// A Batch sequence length of up to 4 items that governs no input: each item
// writes a row of the output, at its offset. Requests carry BatchParams
// through a layer graph of batched language models.
void batch(kpx::Bundle& bundle) {
  kpx::SequenceLength items;
  items.type = kpx::SequenceLengthType::Batch;
  items.maxSeqLen = 4;
  items.outputAxes[0] = {{kpx::SequenceLengthAxisType::Batch, kpx::Axis::Height, 1.0f, 0.0f}};
  std::vector<kpx::Output> outputs = bundle.getOutputs();
  outputs[0].seqLenIndex = {0, -1, -1};
  bundle.setOutputs(outputs);
  bundle.setSequenceLengths({items});
  bundle.setRmemIds({{kpx::RmemType::BatchOutputOffset, 7, 1.0f, 0.0f}, {kpx::RmemType::BatchId, 8, 1.0f, 0.0f}});
}

nlohmann::json batchGraph() {
  zktest::LayerGraph graph;
  graph.input("in0").output("out");
  graph.npu("layer0", {"in0"}, {"mid"}, 0);
  graph.host("out", "Input", {"mid"});
  graph.shape("in0", {1, 2, 3, 64});
  graph.shape("mid", {1, -2, 3, 64});
  graph.info("supportBatchLLM", true);
  return graph.document();
}

}  // namespace

std::vector<SeedFile> writeSeeds(const std::string& directory) {
  enum class Extra : uint8_t { None, Sequence, Rows, Recurrent, Batch };
  struct Kind {
    zktest::Hardware hardware;
    bool relocatable;
    Extra extra = Extra::None;
  };
  const Kind kinds[] = {{zktest::kTarsaRB, false},
                        {zktest::kTarsaRB, true},
                        {zktest::kBellmirRA, false},
                        {zktest::kBellmirRA, true},
                        {zktest::kTarsaRB, false, Extra::Sequence},
                        {zktest::kTarsaRB, true, Extra::Sequence},
                        {zktest::kTarsaRB, false, Extra::Rows},
                        {zktest::kTarsaRB, true, Extra::Recurrent},
                        {zktest::kTarsaRB, false, Extra::Batch}};
  const char* const suffixes[] = {"", "-sequence", "-rows", "-recurrent", "-batch"};
  std::vector<SeedFile> written;
  for (const Kind& kind : kinds) {
    infertest::ModelSpec spec;
    spec.hardware = kind.hardware;
    spec.relocatable = kind.relocatable;
    const std::string name = std::string(kind.hardware.name) + (kind.relocatable ? "-relocatable" : "-fixed") +
                             suffixes[static_cast<size_t>(kind.extra)];
    const std::string path = directory + "/" + name + ".kpx";
    kpx::Bundle bundle = infertest::inferBundle(spec);
    std::vector<nlohmann::json> documents;
    switch (kind.extra) {
      case Extra::None: break;
      case Extra::Sequence: governHeights(bundle); break;
      case Extra::Rows: fixRows(bundle); break;
      case Extra::Recurrent: recur(bundle); break;
      case Extra::Batch:
        batch(bundle);
        documents.push_back(batchGraph());
        break;
    }
    // Fixed-address models in the oldest layout that has them, relocatable
    // ones in the newest.
    const kpx::Model model = zktest::modelFor(spec.hardware, {bundle}, documents);
    if (model.save(path, kind.relocatable ? kpx::kVersion7_1 : kpx::kVersion6)) written.push_back({name, path});
  }
  return written;
}

}  // namespace model_run
