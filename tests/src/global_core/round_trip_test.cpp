// Every image the builder makes, read back by an executor's decoder written
// apart from it, must give the ops it was made from: payloads in their slots,
// start-info blocks, copies, syncs, batches, size announcements and chunk
// padding, for single executors and dual pairs and several chunk lengths.

#include <gtest/gtest.h>

#include <random>

#include "emu/scenario_decoder.h"
#include "global_core/scenario_linking.h"
#include "scenario_round_trip.h"
#include "scenario_test_support.h"

namespace {

using namespace gc_test;
using emu::gc::DecodedScenario;
using emu::gc::DecodeError;
using emu::gc::decodeScenario;
using Lists = std::vector<std::vector<gcs::HLOp>>;

// Makes op lists that the builder must accept, from a fixed seed, so that a failing list number
// leads to the same list again in the same build. Every draw moves the one generator on, so adding
// or reordering draws changes all the lists that follow.
class OpMaker {
 public:
  explicit OpMaker(uint32_t seed) : rng_(seed) {}

  // The bound must be at least 1, because bound - 1 would wrap around for 0.
  size_t below(size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(rng_); }

  // The value is widened before the shift so that its top bits survive. The result is a multiple
  // of 16 below 2^36, hence aligned and packable with an address shift of 4.
  uint64_t alignedAddress() { return uint64_t{std::uniform_int_distribution<uint32_t>()(rng_)} << 4; }

  // Anything but a rendezvous (Sync or ClusterRun).
  gcs::HLOp localOp() {
    const auto seed = static_cast<uint8_t>(below(256));
    switch (below(9)) {
      case 0:
      case 1:
      case 2: {
        // Few sizes, so that neighbours often batch.
        const size_t sizes[] = {0, 4, 16, 16, 40};
        // Gives 64 to 65472 in steps of 64, the whole range that a RunLocal may ask for.
        const auto imem = static_cast<uint32_t>(64 * (1 + below(1023)));
        return runLocal(sizes[below(5)], imem, {alignedAddress(), alignedAddress(), alignedAddress(), alignedAddress()},
                        seed);
      }
      case 3: return runLocalOnCore(below(300), static_cast<uint32_t>(below(4)), seed);
      case 4:
      case 5: return runGlobal(below(300), seed);
      // One copy in four has size 0, which the builder drops, so the lists also cover a dropped op
      // between two RunLocals.
      case 6: return copyData(alignedAddress(), alignedAddress(), static_cast<uint32_t>(16 * below(4)));
      // Kinds from 6 up are unknown to the builder and leave nothing in the image.
      case 7: return ofKind(static_cast<uint32_t>(6 + below(100)));
      default: return syncOp();
    }
  }

  // Holds 0 to 13 ops, so empty lists are tried too.
  std::vector<gcs::HLOp> singleList() {
    std::vector<gcs::HLOp> ops;
    const size_t count = below(14);
    for (size_t i = 0; i < count; ++i) ops.push_back(localOp());
    return ops;
  }

  // Two lists that meet at the same rendezvous points in the same order.
  Lists dualPair() {
    std::vector<gcs::HLOp> rendezvous;
    const size_t count = below(5);
    // The shared ops are made once, before either list, so both executors get the same kind and
    // payload at each meeting point.
    for (size_t i = 0; i < count; ++i) rendezvous.push_back(below(2) == 0 ? syncOp() : clusterRun(below(200)));
    Lists lists(2);
    for (std::vector<gcs::HLOp>& list : lists) {
      // Runs once more than there are rendezvous, to put local ops after the last one as well as
      // before the first.
      for (size_t i = 0; i <= rendezvous.size(); ++i) {
        const size_t between = below(4);
        for (size_t k = 0; k < between; ++k) {
          gcs::HLOp op = localOp();
          // localOp can return a sync. In a pair that would be a meeting point the other list
          // lacks, so it is left out.
          if (op.kind != Kind::Sync) list.push_back(std::move(op));
        }
        if (i < rendezvous.size()) list.push_back(rendezvous[i]);
      }
    }
    return lists;
  }

