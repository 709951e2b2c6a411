// The activation layout of fixed-address models whose layers hand tensors
// over on the card across many layers: layer i reads what layer i - k
// wrote, each layer free to run on any of its cores. Each row decides the
// layout (the hand-over places and the check that every request finds a
// place), beside `host-fed`: the same layers with every input written by
// the host, which decides the same layout with no hand-over to check.
//
//   build/release/bench/hand_over_check_bench --benchmark_min_time=0.2

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "graph/activation_layout.h"
#include "graph/npu_op_desc.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"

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

kpx::Bundle layer(kpx::CoreMode mode, const std::vector<CoreId>& cores, uint64_t input, bool onCard, uint64_t output) {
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
  kpx::Input in = zktest::makeInput(shape, shape, shape, ins);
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
}

const bool registered = (registerRows(), true);

}  // namespace
