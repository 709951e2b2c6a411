// The activation layout of fixed-address models whose layers hand tensors
// over on the card across many layers: layer i reads what layer i - k
// wrote, each layer free to run on any of its cores. Each row decides the
// layout (the hand-over places and the check that every request finds a
// place), beside `host-fed`: the same layers with every input written by
// the host, which decides the same layout with no hand-over to check.
//
// And the creation and launch of whole models on an emulated card, whose
// layers read on the card what two earlier layers wrote: a host-fed Multi
// layer, first or last, beside n Single layers on four cores, layer i
// reading what layers i - 1 and i - 8 wrote. With the Multi layer first a
// request may run the Single layers on any core, and every reader is
// decided request by request; last, each reader is decided by the places
// its writers may take alone. Both check every request at creation and
// again at launch, over the places the launch has.
//
// And `one-room`: n Single layers on two cores, each writing its output
// right after the one before's and each reading on the card one room over
// all of them, beside the same layers fed by the host: the hand-overs a
// file asks for grow as the square of its layers, and their finding
// should grow no faster.
//
// And `create/one-room`: the creation alone (ModelImpl::create, two
// activation slots) of whole files of that family, written by the chain
// fixture: layer 0 fed by the host, layer i reading on the card one input
// that spans the outputs of layers 0 to i - 1, which lie back to back, 512
// bytes each, every layer's right after the one before's. Layer i has i
// writers, so a file of a few thousand layers asks for millions of
// hand-overs: the rows show how creation grows with the layers (250 to
// 3000), its time and its memory, and with the cores. On 2 cores (c00, c01),
// 4 (c00-c03) and 8 (c00-c03, c10-c13: two clusters), each with a program
// for every layer (`programs`) and with the first layer's alone
// (`first-program`), so that the programs' share shows apart. On c00-c03 two
// more forms: every other layer Multi (`single+multi`) or Global4
// (`single+global4`) on cluster 0, the same rooms read; a refused file is a
// figure too. Counters: `create_s`, the seconds of one creation; `created`,
// 1 or 0 when refused (the label names the refusal); `before_create_rss_mb`
// and `peak_rss_mb`, the process's peak resident memory before the first
// creation (the file written) and at the end of the row, in MiB: meant for a
// row run alone, one process each (the filter is a regex: a row's name runs
// on with /iterations:1/manual_time, and its `+` takes a backslash), e.g.
//
//   hand_over_check_bench --benchmark_filter='^create/one-room/8-cores/1000/programs/'
//   hand_over_check_bench --benchmark_filter='^create/one-room/4-cores/2000/single\+multi/'
//
// And the creation alone of the entangled files (entangled_files.h), two
// bundles each, whose reader asks finding the hand-overs for work by the
// square of its records, as an attacker's file may: `spread-output/n`, an
// output in n spans on c00 read by n placements, each across all of them
// (`across-all`; about 48 bytes of file a span), the same with each
// placement a byte further on than the one before (`shifted`: none reads
// the same bytes as another), and beside them the same records with each
// placement over a span of its own (`span-each`); `wide-inputs/<cores>/n`,
// n outputs read by n inputs, each across all of them, on c00 or on eight
// cores (c00-c03, c10-c13); `many-inputs/n`, n inputs each over an output
// of its own. The same counters, a row a process. Past the bound of the
// hand-overs' work a file is refused; what it cost to get there is the
// figure. And `repeated-reader/<steps>/<copies>`: a road of the writer and
// then the reader `steps` times, the reader's layer named again in the
// layer order, its one input placed `copies` times at one address (or a
// layer of its own a step: `layers`); and
// `relay/<steps>`: the same road over a reader that writes its output where
// it read its input, so that each step reads what the one before wrote.
// And `cycle-roads/<roads>/<steps>`: a host-fed Multi layer and nine
// Single layers on cluster 0 in a cycle, each reading what the one and the
// eight before it wrote, run by `roads` variants of `steps` steps and more,
// under every core mode the file has.
// And layer orders that name a few layers again and again over many input
// names (layer_order_files.h): `named-in-turn/<entries>/<inputs>/a-b`, two
// layers of one bundle of `inputs` inputs named in turn, beside `/a`, the
// order naming the first alone; `host-named-again/<entries>/<inputs>`, a
// host layer of `inputs` input names named `entries` times; and
// `flipping-outputs/<entries>/<outputs>`, an order whose every entry
// changes what `outputs` tensors hold, what such an order does cost.
//
// The other rows, in one run:
//
//   build/release/bench/hand_over_check_bench --benchmark_min_time=0.2 --benchmark_filter=-create/

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "chain_fixture.h"
#include "entangled_files.h"
#include "layer_order_files.h"