 private:
  std::mt19937 rng_;
};

bool endsWithSync(const std::vector<gcs::HLOp>& ops) { return !ops.empty() && ops.back().kind == Kind::Sync; }

// Links the lists and compares each decoded image with its own list. Two lists count as a dual
// pair; one or three are linked as single executors.
void expectRoundTrip(const gcs::GcAbi& abi, const Lists& lists, const std::string& where) {
  const std::vector<gcs::LinkedScenario> linked = gcs::buildScenarios({abi, lists});
  ASSERT_EQ(linked.size(), lists.size()) << where;
  const bool dual = lists.size() == 2;
  // The expected rule is that both executors of a pair get a trailing sync unless both lists
  // already end with one. The test looks at the very last op, so a sync followed by a dropped copy
  // does not count as an ending sync.
  const bool trailingSync = dual && !(endsWithSync(lists[0]) && endsWithSync(lists[1]));
  for (size_t gc = 0; gc < lists.size(); ++gc) {
    DecodedScenario decoded;
    try {
      decoded = decodeScenario(linked[gc].blob, abi);
    } catch (const DecodeError& e) {
      ADD_FAILURE() << where << ", executor " << gc << ": " << e.what();
      // An image that cannot be decoded is recorded as a failure, and the other executor is still
      // checked.
      continue;
    }
    EXPECT_EQ(decoded.command_words, linked[gc].words.size()) << where;
    EXPECT_EQ(roundTripMismatch(lists[gc], dual, trailingSync, decoded), "") << where << ", executor " << gc;
  }
}

std::vector<std::pair<std::string, gcs::GcAbi>> interfaces() {
  std::vector<std::pair<std::string, gcs::GcAbi>> result;
  // Short chunks force padding at many places in the command stream. Each length is tried with the
  // NOP as it is and with a longer one; the first entry holds its own copy, so changing abi
  // afterwards does not touch it.
  for (const uint32_t chunk : {16u, 7u, 5u, 3u, 2u, 1u}) {
    gcs::GcAbi abi = fullAbi();
    abi.scenario_chunk = chunk;
    result.emplace_back("chunk " + std::to_string(chunk), abi);
    // A two-word NOP pads with its first word alone.
    abi.ops["NOP"].words = 2;
    abi.ops["NOP"].fields.push_back({"filler", 40, 8, true, 0x5A});
    result.emplace_back("chunk " + std::to_string(chunk) + ", two-word NOP", abi);
  }
  return result;
}

TEST(RoundTrip, SingleExecutors) {
  for (const auto& [name, abi] : interfaces()) {
    // Made anew for each interface, so all of them are tested with the same 40 lists.
    OpMaker maker(1234);
    for (int i = 0; i < 40; ++i) expectRoundTrip(abi, {maker.singleList()}, name + ", list " + std::to_string(i));
  }
}

TEST(RoundTrip, DualPairs) {
  for (const auto& [name, abi] : interfaces()) {
    OpMaker maker(99);
    for (int i = 0; i < 40; ++i) expectRoundTrip(abi, maker.dualPair(), name + ", pair " + std::to_string(i));
  }
}

TEST(RoundTrip, ThreeSingleExecutors) {
  OpMaker maker(7);
  for (int i = 0; i < 10; ++i) {
    expectRoundTrip(fullAbi(), {maker.singleList(), maker.singleList(), maker.singleList()}, std::to_string(i));
  }
}

// The decoder must notice what a faulty builder would get wrong, or the
// round trips above would prove nothing.
TEST(RoundTrip, DecoderNoticesDamage) {
  const gcs::GcAbi abi = fullAbi();
  // These ops lower to SET_IMEM_DMA_SIZE, RUN_GLOBAL, SET_BATCH_COUNT, RUN_LOCAL, COPY_DATA and
  // HALT, and the damages below index them in that order. The slots start at 0, 128 and 192 within
  // the payload area.
  const std::vector<gcs::HLOp> ops = {runGlobal(100), runLocal(16), runLocal(16), copyData(0x10, 0x20, 0x30)};
  const std::vector<uint8_t> blob = gcs::buildScenarios({abi, {ops}})[0].blob;
  ASSERT_EQ(roundTripMismatch(ops, false, false, decodeScenario(blob, abi)), "");

  // Empty means that the damage went unnoticed. A refusal by the decoder and a mismatch in the
  // comparison both count as noticing.
  auto verdict = [&](const std::vector<uint8_t>& damaged) -> std::string {
    try {
      const std::string mismatch = roundTripMismatch(ops, false, false, decodeScenario(damaged, abi));
      return mismatch.empty() ? "" : "mismatch: " + mismatch;
    } catch (const DecodeError& e) {
      return std::string("refused: ") + e.what();
    }
  };
  const DecodedScenario decoded = decodeScenario(blob, abi);
  const size_t area = decoded.command_area;
  struct Damage {
    std::string what;
    size_t byte;
    uint8_t value;
  };
  // Each entry overwrites one byte. In a RunLocal slot the block starts 16 bytes in, after the
  // payload: the image size is at byte 0 of it, core 2's address at byte 12, and byte 20 lies past
  // the five entries. Zero is a real change to a payload byte because payloadBytes never produces
  // it.
  const std::vector<Damage> damages = {
      {"command area padding", 4 * decoded.command_words + 1, 1},
      {"first slot's payload", area + 5, 0},
      {"first slot's padding", area + 100, 9},
      {"a RUN_GLOBAL offset moved by 64", 4 * decoded.ops[1].word + 4,
       static_cast<uint8_t>(blob[4 * decoded.ops[1].word + 4] + 64)},
      {"the batch count", 4 * decoded.ops[2].word, 3},
      {"start-info imem size", area + 128 + 16, 0},
      {"second RunLocal's core 2 address", area + 192 + 16 + 12, 0x77},
      {"a start-info byte outside the entries", area + 128 + 16 + 20, 1},
      {"copy size", 4 * decoded.ops[4].word + 12, 0x40},
      {"an opcode", 4 * decoded.ops.back().word + 3, 0x30},
  };
  for (const Damage& damage : damages) {
    std::vector<uint8_t> damaged = blob;
    ASSERT_LT(damage.byte, damaged.size()) << damage.what;
    // A damage that writes the value already there would change nothing, and the check below would
    // then blame the decoder.
    ASSERT_NE(damaged[damage.byte], damage.value) << damage.what;
    damaged[damage.byte] = damage.value;
    EXPECT_NE(verdict(damaged), "") << damage.what;
  }
  // The last slot is exactly 64 bytes long, so this removes the second RunLocal's slot whole.
  std::vector<uint8_t> shorter(blob.begin(), blob.end() - 64);
  EXPECT_NE(verdict(shorter), "") << "a slot cut off";
  std::vector<uint8_t> longer = blob;
  longer.resize(blob.size() + 64, 0);
  EXPECT_NE(verdict(longer), "") << "bytes after the last slot";
}

}  // namespace
