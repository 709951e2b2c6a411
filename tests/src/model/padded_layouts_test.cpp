// Files a compiler following the format may write whose NPU buffers pad the
// user's values as far as the compiler likes: heights and planes padded past
// the user's last row, one user channel in reshaped rows wider than its own,
// rows of a fixed length (max batch data size) longer than the input's or
// than the sequence's maximum, two inputs of one sequence length with rows
// of their own, a channel block wider than the hardware's. Each, on both
// families, relocatable and fixed, loads, launches and gives the values of a
// host reference at one step, three steps and its largest request. The
// reference places each user value as the format describes the layouts
// (written here, not taken from the runtime's tables), and the card program
// reads each value where the reference places it in the input and writes it
// where the reference places it in the output, in reverse order: a value the
// runtime puts anywhere else comes back wrong. Beside them, files that break
// a bound of the file or of the card are refused by name.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "card_program.h"
#include "kept_files_fixture.h"

namespace keptfiles::padded {
namespace {

using RT = kpx::RepositionType;

// One input or output: its original, reshaped and NPU shapes, its rows (0:
// none) and its layout.
struct Side {
  kpx::Shape3 original, reshaped, shape;
  uint32_t rows = 0;
  RT layout = RT::Default;
};

int64_t elements(const kpx::Shape3& s) { return int64_t{s[0]} * s[1] * s[2]; }

// Where the layout puts value i of one step (the step's values in HWC
// order) in that step's NPU block, as the format describes it: an input of
// at most three channels in pixels of at most three channels is plain HWC
// in rows of the NPU width; otherwise, where original and reshaped hold as
// many values, the channels go in blocks of B, a plane of the reshaped
// pixels each; where they do not, each original pixel takes its place in a
// row of the reshaped width, its channels in slots of B. The NPU's own
// repositioning keeps the user's order.
int64_t stepPosition(const Side& side, int64_t b, bool input, int64_t i) {
  const auto [oh, ow, oc] = side.original;
  const auto [rh, rw, rc] = side.reshaped;
  const int64_t width = side.shape[1], channel = side.shape[2];
  if (side.layout == RT::NPUReposition) return i;
  if (input && oc <= 3 && channel <= 3) {
    const int64_t c = i % oc, w = i / oc % ow, h = i / (int64_t{ow} * oc);
    return (h * width + w) * channel + c;
  }
  if (elements(side.original) == elements(side.reshaped)) {
    const int64_t c = i % rc, w = i / rc % rw, h = i / (int64_t{rw} * rc);
    return c / b * (int64_t{rh} * rw * b) + (h * rw + w) * b + c % b;
  }
  const int64_t c = i % oc, w = i / oc % ow, h = i / (int64_t{ow} * oc);
  if (rc > oc) return c + (int64_t{rw} * h + w * oc / rc) * b + w % (rc / oc) * oc;
  const int64_t m = (int64_t{oc} + rc - 1) / rc;
  return (int64_t{rw} * h + m * w) * b + c;
}

// Where value e of a request (its values in HWC order, step after step)
// lies in the NPU buffer: its step's block, one after another.
int64_t npuPosition(const Side& side, int64_t b, bool input, int64_t e) {
  const int64_t step = elements(side.original);
  return e / step * elements(side.shape) + stepPosition(side, b, input, e % step);
}

// A file of one output and one or two inputs under one Default sequence
// length of up to `most` steps along `axis`, with a stored channel block
// (0: the hardware's) and an NPU data type (two inputs: int8), in a format
// version. Only versions 2 and 3 store a channel block, and they store no
// sequence length: a file of theirs takes one step, at fixed addresses.
struct File {
  const char* what;
  Side input, output;
  kpx::Axis axis;
  uint32_t most;
  kpx::DataType type = kpx::DataType::Int8;
  uint32_t block = 0;
  std::optional<Side> second = std::nullopt;
  uint32_t version = kpx::kVersion7_1;

