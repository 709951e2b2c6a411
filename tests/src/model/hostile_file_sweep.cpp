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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "infer_fixture.h"
#include "model_run_harness.h"
#include "model_run_seeds.h"
#include "quenlark/summary.h"

namespace {

using namespace infertest;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// What a case may cost: creation, whatever the file says, is cheap beyond
// the index tables of its buffers; launch and the request cost what the
// model's buffers do, which the harness keeps small. A sanitizer's instrumentation and its shadow memory stretch both,
// so there only the time is bounded, and loosely.
constexpr double kCreateMilliseconds = kSanitized ? 2000.0 : 100.0;
constexpr uint64_t kCreateResidentBytes = 64ull << 20;
// The whole case: the creation's and a request the harness keeps small.
constexpr uint64_t kCaseResidentBytes = kCreateResidentBytes + 4 * model_run::kLargestRequestBytes;
constexpr size_t kDefaultChangedFiles = 800;

struct Seed {
  std::string name;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A number from the environment, or the fallback when it is unset or empty.
uint64_t fromEnvironment(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::strtoull(value, nullptr, 10);
}

class HostileFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { model_run::prepareLogging(); }

  // One model of each family and kind, as the fuzz target starts from.
  std::vector<Seed> seeds() {
    std::vector<Seed> list;
    for (const model_run::SeedFile& seed : model_run::writeSeeds(files_.directory()))
      list.push_back({seed.name, readBytes(seed.path)});
    EXPECT_EQ(list.size(), 4u);
    return list;
  }

  // Runs the bytes and checks what any file must keep to.
  model_run::RunOutcome run(const std::vector<uint8_t>& bytes, const std::string& what) {
    const model_run::RunOutcome outcome = model_run::runModelBytes(bytes.data(), bytes.size(), scratch_);
    EXPECT_FALSE(outcome.harmed()) << what << ": " << outcome.describe();
    // The index tables of the buffers a file describes cost what they
    // hold (a buffer is bounded by what a card could hold, not by the
    // file's length); everything else creation does is bounded outright.
    const double tableMegabytes = static_cast<double>(outcome.tableBytes) / (1 << 20);
    EXPECT_LT(outcome.createMilliseconds, kCreateMilliseconds * (1 + tableMegabytes / 4))
        << what << ": " << outcome.describe();
    if (!kSanitized) {
      // A channel-first table is made from a copy of the channel-last one.
      EXPECT_LT(outcome.createResidentGrowth, kCreateResidentBytes + 2 * outcome.tableBytes)
          << what << ": " << outcome.describe();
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

// The seeds themselves go all the way: the sweep reaches the request.
TEST_F(HostileFiles, SeedsRunToTheEnd) {
  for (const Seed& seed : seeds()) {
    const model_run::RunOutcome outcome = run(seed.bytes, seed.name);
    EXPECT_EQ(outcome.inferred, StatusCode::OK) << seed.name << ": " << outcome.describe();
  }
}

TEST_F(HostileFiles, EveryTruncationIsRefusedCleanly) {
  for (const Seed& seed : seeds()) {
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
    inferred += outcome.inferred == StatusCode::OK;
    if (HasFailure()) return;
  }
  // A sweep whose files all fail at the first step tests only the reader.
  if (cases >= 100) {
    EXPECT_GT(created, cases / 20) << created << " of " << cases << " created";
    EXPECT_GT(inferred, 0u);
  }
}

}  // namespace