#include "graph/activation_layout.h"
#include "graph/npu_op_desc.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "model_kit.h"

namespace {

using namespace quenlark;

const Platform& platform() {
  static const Platform tarsa("tarsa-rb");
  return tarsa;
}

uint64_t ddrOf(CoreId core) {
  return platform()
      .getClusterInfo(static_cast<Platform::Cluster>(core.cluster))
      .getCoreInfo(static_cast<Platform::Core>(core.core))
      .getAddress(Platform::MemorySection::DDR);
}

// A layer of one input and one output of 256 bytes each; an input of
// more `channels` reads further.
kpx::Bundle layer(kpx::CoreMode mode, const std::vector<CoreId>& cores, uint64_t input, bool onCard, uint64_t output,
                  uint32_t channels = 16) {
  std::vector<kpx::CoreConfig> configs;
  std::vector<kpx::Target> ins, outs;
  for (const CoreId& core : cores) {
    configs.push_back(zktest::makeCore(static_cast<uint32_t>(core.cluster), static_cast<uint32_t>(core.core), mode));
    if (core.core == Core::GlobalCore) continue;
    ins.push_back(zktest::makeTarget(configs.back(), ddrOf(core) + input));
    outs.push_back(zktest::makeTarget(configs.back(), ddrOf(core) + output));
  }
  kpx::Bundle bundle = zktest::makeBundle(configs);
  const kpx::Shape3 shape{4, 4, 16};
  const kpx::Shape3 inShape{4, 4, channels};
  kpx::Input in = zktest::makeInput(inShape, inShape, inShape, ins);
  if (onCard) in.ioType = kpx::IOType::InNPU;
  bundle.setInputs({in});
  bundle.setOutputs({zktest::makeOutput(shape, shape, shape, outs)});
  bundle.setRmemIds({{kpx::RmemType::DramActivationOffset, 0, 1.0f, 0.0f}});
  return bundle;
}

const CoreId c00{Cluster::Cluster0, Core::Core0};
const CoreId c01{Cluster::Cluster0, Core::Core1};
const CoreId c02{Cluster::Cluster0, Core::Core2};
const CoreId c03{Cluster::Cluster0, Core::Core3};
const CoreId c0g{Cluster::Cluster0, Core::GlobalCore};

// A host-fed Multi layer on cluster 0 (where `multi`), then `layers`
// Single layers on `cores`, layer i from the k-th on reading what the one
// k before it wrote (onCard) or its own input from the host.
kpx::Model skipChain(bool multi, size_t layers, size_t k, const std::vector<CoreId>& cores, bool onCard) {
  std::vector<kpx::Bundle> bundles;
  if (multi) bundles.push_back(layer(kpx::CoreMode::Multi, {c00, c01, c02, c03, c0g}, 0x70000, false, 0x78000));
  for (size_t i = 0; i < layers; ++i) {
    const bool reads = onCard && i >= k;
    const uint64_t input = reads ? 0x100000 + (i - k) * 0x1000 : 0x80000 + i * 0x1000;
    bundles.push_back(layer(kpx::CoreMode::Single, cores, input, reads, 0x100000 + i * 0x1000));
  }
  return zktest::writeAndRead(zktest::makeModel(std::move(bundles)));
}

// `layers` Single layers on `cores`, each writing its output right after
// the one before's, and each reading one room over all of them (onCard),
// or its own input from the host: a reader of i layers' outputs, each
// its latest writer on every core.
kpx::Model oneRoom(size_t layers, const std::vector<CoreId>& cores, bool onCard) {
  std::vector<kpx::Bundle> bundles;
  const auto channels = static_cast<uint32_t>(16 * layers);
  for (size_t i = 0; i < layers; ++i) {
    const uint64_t input = onCard ? 0x100000 : 0x80000 + i * 0x1000;
    bundles.push_back(
        layer(kpx::CoreMode::Single, cores, input, onCard, 0x100000 + i * 0x100, onCard ? channels : 16));
  }
  return zktest::writeAndRead(zktest::makeModel(std::move(bundles)));
}

void decide(benchmark::State& state, const kpx::Model& model) {
  std::vector<NPUOpDesc> descs;
  for (const kpx::Bundle& bundle : model.getBundles()) {
    StatusCode status = StatusCode::InternalError;
    descs.emplace_back(bundle, platform(), status);
    if (status != StatusCode::OK) state.SkipWithError("a layer's description failed");
  }
  const IoRooms rooms = ioRoomsOf(descs);
  for (auto _ : state) {
    ActivationLayout layout;
    const StatusCode status = layout.initialize(model, false, 2, platform(), rooms);
    if (status != StatusCode::OK) state.SkipWithError("the layout was refused");
    benchmark::DoNotOptimize(layout.getSlotCount());
  }
}

// A host-fed Multi layer first or last, and `singles` Single layers on the
// four local cores of cluster 0, layer i reading on the card what layers
// i - 1 and i - 8 wrote, where they exist. The places lie a tensor apart,
// below the Single layers' programs; the Multi layer's program lies past
// theirs when it comes last.
chaintest::ChainSpec twoWriterChain(size_t singles, bool multiFirst) {
  using chaintest::HandOver;
  using chaintest::LayerInput;
  const LayerInput modelInput{{}, HandOver::HostOwnPlace};
  std::vector<std::vector<LayerInput>> inputs;
  for (size_t b = 0; b <= singles; ++b) {
    if (b == 0 || (!multiFirst && b == singles)) {
      inputs.push_back({modelInput});
      continue;
    }
    inputs.push_back({{{b - 1}, HandOver::OnCard}});
    if (b >= 8) inputs.back().push_back({{b - 8}, HandOver::OnCard});
  }
  chaintest::ChainSpec spec{multiFirst ? "multi first" : "multi last", zktest::kTarsaRB, false,
                            chaintest::Words::Split, inputs.size(), false, {c00, c01, c02, c03}};
  spec.modes.assign(inputs.size(), kpx::CoreMode::Single);
  (multiFirst ? spec.modes.front() : spec.modes.back()) = kpx::CoreMode::Multi;
  spec.layerInputs = std::move(inputs);
  spec.stride = chaintest::kBytes;
  if (!multiFirst) spec.clusterPrograms = chaintest::kPrograms + chaintest::kProgramSize;
  return spec;
}

// ModelImpl::create with two activation slots, then launch on a fresh
// emulated card, then dispose (not timed); the counters give create and
// launch apart, in seconds per iteration.
void createAndLaunch(benchmark::State& state, const chaintest::ChainSpec& spec) {
  using Clock = std::chrono::steady_clock;
  chaintest::ChainFiles files;
  const std::string path = files.write(spec);
  double create = 0, launch = 0;
  for (auto _ : state) {
    zktest::EmulatedAccelerator acc(spec.hardware.name);
    const Clock::time_point start = Clock::now();
    StatusCode status = StatusCode::InternalError;
    const std::unique_ptr<ModelImpl> model =
        ModelImpl::create(path, modeltest::withSlots(ModelConfig{}, 2), status);
    const Clock::time_point created = Clock::now();
    if (model == nullptr) {
      state.SkipWithError("the model was refused");
      break;
    }
    status = model->launch(acc.acc());
    const Clock::time_point launched = Clock::now();
    if (status != StatusCode::OK) state.SkipWithError("the launch failed");
    if (model->dispose() != StatusCode::OK) state.SkipWithError("the dispose failed");
    create += std::chrono::duration<double>(created - start).count();
    launch += std::chrono::duration<double>(launched - created).count();
    state.SetIterationTime(std::chrono::duration<double>(launched - start).count());
  }
  state.counters["create_s"] = benchmark::Counter(create, benchmark::Counter::kAvgIterations);
  state.counters["launch_s"] = benchmark::Counter(launch, benchmark::Counter::kAvgIterations);
}

// The one-room family as a whole file: `layers` layers, Single on `cores`
// but for every other one (the odd ones) of mode `other` on cluster 0 where
// given; layer 0 reads the model's input, layer i one room over the
// outputs of layers 0 to i - 1, on the card. The places lie a tensor
// apart from the first output, the programs past them all.
chaintest::ChainSpec oneRoomFile(size_t layers, std::vector<CoreId> cores, bool laterPrograms,
                                 std::optional<kpx::CoreMode> other) {
  using chaintest::kBytes;
  chaintest::ChainSpec spec{"one room", zktest::kTarsaRB, false, chaintest::Words::Split, layers, false,
                            std::move(cores)};
  spec.stride = kBytes;
  spec.programs = chaintest::Programs::FarAbove;
  // Each layer's program lies at its index from there: a cluster mode's on
  // the global core, whose memory is the first core's, beside the Single
  // layers' on it.
  spec.clusterPrograms = chaintest::kFarAbovePrograms;
  spec.laterPrograms = laterPrograms;
  spec.layerInputs.reserve(layers);
  spec.layerInputs.push_back({chaintest::kModelInput});
  for (size_t i = 1; i < layers; ++i) {
    chaintest::LayerInput room{std::vector<size_t>(i), chaintest::HandOver::OnCard};
    std::iota(room.writers.begin(), room.writers.end(), size_t{0});
    spec.layerInputs.push_back({std::move(room)});
  }
  if (!other) return spec;
  spec.modes.assign(layers, kpx::CoreMode::Single);
  for (size_t i = 1; i < layers; i += 2) spec.modes[i] = *other;
  if (*other == kpx::CoreMode::Global4) {
    // A Global4 layer's places count from the cluster's first output, on
    // the global core: its output there lies where a Single layer's would,
    // right after the one before's, in the memory the global core shares
    // with the first core.
    spec.outputSteps.resize(layers);
    std::iota(spec.outputSteps.begin(), spec.outputSteps.end(), size_t{0});
    const size_t apart = (chaintest::kFirstOutput - chaintest::kClusterFirstOutput) / kBytes;
    for (size_t i = 1; i < layers; i += 2) spec.outputSteps[i] += apart;
  }
  return spec;
}

double peakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

// ModelImpl::create of the file at path under the config, each iteration,
// with the counters of the create rows; a refusal is a figure here, not an
// error.
void createFile(benchmark::State& state, const std::string& path, const ModelConfig& config) {
  using Clock = std::chrono::steady_clock;
  const double before = peakRssMb();
  double create = 0;
  bool created = true;
  std::string refusal;
  for (auto _ : state) {
    // As a process's first creation finds it: without the freed blocks of
    // the file's records, whose pages would spare it its page faults.
    malloc_trim(0);
    const Clock::time_point start = Clock::now();
    StatusCode status = StatusCode::InternalError;
    const std::unique_ptr<ModelImpl> model = ModelImpl::create(path, config, status);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    create += seconds;
    if (model == nullptr) {
      created = false;
      refusal = statusCodeToString(status);
    }
  }
  state.counters["create_s"] = benchmark::Counter(create, benchmark::Counter::kAvgIterations);
  state.counters["created"] = created ? 1 : 0;
  state.counters["before_create_rss_mb"] = before;
  state.counters["peak_rss_mb"] = peakRssMb();
  if (!created) state.SetLabel("refused: " + refusal);
}

// ModelImpl::create of a one-room file (oneRoomFile's arguments), with two
// activation slots and the cores the chain cards use. The file is written
// (untimed) before the first.
void createOnly(benchmark::State& state, size_t layers, const std::vector<CoreId>& cores, bool laterPrograms,
                std::optional<kpx::CoreMode> other) {
  chaintest::ChainFiles files;
  std::string path;
  ModelConfig config;
  {
    // Gone before the creation: a long room's writers take tens of MiB.
    const chaintest::ChainSpec spec = oneRoomFile(layers, cores, laterPrograms, other);
    path = files.write(spec);
    config = modeltest::withSlots(spec.modes.empty() ? modeltest::singleConfig(spec.cores) : ModelConfig{}, 2);
  }
  createFile(state, path, config);
}

// ModelImpl::create of one of the entangled files (entangled_files.h) on
// its Single cores, with two activation slots. The records are gone before
// the creation: a file of 200,000 inputs holds hundreds of MiB of them.
void createEntangled(benchmark::State& state, const std::function<kpx::Model()>& make,
                     const std::vector<CoreId>& cores) {
  zktest::ModelFiles files;
  const std::string path = files.write(make());
  createFile(state, path, modeltest::withSlots(modeltest::singleConfig(cores), 2));
}

// The same for a file of several core modes, under the configuration's
// defaults (every mode the file has).
void createEntangledAnyMode(benchmark::State& state, const std::function<kpx::Model()>& make) {
  zktest::ModelFiles files;
  const std::string path = files.write(make());
  createFile(state, path, modeltest::withSlots(ModelConfig{}, 2));
}

void registerRows() {
  const std::vector<CoreId> four{c00, c01, c02, c03};
  struct Row {
    const char* name;
    bool multi;
    size_t layers;
    size_t k;
  };
  const Row rows[] = {
      {"multi+20/k10", true, 20, 10},
      {"multi+22/k11", true, 22, 11},
      {"multi+100/k8", true, 100, 8},
      {"single/20/k10", false, 20, 10},
  };
  for (const Row& row : rows) {
    for (const bool onCard : {true, false}) {
      const kpx::Model model = skipChain(row.multi, row.layers, row.k, four, onCard);
      benchmark::RegisterBenchmark((std::string(row.name) + (onCard ? "/on-card" : "/host-fed")).c_str(),
                                   [model](benchmark::State& state) { decide(state, model); })
          ->Unit(benchmark::kMicrosecond);
    }
  }
  for (const size_t layers : {250, 500, 1000})
    for (const bool onCard : {true, false}) {
      const kpx::Model model = oneRoom(layers, {c00, c01}, onCard);
      benchmark::RegisterBenchmark(
          ("one-room/" + std::to_string(layers) + (onCard ? "/on-card" : "/host-fed")).c_str(),
          [model](benchmark::State& state) { decide(state, model); })
          ->Unit(benchmark::kMillisecond);
    }
  for (const size_t singles : {300, 1000})
    for (const bool multiFirst : {true, false}) {
      const chaintest::ChainSpec spec = twoWriterChain(singles, multiFirst);
      benchmark::RegisterBenchmark(
          ("create+launch/" + std::to_string(singles) + (multiFirst ? "/multi-first" : "/multi-last")).c_str(),
          [spec](benchmark::State& state) { createAndLaunch(state, spec); })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  const std::vector<size_t> sizes{250, 500, 1000, 2000, 3000};
  const auto createRow = [](const std::string& name, size_t layers, const std::vector<CoreId>& cores,
                            bool laterPrograms, std::optional<kpx::CoreMode> other) {
    const auto row = [=](benchmark::State& state) { createOnly(state, layers, cores, laterPrograms, other); };
    benchmark::RegisterBenchmark(("create/one-room/" + name).c_str(), row)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  const CoreId c10{Cluster::Cluster1, Core::Core0};
  const CoreId c11{Cluster::Cluster1, Core::Core1};
  const CoreId c12{Cluster::Cluster1, Core::Core2};
  const CoreId c13{Cluster::Cluster1, Core::Core3};
  const std::pair<const char*, std::vector<CoreId>> coreSets[] = {
      {"2-cores", {c00, c01}},
      {"4-cores", four},
      {"8-cores", {c00, c01, c02, c03, c10, c11, c12, c13}},
  };
  for (const auto& [cores, set] : coreSets)
    for (const size_t layers : sizes)
      for (const bool laterPrograms : {true, false})
        createRow(std::string(cores) + "/" + std::to_string(layers) + (laterPrograms ? "/programs" : "/first-program"),
                  layers, set, laterPrograms, std::nullopt);
  for (const size_t layers : sizes) {
    createRow("4-cores/" + std::to_string(layers) + "/single+multi", layers, four, true, kpx::CoreMode::Multi);
    createRow("4-cores/" + std::to_string(layers) + "/single+global4", layers, four, true, kpx::CoreMode::Global4);
  }

  const auto entangledRow = [](const std::string& name, const std::function<kpx::Model()>& make,
                               const std::vector<CoreId>& cores) {
    benchmark::RegisterBenchmark(("create/" + name).c_str(),
                                 [=](benchmark::State& state) { createEntangled(state, make, cores); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  // About 48 bytes of file a span: 1,000 spans are 49 KB, 21,000 a MB.
  for (const size_t spans : {1000, 2000, 3000, 5000, 8000, 13000, 21000})
    entangledRow("spread-output/" + std::to_string(spans) + "/across-all",
                 [spans] { return zktest::spreadOutputModel(spans); }, {c00});
  entangledRow("spread-output/3000/span-each", [] { return zktest::spreadOutputModel(3000, false); }, {c00});
  // Each placement a byte further on: none is read twice.
  for (const size_t spans : {size_t{1000}, size_t{2000}, size_t{3000}})
    entangledRow("spread-output/" + std::to_string(spans) + "/shifted",
                 [spans] { return zktest::spreadOutputModel(spans, true, 1); }, {c00});
  // About 260 bytes of file a tensor on one core, 600 on eight.
  const std::vector<CoreId> eight{c00, c01, c02, c03, c10, c11, c12, c13};
  for (const size_t tensors : {500, 1000, 2000, 3000, 3800})
    entangledRow("wide-inputs/1-core/" + std::to_string(tensors),
                 [tensors] { return zktest::wideInputsModel(tensors, {c00}); }, {c00});
  for (const size_t tensors : {500, 1000, 1700, 2000})
    entangledRow("wide-inputs/8-cores/" + std::to_string(tensors),
                 [tensors, eight] { return zktest::wideInputsModel(tensors, eight); }, eight);
  entangledRow("many-inputs/200000", [] { return zktest::manyInputsModel(200000, {c00}); }, {c00});
  // A road that runs the reader again and again, its layer named again in
  // the layer order (two bytes of file a step), its one input placed
  // `copies` times at one address (about 26 bytes a copy): 20,000 x 20,000
  // is 521 KB.
  for (const auto& size : {std::pair<size_t, size_t>{100000, 1}, {400000, 1}, {500000, 1}, {1000, 1000}, {10000, 1000},
                           {10000, 10000}, {20000, 20000}})
    entangledRow("repeated-reader/" + std::to_string(size.first) + "/" + std::to_string(size.second),
                 [size] { return zktest::repeatedReaderModel(size.first, size.second); }, {c00});
  // The same with a layer a step, the layer graph as a compiler writes it:
  // 4,000 x 20,000 is 978 KB.
  entangledRow("repeated-reader/4000/20000/layers", [] { return zktest::repeatedReaderModel(4000, 20000, true); },
               {c00});
  // The same road over a reader that writes where it read: each step reads
  // what the one before wrote. 400,000 steps are 801 KB.
  for (const size_t steps : {10000, 30000, 100000, 200000, 400000, 500000})
    entangledRow("relay/" + std::to_string(steps), [steps] { return zktest::relayModel(steps); }, {c00});
  // Layer orders that name a few layers again and again over many input
  // names (three bytes of file an entry, two a name, about 500 bytes an
  // input of the bundle): two layers of one bundle in turn beside the order
  // naming the first alone, and a host layer named again. 315,000 entries
  // of layers of 100 inputs are 1.0 MB, 160,000 of 1,000 inputs 1.0 MB, and
  // 250,000 entries of a host layer of 250,000 inputs 1.0 MB.
  for (const auto& size : {std::pair<size_t, size_t>{90000, 100}, {315000, 100}, {160000, 1000}})
    for (const size_t layers : {2, 1})
      entangledRow("named-in-turn/" + std::to_string(size.first) + "/" + std::to_string(size.second) +
                       (layers == 2 ? "/a-b" : "/a"),
                   [size, layers] { return zktest::alternatingLayersModel(size.first, size.second, layers); }, {c00});
  for (const size_t size : {30000, 125000, 250000})
    entangledRow("host-named-again/" + std::to_string(size) + "/" + std::to_string(size),
                 [size] { return zktest::repeatedHostLayerModel(size, size); }, {c00});
  // What does cost: an order whose every entry changes what many tensors
  // hold (about 140 bytes of file an output): 300,000 entries over 2,800
  // outputs are 1.0 MB.
  for (const auto& size : {std::pair<size_t, size_t>{100000, 1000}, {300000, 1500}, {300000, 2800}})
    entangledRow("flipping-outputs/" + std::to_string(size.first) + "/" + std::to_string(size.second),
                 [size] { return zktest::flippingOutputsModel(size.first, size.second); }, {c00});
  // Many roads over one cycle of layers after a Multi layer, each a few
  // steps longer than the one before: 130 roads of about 2,000 steps are
  // 976 KB, 100 of 1,000 448 KB.
  for (const auto& size : {std::pair<size_t, size_t>{1, 30000}, {1, 100000}, {100, 1000}, {130, 2000}})
    benchmark::RegisterBenchmark(
        ("create/cycle-roads/" + std::to_string(size.first) + "/" + std::to_string(size.second)).c_str(),
        [size](benchmark::State& state) {
          createEntangledAnyMode(state, [size] { return zktest::cycleRoadsModel(size.first, size.second); });
        })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

const bool registered = (registerRows(), true);

}  // namespace
