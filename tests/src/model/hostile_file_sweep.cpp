// Model files as a hostile or unlucky user hands them over: writer-made
// models of each family and kind, cut at every length and changed at
// seeded places, each taken the whole way (creation, launch on the emulated
// card, one request, dispose). Whatever a file says, creation stays cheap,
// and nothing touches card memory outside the model's own or leaves any of
// it behind. ZK_HOSTILE_SWEEP_CASES sets how many changed files are tried
// (more than the default when run by hand), ZK_HOSTILE_SWEEP_SEED how they
// are chosen.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "infer_fixture.h"
#include "log_tap.h"
#include "model_run_harness.h"
#include "model_run_seeds.h"
#include "quenlark/summary.h"
#include "sanitizer_build.h"

namespace {

using namespace infertest;

#if defined(ZKTEST_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What a case may cost: creation, whatever the file says, is cheap and
// builds no index table; launch costs what the model's buffers do once the
// card holds them (the tables among them), and the request what the file
// declares it moves. A sanitizer's instrumentation and its shadow memory
// stretch both, so there only the time is bounded, and loosely.
constexpr double kCreateMilliseconds = kSanitized ? 2000.0 : 100.0;
constexpr uint64_t kCreateResidentBytes = 64ull << 20;
// A request moves between host and card, and takes host buffers for, what
// its file declares at its counts; the harness makes none that moves more
// than 8 MiB, each moved once into a host buffer and once onto the card:
// its two requests far under 200 ms and 64 MB, whatever the file says.
static_assert(model_run::kLargestRequestBytes == uint64_t{8} << 20);
// The whole case: creation, launch and a request together, beyond the
// tables of buffers the card holds.
constexpr uint64_t kCaseResidentBytes = 64ull << 20;
constexpr size_t kDefaultChangedFiles = 800;
// Creation of a file of many placements (ManyPlacementsAreCreatedWithinTheLimit).
constexpr double kManyPlacementsMilliseconds = kSanitized ? 10000.0 : 2000.0;
// The sweep has no time-out to keep to, as the fuzz target has: the cases
// that look at the tables a launch builds launch their files whatever they
// declare (model_run::kLargestTableElements is the fuzz target's bound).
constexpr uint64_t kAnyTables = UINT64_MAX;

struct Seed {
  std::string name;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> readBytes(const std::string& path) {
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(path, error);
  std::vector<uint8_t> bytes(error ? 0 : static_cast<size_t>(size));
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// A number from the environment, or the fallback when it is unset or empty.
uint64_t fromEnvironment(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::strtoull(value, nullptr, 10);
}

class HostileFiles : public ::testing::Test {
 protected:
  // Every logging path, quietly, and heard by the captures.
  static void SetUpTestSuite() { zktest::logEveryLevelToTheTapOnly(); }

  // One model of each family and kind, and the extras, as the fuzz target
  // starts from.
  std::vector<Seed> seeds() {
    std::vector<Seed> list;
    for (const model_run::SeedFile& seed : model_run::writeSeeds(files_.directory()))
      list.push_back({seed.name, readBytes(seed.path)});
    EXPECT_EQ(list.size(), 9u);
    return list;
  }

  // Runs the bytes, launched when they declare at most tableElementLimit
  // user values, and checks what any file must keep to.
  model_run::RunOutcome run(const std::vector<uint8_t>& bytes, const std::string& what,
                            uint64_t tableElementLimit = model_run::kLargestTableElements) {
    const model_run::RunOutcome outcome =
        model_run::runModelBytes(bytes.data(), bytes.size(), scratch_, tableElementLimit);
    EXPECT_FALSE(outcome.harmed()) << what << ": " << outcome.describe();
    EXPECT_LT(outcome.createMilliseconds, kCreateMilliseconds) << what << ": " << outcome.describe();
    EXPECT_EQ(outcome.createTableBytes, 0u) << what << ": " << outcome.describe();
    EXPECT_FALSE(outcome.overspent()) << what << ": " << outcome.describe();
    if (!kSanitized) {
      EXPECT_LT(outcome.createResidentGrowth, kCreateResidentBytes) << what << ": " << outcome.describe();
      // A channel-first table is made from a copy of the channel-last one.
      EXPECT_LT(outcome.residentGrowth, kCaseResidentBytes + 2 * outcome.tableBytes)
          << what << ": " << outcome.describe();
    }
    return outcome;
  }

  zktest::ModelFiles files_;
  std::string scratch_ = files_.directory() + "/case.kpx";
};

// A writer-made file whose input's original shape is changed by hand to
// one that still fits 32 bits but far outgrows the NPU buffer it maps into:
// creation and the summary refuse it, by name, before any table is made.
TEST_F(HostileFiles, AnOriginalShapeBeyondItsBufferIsRefusedByName) {
  zktest::BundleIo io;
  io.inputs = {{4, 4, 16}};
  io.outputs = {{2, 2, 8}};
  const std::string path = files_.write(
      modelFor(zktest::kTarsaRB, {zktest::placedBundle(designate(kpx::CoreMode::Single, {c00}), io)}),
      kpx::kVersion6);
  const std::vector<uint8_t> bytes = readBytes(path);
  // The shape is stored as three 32-bit words; of the places it appears,
  // the one that reads back as the original shape is changed.
  const std::vector<uint8_t> shape = {4, 0, 0, 0, 4, 0, 0, 0, 16, 0, 0, 0};
  const std::vector<uint8_t> hostile = {4, 0, 0, 0, 0, 0x10, 0, 0, 0, 0x10, 0, 0};  // (4, 4096, 4096)
  std::vector<uint8_t> changed;
  for (auto at = std::search(bytes.begin(), bytes.end(), shape.begin(), shape.end()); at != bytes.end();
       at = std::search(at + 1, bytes.end(), shape.begin(), shape.end())) {
    std::vector<uint8_t> candidate = bytes;
    std::copy(hostile.begin(), hostile.end(), candidate.begin() + (at - bytes.begin()));
    model_run::writeModelBytes(candidate.data(), candidate.size(), scratch_);
    kpx::Model read;
    ASSERT_TRUE(read.load(scratch_, true));
    if (read.getBundles().at(0).getInputs().at(0).originalShape == kpx::Shape3{4, 4096, 4096}) {
      changed = candidate;
      break;
    }
  }
  ASSERT_FALSE(changed.empty()) << "the original shape was not found in the file";

  zktest::LogCapture log;
  const model_run::RunOutcome outcome = run(changed, "original shape (4, 4096, 4096)");
  EXPECT_EQ(outcome.created, StatusCode::Model_BrokenKPX);
  EXPECT_TRUE(log.contains(spdlog::level::err,
                           "Inputs[0] original shape (4, 4096, 4096) holds more elements than its shape (4, 4, 16)."));
  EXPECT_EQ(quenlark::getModelSummary(scratch_), "");
  EXPECT_LT(outcome.createMilliseconds, kCreateMilliseconds);
}

// The first place in the file whose 32-bit word, `from` as written, set to
// `to` makes the file read back as `changed` says; empty when there is none.
std::vector<uint8_t> changeWord(const std::vector<uint8_t>& bytes, uint32_t from, uint32_t to,
                                const std::function<bool(const kpx::Model&)>& changed, const std::string& scratch) {
  const auto word = [](uint32_t value) {
    std::vector<uint8_t> little(4);
    for (size_t i = 0; i < 4; ++i) little[i] = static_cast<uint8_t>(value >> (8 * i));
    return little;
  };
  const std::vector<uint8_t> was = word(from), now = word(to);
  for (auto at = std::search(bytes.begin(), bytes.end(), was.begin(), was.end()); at != bytes.end();
       at = std::search(at + 1, bytes.end(), was.begin(), was.end())) {
    std::vector<uint8_t> candidate = bytes;
    std::copy(now.begin(), now.end(), candidate.begin() + (at - bytes.begin()));
    model_run::writeModelBytes(candidate.data(), candidate.size(), scratch);
    kpx::Model read;
    if (read.load(scratch, true) && changed(read)) return candidate;
  }
  return {};
}

// The tarsa-rb models with one word changed: the NPU buffer's height, or its
// row length (max batch data size), grown far past what the layout needs
// for the model's 384-value input, to 192 MiB and 2 GiB. How far a buffer
// pads its user's values is its compiler's choice, and each request moves
// what the file declares; what no file may do is reach past the memory it
// has: the fixed-address input at its largest request runs into the
// program behind it, the relocatable one at its smallest past its
// relocation block. Creation refuses each by name, naming the bound.
TEST_F(HostileFiles, AnNpuBufferPastItsMemoryIsRefusedByName) {
  struct Case {
    const char* what;
    uint32_t from, to;
    std::function<bool(const kpx::Input&)> changed;
    uint64_t bytes;
  };
  const Case cases[] = {
      {"height", 2, 0x00100002, [](const kpx::Input& in) { return in.shape == kpx::Shape3{0x00100002, 3, 64}; },
       uint64_t{0x00100002} * 3 * 64},
      {"max batch data size", 0, 0x01000000, [](const kpx::Input& in) { return in.maxBatchDataSize == 0x01000000; },
       uint64_t{2} * 0x01000000 * 64},
  };
  const std::vector<Seed> list = seeds();
  for (const char* name : {"tarsa-rb-fixed", "tarsa-rb-relocatable"}) {
    const auto seed = std::find_if(list.begin(), list.end(), [&](const Seed& s) { return s.name == name; });
    ASSERT_NE(seed, list.end());
    kpx::Model original;
    model_run::writeModelBytes(seed->bytes.data(), seed->bytes.size(), scratch_);
    ASSERT_TRUE(original.load(scratch_, true));
    const kpx::Bundle& bundle = original.getBundles().at(0);
    ASSERT_EQ(bundle.getInputs().at(0).shape, (kpx::Shape3{2, 3, 64}));
    // The bound each breaks: a fixed address is the writer's; a relocatable
    // one is where creation lays out the blocks, known by the rest.
    const bool fixed = bundle.getRelocationInfo().empty();
    const kpx::SectionBinary& program = bundle.getSectionBinaries().at(0);
    const std::string bound =
        fixed ? fmt::format("into the section at 0x{:x} of {} bytes.", program.targets.at(0).address,
                            program.payloadSize)
              : std::string("past the end of its relocation block at 0x");
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << name << ", " << c.what);
      const std::string refusal =
          fmt::format("takes {} bytes at its {}, ", c.bytes,
                      fixed ? "largest request of (1, 1, 1) steps" : "smallest request") +
          bound;
      // Only the input's field changes; its output keeps its own.
      const std::vector<uint8_t> changed = changeWord(
          seed->bytes, c.from, c.to,
          [&](const kpx::Model& read) {
            const kpx::Bundle& grown = read.getBundles().at(0);
            return c.changed(grown.getInputs().at(0)) &&
                   grown.getOutputs().at(0).shape == bundle.getOutputs().at(0).shape &&
                   grown.getOutputs().at(0).maxBatchDataSize == 0;
          },
          scratch_);
      ASSERT_FALSE(changed.empty()) << "the field was not found in the file";
      EXPECT_LT(changed.size(), 1024u);

      zktest::LogCapture log;
      const model_run::RunOutcome outcome = run(changed, c.what);
      EXPECT_EQ(outcome.created, StatusCode::Model_BrokenKPX) << outcome.describe();
      const std::vector<std::string> errors = log.messages(spdlog::level::err);
      EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
        return line.starts_with("Inputs[0] target 0 at 0x") && line.find(refusal) != std::string::npos;
      })) << refusal << "\n" << ::testing::PrintToString(errors);
      EXPECT_FALSE(outcome.request.tried);
    }
  }
}

