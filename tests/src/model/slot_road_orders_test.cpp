// Fixed-address files whose layer-graph variants run their bundles in
// orders of their own: a request runs exactly the bundles its variant's
// layers name, in layer order (its road), skipping some, running one
// twice, or going down the bundle indices, and two variants may share
// bundles. A bundle that reads on the card what an earlier one wrote must
// run where that writer's run of the same request wrote it, in the
// request's slot, and the request keeps its slot until the last step of
// its road has run. Each file loads (but the shape of two branches joined
// on the card, which is refused, naming bundles and cores, and the roads
// that begin or end where the file keeps a tensor on the card, which are
// refused naming the variant, layer and tensor), and every
// variant's requests give the values its road makes: alone, from four
// threads at once on a card that steps its programs' writes beside another
// user taking its cores, with slot 0 held so that they run in the second,
// and on a model of one slot. No request of a file that loaded fails for
// want of a core.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chain_fixture.h"
#include "chain_requests.h"
#include "log_capture.h"
#include "slot_requests.h"

namespace slotroadorderstest {
namespace {

using namespace chaintest;
using Mode = kpx::CoreMode;

LayerInput onCard(std::vector<size_t> writers) { return {std::move(writers), HandOver::OnCard}; }

struct Row {
  std::string name;
  size_t layers;
  // Per bundle, its inputs.
  Inputs inputs;
  // Per variant, its road.
  std::vector<std::vector<size_t>> roads;
  // Pairs {a, b}: bundle a writes its output where bundle b writes its own.
  std::vector<std::pair<size_t, size_t>> outputsAt{};
  // Per bundle, its core mode; none: every bundle Single on c00-c03.
  std::vector<Mode> modes{};
  // Where creation refuses the file (no placement the scheduler keeps
  // serves every request): how the error it logs begins, naming the
  // request's bundles and cores and the bundle left without one.
  std::string refusal{};
  // Whether a road begins at a bundle that another reads into on the card
  // (ChainSpec::headsReadTheUser).
  bool headsReadTheUser = false;
  // Bundles whose output the file keeps on the card though a road gives
  // it to the user (ChainSpec::keptOnCard).
  std::vector<size_t> keptOnCard{};
  // Where creation refuses the file for a layer graph whose tensors the
  // host would move to or from where the file keeps them on the card: the
  // whole error.
  std::string graphRefusal{};
};

ChainSpec specOf(const Row& row) {
  ChainSpec spec{"road orders", zktest::kTarsaRB, false, Words::Split, row.layers, false, kLocalCores};
  spec.layerInputs = row.inputs;
  spec.roads = row.roads;
  spec.outputsAt = row.outputsAt;
  spec.modes = row.modes;
  spec.headsReadTheUser = row.headsReadTheUser;
  spec.keptOnCard = row.keptOnCard;
  return spec;
}

// Creation refuses the file, as ChainCard creates it: Model_BrokenKPX, no
// model, and the one error that says why: beginning with `refusal` and
// ending with `tail`.
void expectRefused(const ChainSpec& spec, const std::string& refusal,
                   const std::string& tail = "It would read on the card what its own bundles did not write.") {
  ChainFiles files;
  zktest::LogCapture log;
  const ModelConfig config = spec.modes.empty() ? singleConfig(spec.cores) : ModelConfig{};
  StatusCode status = StatusCode::InternalError;
  const std::unique_ptr<ModelImpl> model = ModelImpl::create(files.write(spec), withSlots(config, 2), status);
  EXPECT_EQ(model, nullptr);
  EXPECT_EQ(status, StatusCode::Model_BrokenKPX);
  const std::vector<std::string> errors = log.messages(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors[0].rfind(refusal, 0), 0u) << errors[0];
  EXPECT_EQ(errors[0].substr(errors[0].size() - std::min(errors[0].size(), tail.size())), tail) << errors[0];
}

// The row's file loads with two activation slots and with one, and every
// variant's requests give the values of its road, none failing for want of
// a core; or creation refuses it as the row says. A row that fails leaves
// the later rows to run.
void expectRoadValuesOf(const Row& row) {
  SCOPED_TRACE(row.name);
  const ChainSpec spec = specOf(row);
  if (!row.refusal.empty()) return expectRefused(spec, row.refusal);
  if (!row.graphRefusal.empty()) return expectRefused(spec, row.graphRefusal, row.graphRefusal);
  expectRoadValues(spec);
}

// Every bundle Single on c00-c03 and every hand-over on the card, but where
// a row says otherwise.
TEST(SlotRoadOrders, EveryVariantGivesTheValuesOfItsRoadInEitherSlotAndWithOneSlot) {
  const Inputs branches{{kModelInput}, {onCard({0})}, {onCard({1})}, {onCard({0})}, {onCard({3})},
                        {onCard({2}), onCard({4})}};
  const std::vector<Mode> multiStem{Mode::Multi, Mode::Single, Mode::Single,
                                    Mode::Single, Mode::Single, Mode::Single};
  const std::string kJoinRefused =
      "A request that runs bundle 4 on core 0x10001, bundle 2 on core 0x10002 leaves bundle 5 no core to run on: ";
  const Row rows[] = {
      // Two input shapes meet in a common tail: variant 0 runs 0 then 2,
      // variant 1 runs 1 then 2, both heads writing the tail's input at the
      // same addresses. The tail's writer is its own request's head: taken
      // for the other head, which the request never runs, the tail runs on
      // a core its head did not write, or reads at the other slot's
      // addresses.
      {"two heads of their own, one tail", 3, {{kModelInput}, {kModelInput}, {onCard({0})}}, {{0, 2}, {1, 2}},
       {{1, 0}}},
      // The same with the tail as bundle 0, before both heads: its writer is
      // a later bundle of the file, 1 or 2 by the variant, which a search
      // among the bundles before it never finds.
      {"two heads of their own, the tail bundle 0", 3, {{onCard({1})}, {kModelInput}, {kModelInput}},
       {{1, 0}, {2, 0}}, {{2, 1}}},
      // A Multi stem writes every core's place; branch A (1, 2) and branch
      // B (3, 4) follow it, and 5 joins them, reading on the card both
      // branches' last outputs. The road lists branch B first, and memory
      // is reused in that order: 2's output lies where 3's lay, which 4 has
      // read by then. Taken in index order, 3 would be the last to write
      // what 5 reads there, and 5 would follow branch B's core alone, away
      // from where 2 wrote. Both branches may run wherever the stem wrote,
      // and nothing keeps a request's second branch beside its first: one
      // that ran them on different cores leaves the join no core, and the
      // file is refused for it.
      {"two branches after a Multi stem, A's last output where B's head's lay", 6, branches,
       {{0, 3, 4, 1, 2, 5}}, {{2, 3}}, multiStem, kJoinRefused},
      // The same with 2's output where the stem's lay, which 1 has read by
      // then. Taken in index order, 3 would read what 2 wrote, one chain of
      // cores from 1 to 5, and creation could not see that a request may
      // reach the join with no core left for it (a third of them did).
      {"two branches after a Multi stem, A's last output where the stem's lay", 6, branches,
       {{0, 3, 4, 1, 2, 5}}, {{2, 0}}, multiStem, kJoinRefused},
      // Variant 0 runs 0, 1, 2; variant 1 skips 1. Bundle 1 takes 0's output
      // through the host, so it may run on any core, and writes over the
      // bytes 0 left for 2: 2's writer is 1 on the first road and 0 on the
      // second. A request of variant 1 that took 1 for 2's writer, though it
      // never runs 1, would leave 2 free to run off 0's core and slot.
      {"a variant that bypasses bundle 1", 3, {{kModelInput}, {{{0}, HandOver::HostOwnPlace}}, {onCard({0})}},
       {{0, 1, 2}, {0, 2}}, {{1, 0}}},
      // Road 0, 2, 1: bundle 1 reads on the card what 2 wrote, and 2 what 0
      // wrote; the bundle that runs last has the lowest index but one.
      {"bundle 1 reads what bundle 2 wrote", 3, {{kModelInput}, {onCard({2})}, {onCard({0})}}, {{0, 2, 1}}},
      // One chain down the bundle indices, each step reading the one before
      // it on the road: every hand-over comes from a higher index, and the
      // request's first step is its highest bundle.
      {"one chain down the indices", 3, {{onCard({1})}, {onCard({2})}, {kModelInput}}, {{2, 1, 0}}},
      // Road 0, 1, 2, 1: two layers of the graph name bundle 1. Bundle 2
      // writes over the bytes 0 left for 1, so that 1's second run reads
      // what 2 wrote where its first read 0's. The request's last step is
      // that second run: its slot stays held, and its later steps on the
      // cores of their writers, until that run has read and written.
      {"bundle 1 runs again last", 3, {{kModelInput}, {onCard({0})}, {onCard({1})}}, {{0, 1, 2, 1}}, {{2, 0}}},
      // Roads 0, 2, 4 and 1, 3, 5, each step reading on the card the step
      // before it on its own road. The two variants' steps share places (1
      // writes where 0 does, 3 where 2 does, 5 where 4 does), so that the
      // bundles of the other road, which a request never runs, lie between
      // each writer and its reader by index and write what the reader
      // reads.
      {"two interleaved variants", 6,
       {{kModelInput}, {kModelInput}, {onCard({0})}, {onCard({1})}, {onCard({2})}, {onCard({3})}},
       {{0, 2, 4}, {1, 3, 5}}, {{1, 0}, {3, 2}, {5, 4}}},
      // Variant 0 runs 0, 1, 2, each step reading on the card what the one
      // before it wrote; variant 1 begins at 1, whose layer takes the
      // variant's model input, which the file keeps on the card. No step
      // of variant 1's road writes what 1 reads, and the host writes no
      // input kept on the card: a request would read what variant 0's
      // requests left there, another user's values. Refused.
      {"a variant that begins at the other's reader on the card", 3,
       {{kModelInput}, {onCard({0})}, {onCard({1})}}, {{0, 1, 2}, {1, 2}}, {}, {}, {}, true, {},
       "Model variant 1: layer layer1 reads tensor \"in0.2x4x64\" on the card, where its bundle 1 keeps input 0, "
       "but no earlier NPU layer of the variant writes it there, and the host writes no input kept on the card."},
      // The same chain, variant 1 ending at 1, whose output the file keeps
      // on the card for 2: variant 1's layer graph gives it to the user,
      // and the host reads back no output kept on the card: a request
      // would give the user zeros. Refused.
      {"a variant that ends at a bundle whose output stays on the card", 3,
       {{kModelInput}, {onCard({0})}, {onCard({1})}}, {{0, 1, 2}, {0, 1}}, {}, {}, {}, false, {1},
       "Model variant 1: model output \"y1\" is kept on the card by the NPU layer that writes it, and the host "
       "reads back no output kept there."},
  };
  for (const Row& row : rows) expectRoadValuesOf(row);
}

}  // namespace
}  // namespace slotroadorderstest
