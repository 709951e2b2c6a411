// Requests per second of a fixed-address model of two NPU layers on four
// Single cores of an emulated tarsa card whose runs take 4 ms, from eight
// threads at once, in each of the ways its layers can lay out their
// memory (tests/src/model/chain_fixture.h):
//   own_addresses    every layer's input and output at places of their own;
//                    the host carries the tensor between the layers (the
//                    baseline: nothing ties a request to a core or slot);
//   host_same_place  the second layer's input where the first wrote its
//                    output, the host reading it back and writing it there;
//   on_card          the second layer reads the first one's output on the
//                    card, so each request keeps its slot and its core
//                    from the first layer to the last.
// Every result is checked; one run takes each layer 4 ms, so four cores
// give at most 500 requests a second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "chain_fixture.h"

namespace {

using namespace chaintest;

constexpr std::chrono::milliseconds kRun{4};

const char* nameOf(HandOver handOver) {
  switch (handOver) {
    case HandOver::HostOwnPlace: return "own_addresses";
    case HandOver::HostSamePlace: return "host_same_place";
    case HandOver::OnCard: return "on_card";
  }
  return "";
}

// The launched model of each layout, made once and shared by the threads.
ChainCard& cardFor(HandOver handOver) {
  static std::map<HandOver, std::unique_ptr<ChainCard>> cards;
  std::unique_ptr<ChainCard>& card = cards[handOver];
  if (!card) {
    ChainSpec spec{nameOf(handOver), zktest::kTarsaRB, false, Words::Split, 2, false, {c00, c01, c10, c11}, handOver};
    card = std::make_unique<ChainCard>(spec);
    card->acc().card().journal().setRecording(false);
    for (const CoreId& core : spec.cores) card->acc().card().setLatency(core, kRun);
  }
  return *card;
}

std::vector<float> requestValues(int seed) {
  std::vector<float> values(kBytes);
  for (size_t e = 0; e < values.size(); ++e)
    values[e] = static_cast<float>(static_cast<int>((e * 7 + static_cast<size_t>(seed) * 11) % 61) - 30) * kScale;
  return values;
}

void BM_ChainLayout(benchmark::State& state) {
  const auto handOver = static_cast<HandOver>(state.range(0));
  // Made by the first thread before any thread starts its loop.
  static std::map<HandOver, ChainCard*> ready;
  if (state.thread_index() == 0) ready[handOver] = &cardFor(handOver);
  ChainCard* card = nullptr;
  const std::vector<float> values = requestValues(state.thread_index());
  std::vector<float> expected = values;
  for (float& v : expected) v += 2 * kScale;
  std::vector<float> result;
  for (auto _ : state) {
    if (card == nullptr) card = ready.at(handOver);
    if (card->infer(values, result) != StatusCode::OK || result != expected) {
      state.SkipWithError("a request failed or gave wrong values");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(nameOf(handOver));
}

BENCHMARK(BM_ChainLayout)
    ->ArgName("layout")
    ->Arg(static_cast<int>(HandOver::HostOwnPlace))
    ->Arg(static_cast<int>(HandOver::HostSamePlace))
    ->Arg(static_cast<int>(HandOver::OnCard))
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