// The seeds whose input and output heights a sequence length of up to 8
// steps governs, with words changed as a small hostile file changes them:
// the sequence length's maximum grown, and with it, or not, the NPU
// buffer's height. The NPU shape is one step's, which each request takes
// once per step: a shape of the largest request's is counted again by
// every step (one step of 384 values in 1.5 MiB, 4096 steps in 6 GiB).
// The largest request of a fixed-address file must keep clear of the
// model's program: creation refuses each that does not, by name; before,
// requests overspent, or wrote past the input's block and answered OK. A
// relocatable file that declares more than its blocks hold loads with a
// warning: the requests its blocks hold are served, the rest refused.
TEST_F(HostileFiles, ALongSequenceIsRefusedOrBoundedAtEveryStep) {
  const std::vector<Seed> list = seeds();
  const auto seed = [&](const std::string& name) {
    const auto found = std::find_if(list.begin(), list.end(), [&](const Seed& s) { return s.name == name; });
    EXPECT_NE(found, list.end()) << name;
    return found == list.end() ? std::vector<uint8_t>{} : found->bytes;
  };
  // The file with one more word changed: the sequence length's maximum, or
  // the input's NPU height (its original height and the output left alone).
  const auto longest = [&](const std::vector<uint8_t>& bytes, uint32_t steps) {
    return changeWord(
        bytes, 8, steps,
        [&](const kpx::Model& read) { return read.getBundles().at(0).getSequenceLengths().at(0).maxSeqLen == steps; },
        scratch_);
  };
  const auto height = [&](const std::vector<uint8_t>& bytes, uint32_t rows) {
    return changeWord(
        bytes, 2, rows,
        [&](const kpx::Model& read) {
          const kpx::Bundle& bundle = read.getBundles().at(0);
          return bundle.getInputs().at(0).shape == kpx::Shape3{rows, 3, 64} &&
                 bundle.getInputs().at(0).originalShape == kpx::Shape3{2, 3, 64} &&
                 bundle.getOutputs().at(0).shape == kpx::Shape3{2, 3, 64};
        },
        scratch_);
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    StatusCode created;
    // A line of the creation's log, at the level given, known by this part;
    // empty: no line of that level speaks of the largest request.
    spdlog::level::level_enum level;
    std::string line;
    // What the request at the largest steps answers, for a file created.
    StatusCode largest = StatusCode::OK;
  };
  const std::vector<uint8_t> fixed = seed("tarsa-rb-fixed-sequence");
  const std::vector<uint8_t> relocatable = seed("tarsa-rb-relocatable-sequence");
  const Case cases[] = {
      {"4096 steps, the NPU height of the largest request", height(longest(fixed, 4096), 8192),
       StatusCode::Model_BrokenKPX, spdlog::level::err,
       "takes 6442450944 bytes at its largest request of (4096, 1, 1) steps, into the section at 0x"},
      {"4096 steps of a fixed-address input, past the output into the program", longest(fixed, 4096),
       StatusCode::Model_BrokenKPX, spdlog::level::err,
       "takes 1572864 bytes at its largest request of (4096, 1, 1) steps, into the section at 0x"},
      {"200 steps of a relocatable input in a block of 64 KiB", longest(relocatable, 200), StatusCode::OK,
       spdlog::level::warn,
       "Inputs[0] takes 76800 bytes at its largest request of (200, 1, 1) steps, more than the 65536 bytes left of "
       "its relocation block: requests up to (170, 1, 1) steps are served, larger ones refused.",
       StatusCode::Model_ShapeMismatched},
      {"170 steps in a block of 64 KiB", longest(relocatable, 170), StatusCode::OK, spdlog::level::warn, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.bytes.empty()) << "the words were not found in the file";
    EXPECT_LT(c.bytes.size(), 1024u);
    zktest::LogCapture log;
    const model_run::RunOutcome outcome = run(c.bytes, c.what);
    EXPECT_EQ(outcome.created, c.created) << outcome.describe();
    // The addresses are the writer's: the line is known by the rest.
    const std::vector<std::string> lines = log.messages(c.level);
    if (c.line.empty()) {
      EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.find("largest request") != std::string::npos; }))
          << ::testing::PrintToString(lines);
    } else {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const std::string& line) { return line.find(c.line) != std::string::npos; }))
          << ::testing::PrintToString(lines);
    }
    if (c.created != StatusCode::OK) continue;
    // Kept: the first request answers, the largest as far as the card holds
    // it, each within its buffers and their costs.
    EXPECT_EQ(outcome.request.status, StatusCode::OK) << outcome.describe();
    EXPECT_TRUE(outcome.largest.tried) << outcome.describe();
    EXPECT_EQ(outcome.largest.status, c.largest) << outcome.describe();
  }
}

