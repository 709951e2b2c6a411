// Recurrent bundles: a request of T time steps runs T parts, each writing
// its step's slice of the sequence input and reading its slice of the
// TotalHidden output at the buffers' one address, the hidden state carried
// from each part to the next on the card. The card holds one step of each
// sliced buffer, which is all a relocation block of 4 KiB must hold and
// all a fixed-address launch claims; 1, 3 and 128 steps give the values a
// running sum over the steps gives, in each scenario's order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card_program.h"
#include "kept_files_fixture.h"

namespace keptfiles {
namespace {

constexpr size_t kWidth = 64;  // int8 values a step

// What each part does: the state plus the step's input, written as the
// step's output and as the new state.
bool addStep(emu::ProgramContext& context, const kpx::Bundle& bundle) {
  const auto& inputs = bundle.getInputs();
  const auto& outputs = bundle.getOutputs();
  for (size_t t = 0; t < inputs[0].targets.size(); ++t) {
    if (!placedOn(inputs[0].targets[t], context.core())) continue;
    std::vector<int8_t> step(kWidth), state(kWidth);
    if (!context.read(inputs[0].targets[t].address, step.data(), kWidth) ||
        !context.read(inputs[1].targets[t].address, state.data(), kWidth))
      return false;
    for (size_t k = 0; k < kWidth; ++k) state[k] = static_cast<int8_t>(state[k] + step[k]);
    if (!context.write(outputs[0].targets[t].address, state.data(), kWidth) ||
        !context.write(outputs[1].targets[t].address, state.data(), kWidth))
      return false;
    // A summary output, where there is one: the state so far.
    if (outputs.size() > 2 && !context.write(outputs[2].targets[t].address, state.data(), kWidth)) return false;
  }
  return true;
}

// Input 0 a sequence of steps of 64 int8 values, up to 128 of them; input
// 1 and output 1 the hidden state; output 0 every step's state; with
// `summary`, output 2 (Normal) the state once every step is in. A compiler
// packs them as the program uses them: the state right behind one step,
// inputs and outputs each in a block of 4 KiB, or for fixed addresses the
// program's section 4 KiB behind the input.
kpx::Bundle recurrentBundle(const zktest::Hardware& hardware, kpx::InferenceScenario scenario, bool relocatable,
                            bool summary = false) {
  ModelSpec spec;
  spec.hardware = hardware;
  spec.relocatable = relocatable;
  kpx::Bundle bundle = inferBundle(spec);
  bundle.setInferenceScenario(scenario);
  const auto behindOneStep = [](std::vector<kpx::Target> targets) {
    for (kpx::Target& target : targets) target.address += kWidth;
    return targets;
  };
  kpx::Input sequence = zktest::makeInput({1, 1, kWidth}, {1, 1, kWidth}, {1, 1, kWidth}, bundle.getInputs()[0].targets);
  sequence.userDataTypes = {kpx::DataType::Int8};
  kpx::Input state = sequence;
  state.ioType = kpx::IOType::Hidden;
  state.targets = behindOneStep(sequence.targets);
  bundle.setInputs({sequence, state});
  kpx::Output steps = zktest::makeOutput({1, 1, kWidth}, {1, 1, kWidth}, {1, 1, kWidth}, bundle.getOutputs()[0].targets);
  steps.ioType = kpx::IOType::TotalHidden;
  kpx::Output last = steps;
  last.ioType = kpx::IOType::Hidden;
  last.targets = behindOneStep(steps.targets);
  std::vector<kpx::Output> outputs{steps, last};
  if (summary) {
    kpx::Output total = last;
    total.ioType = kpx::IOType::Normal;
    total.targets = behindOneStep(last.targets);
    outputs.push_back(total);
  }
  bundle.setOutputs(outputs);
  governLength(bundle, kpx::Axis::Height, 128);
  if (relocatable) {
    relocateInBlocks(bundle, {{zktest::kInputBase, 0x1000, 1}, {zktest::kOutputBase, 0x1000, 2}});
  } else {
    std::vector<kpx::SectionBinary> sections = bundle.getSectionBinaries();
    for (kpx::SectionBinary& section : sections)
      for (size_t t = 0; t < section.targets.size(); ++t)
        section.targets[t].address = sequence.targets.at(t).address + 0x1000;
    bundle.setSectionBinaries(sections);
  }
  return bundle;
}

bool backward(kpx::InferenceScenario scenario) {
  return scenario == kpx::InferenceScenario::BackwardRNN || scenario == kpx::InferenceScenario::BackwardLSTM;
}

struct Case {
  zktest::Hardware hardware;
  kpx::InferenceScenario scenario;
  bool relocatable;
};

TEST(RecurrentRooms, EveryStepRunsInOneStepOfCardMemory) {
  using S = kpx::InferenceScenario;
  std::vector<Case> cases;
  for (const S scenario : {S::RNN, S::LSTM, S::BackwardRNN, S::BackwardLSTM})
    for (const bool relocatable : {false, true}) cases.push_back({zktest::kTarsaRB, scenario, relocatable});
  cases.push_back({zktest::kBellmirRA, S::RNN, false});
  cases.push_back({zktest::kBellmirRA, S::BackwardLSTM, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hardware.name << ", scenario " << static_cast<int>(c.scenario)
                                    << (c.relocatable ? ", relocatable" : ", fixed"));
    KeptModel kept(c.hardware, recurrentBundle(c.hardware, c.scenario, c.relocatable), addStep);
    ASSERT_TRUE(kept.ready());
    EXPECT_TRUE(kept.roomWarnings().empty()) << ::testing::PrintToString(kept.roomWarnings());
    for (const int64_t steps : {1, 3, 128}) {
      SCOPED_TRACE(testing::Message() << steps << " steps");
      const auto count = static_cast<size_t>(steps);
      std::vector<int8_t> sequence(count * kWidth), state(kWidth);
      for (size_t e = 0; e < sequence.size(); ++e) sequence[e] = static_cast<int8_t>(static_cast<int>((e * 5 + e / kWidth) % 7) - 3);
      for (size_t k = 0; k < kWidth; ++k) state[k] = static_cast<int8_t>(static_cast<int>(k % 11) - 5);
      const Reply<int8_t> result = request<int8_t, int8_t>(
          kept.model(), {{steps, 1, static_cast<int64_t>(kWidth)}, {1, 1, static_cast<int64_t>(kWidth)}},
          {sequence, state});
      ASSERT_EQ(result.status, StatusCode::OK);
      ASSERT_EQ(result.values.size(), 2u);
      // The state runs over the steps in the scenario's order; each step's
      // output is the state once it is added.
      std::vector<int8_t> expected(sequence.size()), running = state;
      for (size_t i = 0; i < count; ++i) {
        const size_t s = backward(c.scenario) ? count - 1 - i : i;
        for (size_t k = 0; k < kWidth; ++k) {
          running[k] = static_cast<int8_t>(running[k] + sequence[s * kWidth + k]);
          expected[s * kWidth + k] = running[k];
        }
      }
      EXPECT_EQ(result.values[0], expected);
      EXPECT_EQ(result.values[1], running);
    }
  }
}

// A Normal output of a recurrent bundle is read whole, after the last
// step only: a read in every part would be overwritten by the next, and
// would cost a request of T steps T whole reads.
TEST(RecurrentRooms, ANormalOutputIsReadOnceAfterTheLastStep) {
  for (const bool relocatable : {false, true}) {
    SCOPED_TRACE(relocatable ? "relocatable" : "fixed");
    KeptModel kept(zktest::kTarsaRB, recurrentBundle(zktest::kTarsaRB, kpx::InferenceScenario::RNN, relocatable, true),
                   addStep);
    ASSERT_TRUE(kept.ready());
    const uint64_t summary = Peer::placedBundles(kept.model()).at(0).getOutputs().at(2).targets.at(0).address;
    for (const int64_t steps : {1, 3, 128}) {
      SCOPED_TRACE(testing::Message() << steps << " steps");
      const auto count = static_cast<size_t>(steps);
      std::vector<int8_t> sequence(count * kWidth), state(kWidth, 1);
      for (size_t e = 0; e < sequence.size(); ++e) sequence[e] = static_cast<int8_t>(static_cast<int>(e % 5) - 2);
      emu::Journal& journal = kept.acc().card().journal();
      const std::optional<emu::Event> before = journal.last({});
      const Reply<int8_t> result = request<int8_t, int8_t>(
          kept.model(), {{steps, 1, static_cast<int64_t>(kWidth)}, {1, 1, static_cast<int64_t>(kWidth)}},
          {sequence, state});
      ASSERT_EQ(result.status, StatusCode::OK);
      ASSERT_EQ(result.values.size(), 3u);
      std::vector<int8_t> running = state;
      for (size_t e = 0; e < sequence.size(); ++e)
        running[e % kWidth] = static_cast<int8_t>(running[e % kWidth] + sequence[e]);
      EXPECT_EQ(result.values[1], running);
      EXPECT_EQ(result.values[2], running);
      emu::EventFilter reads;
      reads.kind = emu::EventKind::Read;
      reads.origin = emu::Origin::Host;
      reads.address = summary;
      reads.after = before ? before->seq : 0;
      EXPECT_EQ(journal.count(reads), 1u);
    }
  }
}

// A state moves whole in every step, read and written back, and a
// sequential-normal input is written whole in every step: a file where such
// a buffer grows with the steps (governed by the sequence length) moves
// it whole at every step of its largest request too, which is what its
// compiler chose, and gives the running sums there as at three steps.
TEST(RecurrentRooms, BuffersMovedWholeEveryStepRunToTheLargestRequest) {
  struct Grows {
    const char* what;
    bool sequentialInput;  // input 2, beside a state of one step; else the state grows
  };
  const Grows cases[] = {{"a state", false}, {"a sequential-normal input", true}};
  for (const Grows& c : cases) {
    SCOPED_TRACE(c.what);
    kpx::Bundle bundle = recurrentBundle(zktest::kTarsaRB, kpx::InferenceScenario::RNN, false);
    if (c.sequentialInput) {
      std::vector<kpx::Input> inputs = bundle.getInputs();
      kpx::Input context = inputs[0];
      context.ioType = kpx::IOType::SequentialNormal;
      context.repositionType = kpx::RepositionType::RuntimeSequential;
      for (kpx::Target& target : context.targets) target.address += 0x40000;
      inputs.push_back(context);
      bundle.setInputs(inputs);
      governLength(bundle, kpx::Axis::Height, 1024, {0, 2}, {0});
    } else {
      governLength(bundle, kpx::Axis::Height, 1024, {0, 1}, {0, 1});
    }
    // The program's section out of the way of buffers of 1024 steps.
    std::vector<kpx::SectionBinary> sections = bundle.getSectionBinaries();
    for (kpx::SectionBinary& section : sections)
      for (size_t t = 0; t < section.targets.size(); ++t)
        section.targets[t].address = bundle.getInputs()[0].targets.at(t).address + 0x100000;
    bundle.setSectionBinaries(sections);
    KeptModel kept(zktest::kTarsaRB, bundle, addStep);
    ASSERT_TRUE(kept.ready());
    for (const int64_t steps : {3, 1024}) {
      SCOPED_TRACE(testing::Message() << steps << " steps");
      const int64_t width = static_cast<int64_t>(kWidth);
      const auto count = static_cast<size_t>(steps);
      std::vector<int8_t> sequence(count * kWidth);
      for (size_t e = 0; e < sequence.size(); ++e) sequence[e] = static_cast<int8_t>(static_cast<int>(e % 7) - 3);
      // The program reads the state's first step only.
      std::vector<int8_t> start(static_cast<size_t>((c.sequentialInput ? 1 : steps) * width), 0);
      for (size_t k = 0; k < kWidth; ++k) start[k] = static_cast<int8_t>(k % 3);
      std::vector<std::vector<int64_t>> shapes{{steps, 1, width}, {c.sequentialInput ? 1 : steps, 1, width}};
      std::vector<std::vector<int8_t>> values{sequence, start};
      if (c.sequentialInput) {
        shapes.push_back({steps, 1, width});
        values.push_back(sequence);
      }
      const Reply<int8_t> result = request<int8_t, int8_t>(kept.model(), shapes, values);
      ASSERT_EQ(result.status, StatusCode::OK);
      std::vector<int8_t> expected(sequence.size());
      for (size_t e = 0; e < sequence.size(); ++e) {
        const int8_t before = e < kWidth ? start[e] : expected[e - kWidth];
        expected[e] = static_cast<int8_t>(before + sequence[e]);
      }
      EXPECT_EQ(result.values.at(0), expected);
    }
  }
}

}  // namespace
}  // namespace keptfiles
