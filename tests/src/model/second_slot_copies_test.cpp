// Fixed-address models with two activation slots whose buffers hold 4-byte
// elements. The second slot copies each hand-over group's activation span
// (its lowest input to the furthest byte its outputs take) after the
// model's sections, one group after another: a span counted in elements
// instead of bytes is a quarter of what the bundles write there. A request
// held to the second slot gives the lone request's values, and the card's
// journal shows every write of it inside the copy of its bundle's group,
// the copies apart.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "activation_layout_peer.h"
#include "chain_fixture.h"
#include "graph/activation_layout.h"
#include "log_capture.h"
#include "model_on_card.h"

namespace secondslottest {
namespace {

using namespace chaintest;

// A Float32 buffer of a bundle: where it lies (from the start of the core's
// DDR window), its shape, and whether it stays on the card (InNPU).
struct Place {
  uint64_t offset = 0;
  kpx::Shape3 shape{1, 1, 64};
  bool onCard = false;
};

uint64_t bytesOf(const kpx::Shape3& shape) { return uint64_t{shape[0]} * shape[1] * shape[2] * 4; }

// A bundle whose program copies its input's bytes to its output, both moved
// by the activation offset of the slot the request runs in.
struct Layer {
  Place in;
  Place out;
};

struct Layout {
  const char* what;
  std::vector<Layer> layers;
  // The layer graph over them, and the dimensions of its inputs in order.
  zktest::LayerGraph graph;
  std::vector<std::vector<int64_t>> inputs;
  // Where the programs' DDR section lies.
  uint64_t sections = 0x200000;  // past every buffer
  // Where an IMEM CACHE section of bundle 0, with bytes the launch uploads,
  // lies; none without one.
  std::optional<uint64_t> cache{};
};

// The bytes of the IMEM CACHE section.
std::vector<uint8_t> cacheBytes() {
  std::vector<uint8_t> bytes(0x800);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

class SecondSlotModel {
 public:
  explicit SecondSlotModel(const Layout& layout) : acc_(zktest::kTarsaRB.name), layers_(layout.layers) {
    acc_.card().attachProgram(c00, emu::programs::interpreter());
    if (model_.create(write(layout), withSlots(singleConfig({c00}), 2))) model_.launch(acc_);
  }

  bool ready() const { return model_.ready(); }
  ModelImpl& model() { return *model_; }
  zktest::EmulatedAccelerator& acc() { return acc_; }
  uint64_t ddr() const { return sectionOf(zktest::kTarsaRB.name, c00, Section::DDR); }

  // The outputs of a request of the inputs, in order.
  StatusCode infer(std::vector<std::vector<float>> values, const std::vector<std::vector<int64_t>>& dims,
                   std::vector<std::vector<float>>& results) {
    std::vector<NDArray<float>> inputs;
    for (size_t i = 0; i < values.size(); ++i) inputs.emplace_back(values[i].data(), dims[i]);
    std::vector<NDArray<float>> outputs;
    const StatusCode status = model_->infer<float, float>(inputs, outputs, MemoryFormat::HWC, 0, {});
    results.clear();
    for (const NDArray<float>& output : outputs) results.emplace_back(output.data(), output.data() + output.size());
    return status;
  }

  // Where the second slot puts each bundle's activations: [lowest input,
  // furthest output byte) of its hand-over group, moved by the group's
  // offset, as the test's own layout has the bytes.
  std::vector<std::pair<uint64_t, uint64_t>> secondSlotCopies() {
    const ActivationLayout& activations = Peer::activationLayout(*model_);
    const std::vector<int32_t>& groups = ActivationLayoutTestPeer::handOverGroups(activations);
    std::vector<std::pair<uint64_t, uint64_t>> spans(layers_.size(), {UINT64_MAX, 0});
    for (size_t b = 0; b < layers_.size(); ++b) {
      auto& span = spans[static_cast<size_t>(groups[b])];
      span.first = std::min(span.first, ddr() + layers_[b].in.offset);
      span.second = std::max(span.second, ddr() + layers_[b].out.offset + bytesOf(layers_[b].out.shape));
    }
    std::vector<std::pair<uint64_t, uint64_t>> copies;
    for (size_t b = 0; b < layers_.size(); ++b) {
      if (groups[b] != static_cast<int32_t>(b)) continue;
      const uint64_t offset = activations.getActivationOffset(static_cast<int32_t>(b), 1, true);
      copies.emplace_back(spans[b].first + offset, spans[b].second + offset);
    }
    return copies;
  }

 private:
  std::string write(const Layout& layout) {
    const std::string hardware = zktest::kTarsaRB.name;
    const std::vector<kpx::CoreConfig> cores = zktest::designate(kpx::CoreMode::Single, {c00});
    std::vector<kpx::Bundle> bundles;
    for (size_t b = 0; b < layout.layers.size(); ++b) {
      const Layer& layer = layout.layers[b];
      kpx::Bundle bundle = zktest::makeBundle(cores);
      const auto buffer = [&](const Place& place, auto make) {
        auto io = make(place.shape, place.shape, place.shape, {deviceTarget(cores[0], ddr() + place.offset)});
        io.npuDataType = kpx::DataType::Float32;
        io.scales = {1.0f};
        if (place.onCard) io.ioType = kpx::IOType::InNPU;
        return io;
      };
      bundle.setInputs({buffer(layer.in, zktest::makeInput)});
      bundle.setOutputs({buffer(layer.out, zktest::makeOutput)});
      bundle.setRmemIds(offsetWords(Words::Whole));
      emu::isa::ProgramBuilder program(hardware);
      program.marker();
      program.sourceAndTarget(ddr() + layer.in.offset, ddr() + layer.out.offset)
          .addRmemToSource(kInWord)
          .addRmemToTarget(kInWord)
          .copy(static_cast<uint32_t>(bytesOf(layer.in.shape)));
      const kpx::Target imem = deviceTarget(cores[0], sectionOf(hardware, c00, Section::IMEM));
      std::vector<kpx::SectionBinary> sections{
          zktest::makeSection(kpx::SectionIdentifier::DDR_IMEM, chaintest::kProgramSize,
                              {deviceTarget(cores[0], ddr() + layout.sections + b * chaintest::kProgramSize)}),
          files_.section(kpx::SectionIdentifier::IMEM_INITSTART, emu::isa::bytesOf(program.close()), {imem})};
      if (b == 0 && layout.cache)
        sections.push_back(files_.section(kpx::SectionIdentifier::IMEM_CACHE, cacheBytes(),
                                          {deviceTarget(cores[0], ddr() + *layout.cache)}));
      bundle.setSectionBinaries(sections);
      bundles.push_back(std::move(bundle));
    }
    return files_.write(zktest::modelFor(zktest::kTarsaRB, std::move(bundles), {layout.graph.document()}));
  }

  zktest::ModelFiles files_;
  zktest::EmulatedAccelerator acc_;
  std::vector<Layer> layers_;
  ModelOnCard model_;
};

// User values of a buffer of the dimensions, apart from those of the
// buffer `seed`.
std::vector<float> valuesOf(const std::vector<int64_t>& dims, int seed) {
  int64_t count = 1;
  for (const int64_t d : dims) count *= d;
  std::vector<float> values(static_cast<size_t>(count));
  for (size_t e = 0; e < values.size(); ++e) values[e] = static_cast<float>(e) * 0.25f + static_cast<float>(seed) * 1000;
  return values;
}

Layout outputBetweenAHandOver() {
  // Bundle 0's output of 4096 bytes ends 0x2800 past its input, a count of
  // its 1024 elements 0x1c00; between the two layers of the pair 1 -> 2,
  // which hand over at the lowest address of their own span.
  zktest::LayerGraph graph;
  graph.input("x0").input("x1").output("y").output("z");
  graph.npu("pair first", {"x1"}, {"h"}, 1).npu("apart", {"x0"}, {"y"}, 0).npu("pair second", {"h"}, {"z"}, 2);
  graph.shape("x0", {1, 1, 16, 64}).shape("y", {1, 1, 16, 64});
  for (const char* name : {"x1", "h", "z"}) graph.shape(name, {1, 1, 1, 64});
  return {"a Float32 output between two layers that hand over",
          {{{0x100000, {1, 16, 64}}, {0x101800, {1, 16, 64}}},
           {{0x110000}, {0x110100, {1, 1, 64}, true}},
           {{0x110100, {1, 1, 64}, true}, {0x110200}}},
          graph,
          {{1, 1, 16, 64}, {1, 1, 1, 64}}};
}

TEST(SecondSlotCopies, FourByteBuffersStayInTheirGroupsCopyAndGiveTheLoneValues) {
  {
    const Layout layout = outputBetweenAHandOver();
    SecondSlotModel card(layout);
    ASSERT_TRUE(card.ready());
    ActivationLayout& activations = Peer::activationLayout(card.model());
    ASSERT_EQ(activations.getSlotCount(), 2);
    std::vector<std::vector<float>> values;
    for (size_t i = 0; i < layout.inputs.size(); ++i) values.push_back(valuesOf(layout.inputs[i], static_cast<int>(i)));
    std::vector<std::vector<float>> lone;
    ASSERT_EQ(card.infer(values, layout.inputs, lone), StatusCode::OK);
    ASSERT_EQ(lone, values);  // each output a copy of one input

    // Only the second slot free: the request runs there.
    card.acc().card().journal().clear();
    std::vector<std::vector<float>> second;
    {
      const HeldSlot first(Peer::slotHandout(card.model()), {{}, 0, false});
      ASSERT_TRUE(first.slot());
      EXPECT_EQ(card.infer(values, layout.inputs, second), StatusCode::OK);
    }
    EXPECT_EQ(second, lone);

    const std::vector<std::pair<uint64_t, uint64_t>> copies = card.secondSlotCopies();
    for (size_t a = 0; a < copies.size(); ++a)
      for (size_t b = a + 1; b < copies.size(); ++b)
        EXPECT_TRUE(copies[a].second <= copies[b].first || copies[b].second <= copies[a].first)
            << "copies " << a << " and " << b << " overlap";
    emu::EventFilter writes;
    writes.kind = emu::EventKind::Write;
    writes.section = "DDR";
    for (const emu::Event& event : card.acc().card().journal().select(writes)) {
      const bool inCopy = std::any_of(copies.begin(), copies.end(), [&event](const auto& copy) {
        return event.address >= copy.first && event.address + event.size <= copy.second;
      });
      EXPECT_TRUE(inCopy) << "a write of " << event.size << " bytes at DDR + 0x" << std::hex
                          << event.address - card.ddr() << " outside the second slot's copies";
    }
  }
}

// An IMEM CACHE in device memory just above the activations, the programs'
// section far below them: the launch writes it where it lies and holds it,
// and the second slot's copy lies past it. Requests held to the second
// slot give the lone values and leave its bytes as the launch wrote them
// (a copy that counted only the device-memory kinds lay on it).
TEST(SecondSlotCopies, AnImemCacheInDeviceMemoryKeepsItsBytesUnderRequestsInTheSecondSlot) {
  zktest::LayerGraph graph;
  graph.input("x").output("y").npu("only", {"x"}, {"y"}, 0);
  graph.shape("x", {1, 1, 1, 64}).shape("y", {1, 1, 1, 64});
  Layout layout{"an IMEM CACHE just above the activations", {{{0x100000}, {0x100100}}}, graph, {{1, 1, 1, 64}},
                0x8000};
  layout.cache = 0x101000;
  SecondSlotModel card(layout);
  ASSERT_TRUE(card.ready());
  ASSERT_EQ(Peer::activationLayout(card.model()).getSlotCount(), 2);
  const uint64_t cache = card.ddr() + *layout.cache;
  const std::vector<uint8_t> expected = cacheBytes();
  const auto onCard = [&] {
    std::vector<uint8_t> bytes(expected.size());
    EXPECT_TRUE(card.acc().card().read(cache, bytes.data(), bytes.size()));
    return bytes;
  };
  ASSERT_EQ(onCard(), expected) << "the launch writes it where it lies";
  EXPECT_TRUE(card.acc().acc().holdsModelMemory(&card.model(), cache, expected.size()));
  for (const auto& [first, end] : card.secondSlotCopies())
    EXPECT_TRUE(end <= cache || cache + expected.size() <= first) << "the second slot's copy meets the cache";

  {
    const HeldSlot held(Peer::slotHandout(card.model()), {{}, 0, false});
    ASSERT_TRUE(held.slot());
    for (int t = 0; t < 4; ++t) {
      const std::vector<std::vector<float>> values{valuesOf(layout.inputs[0], t)};
      std::vector<std::vector<float>> results;
      EXPECT_EQ(card.infer(values, layout.inputs, results), StatusCode::OK);
      EXPECT_EQ(results, values) << "request " << t << " in the second slot";
    }
  }
  EXPECT_EQ(onCard(), expected) << "the requests left the cache as the launch wrote it";
  EXPECT_TRUE(card.acc().takeFaults().empty());
}

// A file whose second copy cannot fit its device memory: its buffer lies
// near the end of core 0's memory, where core 1's starts, and the copy of
// its span past slot 0 would run into that. The model runs in one slot,
// its requests from several threads at once give the lone values, and each
// launch says so once, naming the bundle and core.
TEST(SecondSlotCopies, WithoutRoomForACopyTheModelRunsInOneSlotAndEachLaunchSaysSo) {
  zktest::LayerGraph graph;
  graph.input("x").output("y").npu("only", {"x"}, {"y"}, 0);
  graph.shape("x", {1, 1, 1, 64}).shape("y", {1, 1, 1, 64});
  const Layout layout{"a buffer near the end of core 0's memory",
                      {{{0x7ff00000}, {0x7fff0000}}},
                      graph,
                      {{1, 1, 1, 64}},
                      0x7fe00000};
  const std::string said =
      "Bundle 0 has no room for a second activation slot in the device memory of core 0x10001, which ends at "
      "0x880000000: the model runs in one activation slot.";
  zktest::LogCapture log;
  SecondSlotModel card(layout);
  ASSERT_TRUE(card.ready());
  EXPECT_EQ(Peer::activationLayout(card.model()).getSlotCount(), 1);
  EXPECT_EQ(log.messages(spdlog::level::warn), std::vector<std::string>{said});

  std::vector<std::vector<float>> lone;
  for (int t = 0; t < 4; ++t) {
    std::vector<std::vector<float>> values{valuesOf(layout.inputs[0], t)};
    std::vector<std::vector<float>> results;
    ASSERT_EQ(card.infer(values, layout.inputs, results), StatusCode::OK);
    ASSERT_EQ(results, values);  // the output a copy of the input
    lone.push_back(values[0]);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < 20; ++r) {
        std::vector<std::vector<float>> results;
        if (card.infer({lone[static_cast<size_t>(t)]}, layout.inputs, results) != StatusCode::OK ||
            results != std::vector<std::vector<float>>{lone[static_cast<size_t>(t)]})
          ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);

  ASSERT_EQ(card.model().dispose(), StatusCode::OK);
  ASSERT_EQ(card.model().launch(card.acc().acc()), StatusCode::OK);
  EXPECT_EQ(log.messages(spdlog::level::warn), (std::vector<std::string>{said, said}));
}

}  // namespace
}  // namespace secondslottest