// The recurrent seed (128 steps of 64 values, one step a part) with words
// changed: its sequence grown to 16,777,216 steps, and with it, or not, its
// input's original step grown to 1,048,576 values on the NPU step of 64.
// The card holds one step of that input, so the grown sequence alone still
// loads and runs; no request can take the grown step, yet its largest
// request passed for one of 16,777,216 NPU steps, and the launch built its
// index tables (8 MiB here, gigabytes for a step of 134 million values).
TEST_F(HostileFiles, ARecurrentStepLargerThanTheCardsStepIsRefusedByName) {
  const std::vector<Seed> list = seeds();
  const auto recurrent =
      std::find_if(list.begin(), list.end(), [](const Seed& s) { return s.name == "tarsa-rb-relocatable-recurrent"; });
  ASSERT_NE(recurrent, list.end());
  constexpr uint32_t kSteps = 0x01000000, kValues = 0x00100000;
  const std::vector<uint8_t> longer = changeWord(
      recurrent->bytes, 128, kSteps,
      [&](const kpx::Model& read) { return read.getBundles().at(0).getSequenceLengths().at(0).maxSeqLen == kSteps; },
      scratch_);
  ASSERT_FALSE(longer.empty()) << "the sequence's maximum was not found in the file";
  const std::vector<uint8_t> wider = changeWord(
      longer, 64, kValues,
      [&](const kpx::Model& read) {
        const kpx::Bundle& bundle = read.getBundles().at(0);
        return bundle.getInputs().at(0).originalShape == kpx::Shape3{1, 1, kValues} &&
               bundle.getInputs().at(0).shape == kpx::Shape3{1, 1, 64} &&
               bundle.getOutputs().at(0).originalShape == kpx::Shape3{1, 1, 64};
      },
      scratch_);
  ASSERT_FALSE(wider.empty()) << "the input's original channels were not found in the file";

  {
    SCOPED_TRACE("the sequence alone");
    const model_run::RunOutcome outcome = run(longer, "16777216 steps");
    EXPECT_EQ(outcome.created, StatusCode::OK) << outcome.describe();
    EXPECT_EQ(outcome.request.status, StatusCode::OK) << outcome.describe();
  }
  SCOPED_TRACE("and a user step of 1048576 values");
  zktest::LogCapture log;
  const model_run::RunOutcome outcome = run(wider, "16777216 steps of 1048576 values");
  EXPECT_EQ(outcome.created, StatusCode::Model_BrokenKPX) << outcome.describe();
  EXPECT_TRUE(log.contains(spdlog::level::err,
                           "Inputs[0] original shape (1, 1, 1048576) holds more elements than its shape (1, 1, 64)."));
  EXPECT_EQ(outcome.tableBytes, 0u) << outcome.describe();
  EXPECT_FALSE(outcome.request.tried);
}

