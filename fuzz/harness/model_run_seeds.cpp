#include "model_run_seeds.h"

#include "infer_fixture.h"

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

}  // namespace

std::vector<SeedFile> writeSeeds(const std::string& directory) {
  struct Kind {
    zktest::Hardware hardware;
    bool relocatable;
    bool sequence = false;
  };
  const Kind kinds[] = {{zktest::kTarsaRB, false},      {zktest::kTarsaRB, true},
                        {zktest::kBellmirRA, false},    {zktest::kBellmirRA, true},
                        {zktest::kTarsaRB, false, true}, {zktest::kTarsaRB, true, true}};
  std::vector<SeedFile> written;
  for (const Kind& kind : kinds) {
    infertest::ModelSpec spec;
    spec.hardware = kind.hardware;
    spec.relocatable = kind.relocatable;
    const std::string name = std::string(kind.hardware.name) + (kind.relocatable ? "-relocatable" : "-fixed") +
                             (kind.sequence ? "-sequence" : "");
    const std::string path = directory + "/" + name + ".kpx";
    kpx::Bundle bundle = infertest::inferBundle(spec);
    if (kind.sequence) governHeights(bundle);
    // Fixed-address models in the oldest layout that has them, relocatable
    // ones in the newest.
    const kpx::Model model = zktest::modelFor(spec.hardware, {bundle});
    if (model.save(path, kind.relocatable ? kpx::kVersion7_1 : kpx::kVersion6)) written.push_back({name, path});
  }
  return written;
}

}  // namespace model_run