  bool sequenced() const { return version >= kpx::kVersion6; }
};

struct Blocks {
  int64_t input, output;
};

// The channel block each direction's layout takes.
Blocks blocksOf(const File& f, const zktest::Hardware& hardware) {
  const Platform platform(hardware.name);
  return {f.block >= 2 ? f.block : static_cast<int64_t>(platform.getSizePEInput()),
          f.block >= 2 ? f.block : static_cast<int64_t>(platform.getSizePEOutput())};
}

// The program: n (the length word, or one step where the file has none)
// steps of every input read where the reference places them; output value e is input value total - 1 - e, plus
// the second input's value e where there is one (int8 only), written where
// the reference places it.
CardProgram mirror(const File& f, Blocks blocks) {
  return [f, blocks](emu::ProgramContext& context, const kpx::Bundle& bundle) {
    uint32_t n = 1;
    if (!bundle.getRmemIds().empty() && (!readRmemWord(context, kLengthWord, n) || n == 0)) return false;
    const auto size = static_cast<size_t>(npuElementBytes(f.type));
    const int64_t total = int64_t{n} * elements(f.input.original);
    const auto readAll = [&](const kpx::Target& target, const Side& side, std::vector<uint8_t>& bytes) {
      bytes.resize(static_cast<size_t>(int64_t{n} * elements(side.shape)) * size);
      return context.read(target.address, bytes.data(), bytes.size());
    };
    const auto& inputs = bundle.getInputs();
    const std::vector<kpx::Target>& outputs = bundle.getOutputs()[0].targets;
    for (size_t t = 0; t < inputs[0].targets.size() && t < outputs.size(); ++t) {
      if (!placedOn(inputs[0].targets[t], context.core())) continue;
      std::vector<uint8_t> in, other, out(static_cast<size_t>(int64_t{n} * elements(f.output.shape)) * size);
      if (!readAll(inputs[0].targets[t], f.input, in) || (f.second && !readAll(inputs[1].targets[t], *f.second, other)))
        return false;
      for (int64_t e = 0; e < total; ++e) {
        const auto from = static_cast<size_t>(npuPosition(f.input, blocks.input, true, total - 1 - e)) * size;
        const auto to = static_cast<size_t>(npuPosition(f.output, blocks.output, false, e)) * size;
        std::memcpy(out.data() + to, in.data() + from, size);
        if (f.second) {
          const auto added = static_cast<size_t>(npuPosition(*f.second, blocks.input, true, e));
          out[to] = static_cast<uint8_t>(static_cast<int8_t>(out[to]) + static_cast<int8_t>(other[added]));
        }
      }
      if (!context.write(outputs[t].address, out.data(), out.size())) return false;
    }
    return true;
  };
}

// The NPU buffer's bytes of one side at its largest request, as the format
// counts them: rows of a fixed length whatever the request's width.
uint64_t largestBytes(const File& f, const Side& side) {
  uint64_t h = side.shape[0], w = side.rows != 0 ? side.rows : side.shape[1];
  if (f.axis == kpx::Axis::Height) h *= f.most;
  if (f.axis == kpx::Axis::Width && side.rows == 0) w *= f.most;
  return h * w * side.shape[2] * static_cast<uint64_t>(npuElementBytes(f.type));
}

uint64_t pages(uint64_t bytes) { return (bytes + 0xfff) / 0x1000 * 0x1000; }

kpx::Input inputOf(const Side& side, const File& f, std::vector<kpx::Target> targets) {
  kpx::Input input = zktest::makeInput(side.original, side.shape, side.reshaped, std::move(targets));
  input.scales = {kInputScale};
  input.npuDataType = f.type;
  input.repositionType = side.layout;
  input.maxBatchDataSize = side.rows;
  return input;
}

// The file as a compiler lays it out: the inputs, the output and the
// program one after another, each with the room of its largest request;
// relocatable, each in a block of its own that holds it exactly (to the
// page).
kpx::Bundle bundleOf(const zktest::Hardware& hardware, const File& f, bool relocatable) {
  ModelSpec spec;
  spec.hardware = hardware;
  spec.relocatable = relocatable;
  kpx::Bundle bundle = inferBundle(spec);
  bundle.getCores()[0].sizePeInput = bundle.getCores()[0].sizePeOutput = f.block;
  const uint64_t base = bundle.getInputs()[0].targets.at(0).address - zktest::kInputBase;
  std::vector<kpx::RelocationBlock> blocks;
  uint64_t next = zktest::kInputBase;
  const auto place = [&](std::vector<kpx::Target> targets, uint64_t bytes, uint8_t kind) {
    for (kpx::Target& target : targets) target.address = base + next;
    blocks.push_back({next, pages(bytes), kind});
    next += pages(bytes);
    return targets;
  };
  std::vector<kpx::Input> inputs{inputOf(f.input, f, place(bundle.getInputs()[0].targets, largestBytes(f, f.input), 1))};
  if (f.second)
    inputs.push_back(inputOf(*f.second, f, place(bundle.getInputs()[0].targets, largestBytes(f, *f.second), 1)));
  bundle.setInputs(inputs);
  kpx::Output output = zktest::makeOutput(f.output.original, f.output.shape, f.output.reshaped,
                                          place(bundle.getOutputs()[0].targets, largestBytes(f, f.output), 2));
  output.scales = {kOutputScale};
  output.npuDataType = f.type;
  output.repositionType = f.output.layout;
  output.maxBatchDataSize = f.output.rows;
  bundle.setOutputs({output});
  std::vector<kpx::SectionBinary> sections = bundle.getSectionBinaries();
  for (kpx::SectionBinary& section : sections) section.targets = place(section.targets, zktest::kSectionSize, 0);
  bundle.setSectionBinaries(sections);
  if (relocatable) bundle.setRelocationInfo({zktest::makeRelocation(blocks, kpx::CoreMode::Single, 0)});
  std::vector<uint32_t> governed{0};
  if (f.second) governed.push_back(1);
  if (f.sequenced()) governLength(bundle, f.axis, f.most, governed);
  return bundle;
}

// The user's shape of a side at n steps (HWC).
std::vector<int64_t> shapeAt(const File& f, const Side& side, int64_t n) {
  std::vector<int64_t> shape{side.original[0], side.original[1], side.original[2]};
  shape[static_cast<size_t>(f.axis)] *= n;
  return shape;
}

// User values that stay in range once doubled and added.
std::vector<float> valuesOf(size_t count, int salt) {
  std::vector<float> values(count);
  for (size_t e = 0; e < count; ++e)
    values[e] = static_cast<float>(static_cast<int>((e * 7 + e / 64 + static_cast<size_t>(salt)) % 31) - 15);
  return values;
}

// What the program gives the user: value e is input value total - 1 - e
// (plus the second input's value e); an int8 buffer's values are the input
// scale's 2 and the output scale's 0.25 times the user's, a floating-point
// buffer's the user's own.
std::vector<float> expectedOf(const File& f, const std::vector<float>& in, const std::vector<float>& other) {
  const float factor = f.type == kpx::DataType::Int8 ? 0.5f : 1.0f;
  std::vector<float> out(in.size());
  for (size_t e = 0; e < in.size(); ++e)
    out[e] = (in[in.size() - 1 - e] + (other.empty() ? 0.0f : other[e])) * factor;
  return out;
}

const zktest::Hardware kFamilies[] = {zktest::kTarsaRB, zktest::kBellmirRA};

std::vector<File> files() {
  const auto alike = [](kpx::Shape3 original, kpx::Shape3 shape) { return Side{original, original, shape}; };
  const auto oneChannel = [](kpx::Shape3 original, kpx::Shape3 reshaped, kpx::Shape3 shape) {
    return Side{original, reshaped, shape};
  };
  const auto rows = [](uint32_t length) { return Side{{1, 1, 64}, {1, 1, 64}, {1, 1, 64}, length}; };
  const kpx::Axis H = kpx::Axis::Height, W = kpx::Axis::Width;
  return {
      // Heights and planes padded past the user's last row.
      {"(5, 5, 64) on (8, 5, 64)", alike({5, 5, 64}, {8, 5, 64}), alike({5, 5, 64}, {8, 5, 64}), H, 4},
      {"(1, 7, 64) on (2, 7, 64)", alike({1, 7, 64}, {2, 7, 64}), alike({1, 7, 64}, {2, 7, 64}), H, 4},
      {"(5, 5, 10) on (8, 5, 64), Float16", alike({5, 5, 10}, {8, 5, 64}), alike({5, 5, 10}, {8, 5, 64}), H, 4,
       kpx::DataType::Float16},
      {"(7, 3, 32) on (8, 3, 64), Float32", alike({7, 3, 32}, {8, 3, 64}), alike({7, 3, 32}, {8, 3, 64}), H, 4,
       kpx::DataType::Float32},
      {"a small-channel input (224, 224, 3) on (232, 232, 3)", alike({224, 224, 3}, {232, 232, 3}),
       Side{{224, 224, 3}, {224, 224, 3}, {224, 224, 3}, 0, RT::NPUReposition}, H, 3},
      // One user channel in reshaped rows wider than the original's.
      {"(4, 5, 1) reshaped (4, 8, 1) on (4, 8, 64)", oneChannel({4, 5, 1}, {4, 8, 1}, {4, 8, 64}),
       oneChannel({4, 5, 1}, {4, 8, 1}, {4, 8, 64}), H, 4},
      {"(1, 5, 1) reshaped (1, 8, 1) on (1, 8, 64)", oneChannel({1, 5, 1}, {1, 8, 1}, {1, 8, 64}),
       oneChannel({1, 5, 1}, {1, 8, 1}, {1, 8, 64}), H, 4},
      {"(8, 60, 1) reshaped (8, 64, 1) on (8, 64, 64)", oneChannel({8, 60, 1}, {8, 64, 1}, {8, 64, 64}),
       oneChannel({8, 60, 1}, {8, 64, 1}, {8, 64, 64}), H, 4},
      // An output's rows longer than its input's, or than the maximum.
      {"output rows of 2048 over input rows of 512", rows(512), rows(2048), W, 512},
      {"output rows of 2048 over an input without rows", rows(0), rows(2048), W, 512},
      {"output rows of 600 over input rows of 300", rows(300), rows(600), W, 300},
      {"output rows of 257 for one step", rows(0), rows(257), W, 1},
      // Two inputs under one sequence length, each its own rows.
      {"input rows of 2048 beside rows of 512", rows(2048), rows(2048), W, 512, kpx::DataType::Int8, 0, rows(512)},
      {"input rows of 2048 beside an input without rows", rows(2048), rows(2048), W, 512, kpx::DataType::Int8, 0,
       rows(0)},
      // A channel block of 128 on hardware whose PE array is narrower.
      {"(2, 3, 64) on (2, 3, 128) in blocks of 128", alike({2, 3, 64}, {2, 3, 128}), alike({2, 3, 64}, {2, 3, 128}),
       H, 1, kpx::DataType::Int8, 128, std::nullopt, kpx::kVersion3},
  };
}

TEST(PaddedLayouts, EveryFileLoadsAndRunsRightAtOneThreeAndTheMostSteps) {
  for (const File& f : files())
    for (const zktest::Hardware& hardware : kFamilies)
      for (const bool relocatable : {false, true}) {
        if (relocatable && !f.sequenced()) continue;
        SCOPED_TRACE(testing::Message() << f.what << ", " << hardware.name << (relocatable ? ", relocatable" : ", fixed"));
        zktest::LogCapture log;
        KeptModel kept(hardware, bundleOf(hardware, f, relocatable), mirror(f, blocksOf(f, hardware)), {}, f.version);
        ASSERT_TRUE(kept.ready());
        // Nothing of the buffers is held back: no request refused for its
        // room, no layout that serves only data in the NPU's layout.
        for (const std::string& line : log.messages(spdlog::level::warn))
          EXPECT_TRUE(line.find("request") == std::string::npos && line.find("NPU's layout") == std::string::npos)
              << line;
        std::vector<int64_t> steps{1, 3, f.most};
        steps.erase(std::remove_if(steps.begin(), steps.end(), [&](int64_t n) { return n > f.most; }), steps.end());
        steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
        for (const int64_t n : steps) {
          SCOPED_TRACE(testing::Message() << n << " steps");
          const std::vector<int64_t> shape = shapeAt(f, f.input, n);
          const auto count = static_cast<size_t>(shape[0] * shape[1] * shape[2]);
          const std::vector<float> in = valuesOf(count, 0);
          const std::vector<float> other = f.second ? valuesOf(count, 11) : std::vector<float>{};
          std::vector<std::vector<int64_t>> shapes{shape};
          std::vector<std::vector<float>> values{in};
          if (f.second) {
            shapes.push_back(shapeAt(f, *f.second, n));
            values.push_back(other);
          }
          const Reply<float> result = request<float, float>(kept.model(), shapes, values);
          ASSERT_EQ(result.status, StatusCode::OK);
          std::vector<int64_t> expectedShape = shapeAt(f, f.output, n);
          expectedShape.insert(expectedShape.begin(), 1);
          ASSERT_EQ(result.shapes, (std::vector<std::vector<int64_t>>{expectedShape}));
          EXPECT_EQ(result.values[0], expectedOf(f, in, other));
        }
      }
}

// Files that break a bound of the file or of the card, each refused by
// name when the model is created: the writer's file of a row above (the
// first, or the Float32 one), changed as the refusal says.
TEST(PaddedLayouts, FilesPastTheBoundsOfTheFileAndTheCardAreRefusedByName) {
  const std::vector<File> list = files();
  const File& first = list.front();
  const File& wide = list.at(3);
  ASSERT_EQ(wide.type, kpx::DataType::Float32);
  struct Refusal {
    const char* what;
    const File& f;
    bool relocatable;
    std::function<void(kpx::Bundle&)> change;
    // The error, from its start up to the first address the writer chose,
    // and from there on.
    std::string start, end;
  };
  const Refusal refusals[] = {
      // Blocks are laid out page by page: one of 6144 bytes a step does not
      // fit a page.
      {"a relocation block of a page for a step of a page and a half", wide, true,
       [](kpx::Bundle& b) {
         for (auto& [start, block] : b.getRelocationInfo().at(0).blocks)
           if (block.type == 1) block.size = 0x1000;
       },
       "Inputs[0] target 0 at 0x", "takes 6144 bytes at its smallest request, past the end of its relocation block"},
      {"the program one byte into the output's largest request", first, false,
       [](kpx::Bundle& b) {
         for (kpx::SectionBinary& section : b.getSectionBinaries())
           for (kpx::Target& target : section.targets) target.address = b.getOutputs()[0].targets.at(0).address + 10239;
       },
       "Outputs[0] target 0 at 0x", "takes 10240 bytes at its largest request of (4, 1, 1) steps, into the section at"},
      {"a step larger than device memory grants a buffer", first, false,
       [](kpx::Bundle& b) {
         b.getInputs()[0].shape = {5, 5, 64};
         b.getInputs()[0].maxBatchDataSize = 0x00d00000;
       },
       "Inputs[0] shape (5, 5, 64) in rows of 13631488 needs 4362076160 bytes of device memory, more than a buffer "
       "can have (4294967296).",
       ""},
      {"a largest request that cannot be counted", first, true,
       [](kpx::Bundle& b) {
         b.getSequenceLengths()[0].maxSeqLen = 0x08000000;
         b.getInputs()[0].seqLenIndex = {0, 0, -1};
         b.getSequenceLengths()[0].inputAxes[0].push_back(
             zktest::makeAxis(kpx::SequenceLengthAxisType::SequenceLength, kpx::Axis::Width));
       },
       "Inputs[0] grows past what can be counted at its largest request of (134217728, 134217728, 1) steps.", ""},
      {"more user values than a step of the buffer holds", first, false,
       [](kpx::Bundle& b) { b.getInputs()[0].originalShape = b.getInputs()[0].reshapedShape = {9, 5, 64}; },
       "Inputs[0] original shape (9, 5, 64) holds more elements than its shape (8, 5, 64).", ""},
  };
  for (const zktest::Hardware& hardware : kFamilies)
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(testing::Message() << r.what << ", " << hardware.name);
      kpx::Bundle bundle = bundleOf(hardware, r.f, r.relocatable);
      r.change(bundle);
      KeptModel kept(hardware, bundle, mirror(r.f, blocksOf(r.f, hardware)));
      EXPECT_EQ(kept.created(), StatusCode::Model_BrokenKPX);
      ASSERT_FALSE(kept.errors().empty());
      const std::string& error = kept.errors().front();
      EXPECT_TRUE(error.starts_with(r.start) && error.find(r.end) != std::string::npos) << error;
    }
}

}  // namespace
}  // namespace keptfiles::padded