// A fixed-address file of one-pixel rows of 2048 (as a compiler writes for
// a sequence along the width), its input's user step grown to 16 x 1024 x
// 64 values in slots of a reshape whose rows run past its NPU shape: one
// step of the buffer is 1 MiB in its rows, but the layout places the user's
// values a million elements deep into a block of 512, so no conversion can
// run. The file loads for data in the NPU's layout, and the launch builds
// no table for the input (it built 8 MiB of them, a table of 8 bytes for
// each of the million values); the same file with an NPU shape of 65537
// rows needs 8 GiB a step, more than any buffer, and is refused by name.
// The file unchanged runs right (SeedsRunToTheEnd, the fixed-rows seed).
TEST_F(HostileFiles, ALayoutPastItsBlockBuildsNoTables) {
  const auto grown = [&](uint32_t npuRows) {
    ModelSpec spec;
    kpx::Bundle bundle = inferBundle(spec);
    std::vector<kpx::Input> inputs = bundle.getInputs();
    inputs[0].originalShape = {16, 1024, 64};
    inputs[0].reshapedShape = {1, 1025, 64};
    inputs[0].shape = {npuRows, 1, 64};
    inputs[0].maxBatchDataSize = 2048;
    bundle.setInputs(inputs);
    return readBytes(files_.write(modelFor(spec.hardware, {bundle}), kpx::kVersion6));
  };
  {
    zktest::LogCapture log;
    const model_run::RunOutcome outcome = run(grown(8), "a layout past its block", kAnyTables);
    EXPECT_EQ(outcome.created, StatusCode::OK)
        << outcome.describe() << ::testing::PrintToString(log.messages(spdlog::level::err));
    EXPECT_EQ(outcome.launched, StatusCode::OK) << outcome.describe();
    // The output's tables alone, a few KiB.
    EXPECT_LT(outcome.tableBytes, uint64_t{64} << 10) << outcome.describe();
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "Inputs[0] places original shape (16, 1024, 64) as far as NPU element 1049536, past the "
                             "512 elements of its shape (8, 1, 64): only data in the NPU's layout can be given to it."));
  }
  zktest::LogCapture log;
  const model_run::RunOutcome outcome = run(grown(65537), "a step larger than any buffer");
  EXPECT_EQ(outcome.created, StatusCode::Model_BrokenKPX) << outcome.describe();
  EXPECT_TRUE(log.contains(spdlog::level::err,
                           "Inputs[0] shape (65537, 1, 64) in rows of 2048 needs 8590065664 bytes of device memory, "
                           "more than a buffer can have (4294967296)."));
  EXPECT_EQ(outcome.tableBytes, 0u) << outcome.describe();
}

// Writer-made models whose input and output shapes are grown together, the
// user's (original and reshaped) and the NPU's, as two or three changed
// fields of a small file grow them: the file stays under a kilobyte, but
// the index tables of its buffers would take a quarter of a gigabyte.
// Creating and summarising it stay cheap; the tables wait for a launch that
// holds the buffers on the card, and a card that cannot hold them never
// gets them built.
TEST_F(HostileFiles, GrownShapesBuildTablesOnlyForBuffersTheCardHolds) {
  struct Case {
    const char* what;
    zktest::Hardware hardware;
    kpx::Shape3 npuShape;
    kpx::Shape3 userShape;
    StatusCode launched;
  };
  const kpx::Shape3 user{256, 1024, 64};
  const Case cases[] = {
      {"tarsa-rb, 16 MiB buffers", zktest::kTarsaRB, user, user, StatusCode::OK},
      // The same values in buffers padded past them, which is the
      // compiler's choice: input and output side by side span a little
      // more than the card's 2 GiB of device memory, and the launch cannot
      // claim them.
      {"bellmir-ra, 2 GiB buffers", zktest::kBellmirRA, {4096, 8191, 64}, user, StatusCode::Acc_CoreAlreadyInUse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    infertest::ModelSpec spec;
    spec.hardware = c.hardware;
    spec.shape = c.npuShape;
    kpx::Bundle bundle = infertest::inferBundle(spec);
    std::vector<kpx::Input> inputs = bundle.getInputs();
    for (kpx::Input& input : inputs) input.originalShape = input.reshapedShape = c.userShape;
    bundle.setInputs(inputs);
    std::vector<kpx::Output> outputs = bundle.getOutputs();
    for (kpx::Output& output : outputs) output.originalShape = output.reshapedShape = c.userShape;
    bundle.setOutputs(outputs);
    // The program lies behind the grown output, as a file that places it
    // there says: a buffer that reached into it would be refused.
    std::vector<kpx::SectionBinary> sections = bundle.getSectionBinaries();
    const uint64_t buffer = uint64_t{c.npuShape[0]} * c.npuShape[1] * c.npuShape[2];
    for (kpx::SectionBinary& section : sections)
      for (kpx::Target& target : section.targets) target.address = outputs[0].targets[0].address + buffer;
    bundle.setSectionBinaries(sections);
    const std::string path = files_.write(zktest::modelFor(spec.hardware, {bundle}), kpx::kVersion6);
    EXPECT_LT(std::filesystem::file_size(path), 1024u);

    const model_run::RunOutcome outcome = run(readBytes(path), c.what, kAnyTables);
    EXPECT_EQ(outcome.created, StatusCode::OK) << outcome.describe();
    EXPECT_EQ(outcome.launched, c.launched) << outcome.describe();
    // Both tables of the input and of the output, four bytes an element.
    const uint64_t elements = uint64_t{c.userShape[0]} * c.userShape[1] * c.userShape[2];
    if (c.launched == StatusCode::OK) {
      EXPECT_GE(outcome.tableBytes, 2 * 2 * sizeof(int32_t) * elements) << outcome.describe();
    } else {
      EXPECT_EQ(outcome.tableBytes, 0u) << outcome.describe();
    }

    std::string summary;
    const model_run::Cost cost = model_run::measure([&] { summary = quenlark::getModelSummary(path); });
    EXPECT_NE(summary, "");
    EXPECT_LT(cost.milliseconds, kCreateMilliseconds);
    if (!kSanitized) {
      EXPECT_LT(cost.residentGrowth, kCreateResidentBytes);
    }
  }
}

// Whether a seed is one of the plain ones (a family and a kind), not one
// with an extra record or two.
bool plain(const std::string& name) { return name.ends_with("-fixed") || name.ends_with("-relocatable"); }

// The seeds themselves go all the way: the sweep reaches the request, and
// where a sequence length lets it grow, the request at its largest steps.
// Rows of a fixed length move whole at one token, within what the rows'
// user elements allow; a recurrent request moves a step a part; a batch of
// two items, one of no positions, runs.
TEST_F(HostileFiles, SeedsRunToTheEnd) {
  for (const Seed& seed : seeds()) {
    const model_run::RunOutcome outcome = run(seed.bytes, seed.name);
    EXPECT_EQ(outcome.request.status, StatusCode::OK) << seed.name << ": " << outcome.describe();
    EXPECT_EQ(outcome.largest.tried, !plain(seed.name)) << seed.name << ": " << outcome.describe();
    if (outcome.largest.tried) {
      EXPECT_EQ(outcome.largest.status, StatusCode::OK) << seed.name << ": " << outcome.describe();
    }
  }
}

TEST_F(HostileFiles, EveryTruncationIsRefusedCleanly) {
  for (const Seed& seed : seeds()) {
    // A seed with an extra is a plain seed with a record or two more, which
    // the readers' own sweeps cut: its cuts would cost the run again for
    // little.
    if (!plain(seed.name)) continue;
    for (size_t length = 0; length < seed.bytes.size(); ++length) {
      const std::vector<uint8_t> prefix(seed.bytes.begin(), seed.bytes.begin() + static_cast<long>(length));
      const model_run::RunOutcome outcome = run(prefix, seed.name + " cut at " + std::to_string(length));
      EXPECT_NE(outcome.created, StatusCode::OK) << seed.name << " cut at " << length;
      if (HasFailure()) return;
    }
  }
}

// Changed bytes: single bytes flipped, and words that mean "as large as it
// gets" or "one more than fits" in the sizes, counts and addresses a file
// holds, one to three changes a file.
TEST_F(HostileFiles, ChangedFilesStayInsideTheModelsMemory) {
  const std::vector<Seed> list = seeds();
  const uint32_t hostileWords[] = {0xffffffffu, 0x7fffffffu, 0x80000000u, 0x00010000u, 0x01000000u,
                                   0x0000ffffu, 0x40000000u, 0x00100000u, 0x00000000u, 0x00000001u};
  const auto randomSeed = static_cast<uint32_t>(fromEnvironment("ZK_HOSTILE_SWEEP_SEED", 20261213));
  std::mt19937 random(randomSeed);
  const size_t cases = fromEnvironment("ZK_HOSTILE_SWEEP_CASES", kDefaultChangedFiles);
  SCOPED_TRACE(testing::Message() << "seed " << randomSeed);
  size_t created = 0, inferred = 0;
  for (size_t n = 0; n < cases; ++n) {
    const Seed& seed = list[n % list.size()];
    std::vector<uint8_t> bytes = seed.bytes;
    std::string what = seed.name;
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int c = 0; c < changes; ++c) {
      const size_t at = random() % bytes.size();
      if (random() % 2 == 0) {
        const auto flip = static_cast<uint8_t>(1 + random() % 255);
        bytes[at] ^= flip;
        what += fmt::format(", byte {} ^ 0x{:02x}", at, flip);
      } else {
        const size_t word = at & ~size_t{3};
        if (word + 4 > bytes.size()) continue;
        const uint32_t value = hostileWords[random() % std::size(hostileWords)];
        for (size_t i = 0; i < 4; ++i) bytes[word + i] = static_cast<uint8_t>(value >> (8 * i));
        what += fmt::format(", word {} = 0x{:08x}", word, value);
      }
    }
    const model_run::RunOutcome outcome = run(bytes, what);
    created += outcome.created == StatusCode::OK;
    inferred += outcome.request.status == StatusCode::OK;
    if (HasFailure()) return;
  }
  // A sweep whose files all fail at the first step tests only the reader.
  if (cases >= 100) {
    EXPECT_GT(created, cases / 20) << created << " of " << cases << " created";
    EXPECT_GT(inferred, 0u);
  }
}

// A fixed-address file whose input is placed many times over, beside as
// many placements of a section of its program: creation checks that no
// placement of the input reaches into the section, which compared every
// placement with every other (4 s for this file of 2.2 MB, 16 s for 70,000
// placements each); sorted once, it takes half a second, most of it reading
// and copying the placements. The file then goes the whole way.
TEST_F(HostileFiles, ManyPlacementsAreCreatedWithinTheLimit) {
  constexpr uint64_t kPlacements = 45000;
  constexpr uint64_t kStride = 0x200, kSectionBytes = 16;
  infertest::ModelSpec spec;
  kpx::Bundle bundle = infertest::inferBundle(spec);
  std::vector<kpx::Input> inputs = bundle.getInputs();
  const kpx::Target input = inputs[0].targets.at(0);
  inputs[0].targets.clear();
  kpx::SectionBinary section =
      files_.section(kpx::SectionIdentifier::DDR_weight, std::vector<uint8_t>(kSectionBytes, 0x5a), {});
  inputs[0].targets.reserve(kPlacements);
  section.targets.reserve(kPlacements);
  for (uint64_t i = 0; i < kPlacements; ++i) {
    inputs[0].targets.push_back(input);
    inputs[0].targets.back().address = input.address + 0x1000000 + i * kStride;
    section.targets.push_back(input);
    section.targets.back().address = input.address + 0x1000000 + (kPlacements + i) * kStride;
  }
  bundle.setInputs(inputs);
  std::vector<kpx::SectionBinary> sections = bundle.getSectionBinaries();
  sections.push_back(section);
  bundle.setSectionBinaries(sections);
  const std::string path = files_.write(modelFor(spec.hardware, {bundle}), kpx::kVersion6);
  const std::vector<uint8_t> bytes = readBytes(path);
  const model_run::RunOutcome outcome = model_run::runModelBytes(bytes.data(), bytes.size(), scratch_);
  EXPECT_EQ(outcome.created, StatusCode::OK) << outcome.describe();
  EXPECT_LT(outcome.createMilliseconds, kManyPlacementsMilliseconds) << outcome.describe();
  EXPECT_FALSE(outcome.harmed()) << outcome.describe();
  EXPECT_FALSE(outcome.overspent()) << outcome.describe();
}

// A fixed-address file with a program in its core's instruction memory
// (an IMEM CACHE section, which the launch writes), and the same file with
// that section moved, by one byte of its address, into the instruction
// memory of another core, or past every memory of its own core into the
// next core's. The harness sees any write of a launch outside the memory
// it claimed and the on-chip memory of the model's cores; none of these
// files gets one, each moved one is refused at creation, naming the
// section, and the file as written runs to the end.
TEST_F(HostileFiles, ASectionOutsideTheModelsMemoryIsNeverWritten) {
  const std::string payload = files_.directory() + "/cache_program.bin";
  std::ofstream(payload, std::ios::binary) << std::string(256, '\x5a');
  const auto imem = [](const zktest::Hardware& hardware, CoreId core) {
    return Platform(hardware.name)
        .getClusterInfo(static_cast<Platform::Cluster>(core.cluster))
        .getCoreInfo(static_cast<Platform::Core>(core.core))
        .getAddress(constant::platform::MemorySection::IMEM);
  };
  struct Case {
    const char* what;
    zktest::Hardware hardware;
    uint64_t address;
    StatusCode created;
  };
  const Case cases[] = {
      {"tarsa-rb, its own IMEM", zktest::kTarsaRB, imem(zktest::kTarsaRB, c00) + 0x40000, StatusCode::OK},
      {"tarsa-rb, core 1's IMEM", zktest::kTarsaRB, imem(zktest::kTarsaRB, c01) + 0x40000,
       StatusCode::Model_BrokenKPX},
      {"tarsa-rb, cluster 1 core 0's IMEM", zktest::kTarsaRB, imem(zktest::kTarsaRB, c10) + 0x40000,
       StatusCode::Model_BrokenKPX},
      {"tarsa-rb, past its RMEM into core 1's BUFFER", zktest::kTarsaRB, imem(zktest::kTarsaRB, c01) - 0x800000 - 0x80,
       StatusCode::Model_BrokenKPX},
      {"bellmir-ra, its own IMEM", zktest::kBellmirRA, imem(zktest::kBellmirRA, c00) + 0x40000, StatusCode::OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    infertest::ModelSpec spec;
    spec.hardware = c.hardware;
    kpx::Bundle bundle = infertest::inferBundle(spec);
    kpx::SectionBinary cache;
    cache.sectionIdentifier = kpx::SectionIdentifier::IMEM_CACHE;
    cache.payloadPath = payload;
    cache.payloadSize = 256;
    kpx::Target target = zktest::makeTarget(bundle.getCores().at(0), c.address);
    target.absolute = true;
    cache.targets = {target};
    std::vector<kpx::SectionBinary> sections = bundle.getSectionBinaries();
    sections.push_back(cache);
    bundle.setSectionBinaries(sections);
    const std::string path = files_.write(zktest::modelFor(spec.hardware, {bundle}), kpx::kVersion6);

    zktest::LogCapture log;
    const model_run::RunOutcome outcome = run(readBytes(path), c.what);
    EXPECT_EQ(outcome.created, c.created) << outcome.describe();
    if (c.created == StatusCode::OK) {
      EXPECT_EQ(outcome.request.status, StatusCode::OK) << outcome.describe();
    } else {
      EXPECT_TRUE(log.contains(spdlog::level::err,
                               fmt::format("Section binary 1 (IMEM CACHE) of bundle 0 is placed on core 0x10001 at "
                                           "0x{:x} (256 bytes), outside the on-chip memory of the model's cores: the "
                                           "model may write only there.",
                                           c.address)));
    }
  }
}

}  // namespace
