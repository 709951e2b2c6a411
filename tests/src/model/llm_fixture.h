#pragma once

// A language model of one bundle launched on an emulated bellmir-ra card,
// the fixture of the KV-cache tests: a batch cache "key" and a fixed-tail
// cache "tail", two batch slots each, a cache-rearrangement program, the
// RMEM words of its eight arguments and a cached sequence length. A program
// on the core can play the rearrangement program: it reads its arguments
// from RMEM and applies them to slot 0 of the first cache, as rearrange does
// on the host.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "launch_fixture.h"

namespace llmtest {

using namespace launchtest;

// RMEM ids of the rearrangement's eight arguments, in their order.
constexpr uint32_t kFirstCacheRmem = 20;
constexpr uint32_t kMaxCache = 200;
constexpr uint64_t kKeySize = 0x100;
constexpr uint64_t kTailSize = 0x40;

// The model that takes requests: RMEM ids of a request's sequence length
// and of its total length (the cached positions and the new ones), which
// only a request writes; the most tokens of one request; one token's input
// row of kTokenWidth pixels of kTokenChannels channels (a multiple of the
// PE block, so that the NPU layout has no gaps); the answer's size.
constexpr uint32_t kSeqLenRmem = 30;
constexpr uint32_t kTotalRmem = 31;
constexpr int32_t kMaxTokens = 4;
constexpr int32_t kTokenWidth = 4;
constexpr int32_t kTokenChannels = 64;
constexpr int32_t kAnswerSize = 64;

inline std::vector<int8_t> cacheBytes(size_t n, int seed) {
  std::vector<int8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<int8_t>((i * 7 + static_cast<size_t>(seed) * 31 + 1) & 0x7f);
  return out;
}

// What the fixtures' rearrangement program does with its eight arguments
// (in the order of the rearrangement's RMEM types), one byte a position: a
// move of the tail and the clearing behind it, or else a filter of the tail
// positions by the mask.
inline void rearrangeCache(std::vector<int8_t>& cache, const std::vector<uint32_t>& v) {
  const uint32_t tailSize = v[0], tailStart = v[1], mask = v[2];
  const uint32_t src = v[3], dst = v[4], size = v[5], clearStart = v[6], clearSize = v[7];
  if (size != 0 || clearSize != 0) {
    std::memmove(cache.data() + dst, cache.data() + src, size);
    std::fill_n(cache.begin() + clearStart, std::min<size_t>(clearSize, cache.size() - clearStart), int8_t{0});
    return;
  }
  uint32_t to = tailStart;
  for (uint32_t i = 0; i < tailSize; ++i)
    if ((mask >> i & 1u) != 0) cache[to++] = cache[tailStart + i];
  std::fill(cache.begin() + to, cache.begin() + tailStart + tailSize, int8_t{0});
}

// What a rearrangement run asked for, and the cache it works on.
struct Rearrangement {
  std::vector<uint32_t> args;
};

class LlmFixture : public LaunchFixture {
 protected:
  // A language model of one bundle: a batch cache "key" and a fixed-tail
  // cache "tail", two batch slots each, a rearrangement program, the RMEM
  // words of its arguments and a cached sequence length. With `requests`
  // it also takes requests: its input is one row per token (the sequence
  // length runs along the height, one row a step), its answer one row of
  // kAnswerSize channels whatever the length, both at device addresses of
  // the relocation blocks, and the RMEM words kSeqLenRmem and kTotalRmem
  // receive each request's lengths.
  std::unique_ptr<ModelImpl> createLlm(std::vector<kpx::CacheDesignation> caches = {}, bool requests = false) {
    // Without an INITSTART program the request's RMEM words reach the core
    // as writes of their own, where the core's program reads them; with one
    // they would ride in that program, which the emulated core does not run.
    ModelOptions options;
    options.initStart = !requests;
    kpx::Bundle bundle = fixtureBundle(zktest::kBellmirRA, {c00}, options);
    const kpx::CoreConfig core = designate(kpx::CoreMode::Single, {c00}).front();
    const auto at = [&](uint64_t address) { return std::vector<kpx::Target>{zktest::makeTarget(core, address)}; };
    if (caches.empty()) {
      kpx::CacheDesignation key;
      key.name = "key";
      key.size = kKeySize;
      key.type = kpx::CacheType::Batch;
      key.batches = {{0, at(kCache)}, {1, at(kCache + 0x100)}};
      kpx::CacheDesignation tail;
      tail.name = "tail";
      tail.size = kTailSize;
      tail.type = kpx::CacheType::FixedTailCache;
      tail.batches = {{0, at(kCache + 0x200)}, {1, at(kCache + 0x240)}};
      caches = {key, tail};
    }
    for (kpx::CacheDesignation& cache : caches)
      for (kpx::CacheBatch& batch : cache.batches) batch.targets = at(batch.targets.front().address);
    bundle.setCacheDesignations(caches);
    std::vector<kpx::RmemId> rmem;
    for (uint32_t j = 0; j < 8; ++j) rmem.push_back({static_cast<kpx::RmemType>(3 + j), kFirstCacheRmem + j, 1.0f, 0.0f});
    if (requests) {
      rmem.push_back({kpx::RmemType::SequenceLength, kSeqLenRmem, 1.0f, 0.0f});
      rmem.push_back({kpx::RmemType::CacheSize, kTotalRmem, 1.0f, 0.0f});
      const auto absolute = [](std::vector<kpx::Target> targets) {
        for (kpx::Target& target : targets) target.absolute = true;
        return targets;
      };
      bundle.setInputs({zktest::makeInput({1, kTokenWidth, kTokenChannels}, {1, kTokenWidth, kTokenChannels},
                                          {1, kTokenWidth, kTokenChannels},
                                          absolute(bundle.getInputs().at(0).targets))});
      bundle.setOutputs({zktest::makeOutput({1, 1, kAnswerSize}, {1, 1, kAnswerSize}, {1, 1, kAnswerSize},
                                            absolute(bundle.getOutputs().at(0).targets))});
    }
    bundle.setRmemIds(rmem);
    kpx::SequenceLength length;
    length.type = kpx::SequenceLengthType::Default;
    length.cache = true;
    length.maxCache = kMaxCache;
    length.maxSeqLen = static_cast<uint32_t>(kMaxTokens);
    length.name = "cache";
    length.inputAxes[0] = {zktest::makeAxis(kpx::SequenceLengthAxisType::SequenceLength, kpx::Axis::Height)};
    if (requests) {
      length.rmemsSeqLen = {8};
      length.rmemsCache = {9};
    } else {
      length.rmemsCache = {0};
    }
    bundle.getInputs()[0].seqLenIndex = {0, -1, -1};
    bundle.setSequenceLengths({length});

    path_ = files_.write(modelFor(zktest::kBellmirRA, {bundle}), kpx::kVersion7_1);
    StatusCode status = StatusCode::InternalError;
    auto model = ModelImpl::create(path_, singleConfig({c00}), status);
    EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    return model;
  }

  void launch(ModelImpl& model) {
    ASSERT_EQ(model.launch(acc_.acc()), StatusCode::OK);
    const std::vector<CacheEntry>& entries = Peer::cacheEntries(model);
    for (size_t i = 0; i < entries.size(); ++i)
      for (uint32_t slot = 0; slot < entries[i].batches.size(); ++slot)
        cacheAddress_[{i, slot}] = entries[i].batches[slot].targets.at(0).address;
  }

  std::vector<int8_t> onCard(size_t entry, uint32_t slot, size_t size) {
    std::vector<int8_t> out(size);
    EXPECT_TRUE(acc_.card().read(cacheAddress_.at({entry, slot}), out.data(), size));
    return out;
  }

  // A program on the core that plays the rearrangement program: it reads
  // its eight arguments from RMEM and moves (or filters) the positions of
  // slot 0 of the first cache, one byte each.
  void attachRearrangement() {
    acc_.card().attachProgram(c00, [this](emu::ProgramContext& context) {
      const std::optional<emu::MemorySpan> rmem = context.section("RMEM");
      if (!rmem) return false;
      Rearrangement run;
      run.args.resize(8);
      for (uint32_t j = 0; j < 8; ++j)
        if (!context.read(rmem->address + 4 * (kFirstCacheRmem + j), &run.args[j], 4)) return false;
      std::vector<int8_t> cache(kKeySize);
      const uint64_t address = cacheAddress_.at({0, 0});
      if (!context.read(address, cache.data(), cache.size())) return false;
      rearrangeCache(cache, run.args);
      {
        std::lock_guard<std::mutex> lock(runsMutex_);
        runs_.push_back(run);
      }
      return context.write(address, cache.data(), cache.size());
    });
  }


  const ::quenlark::KvCaches& caches(ModelImpl& model) { return model.kvCaches(); }

  EmulatedAccelerator acc_{"bellmir-ra"};
  std::map<std::pair<size_t, uint32_t>, uint64_t> cacheAddress_;
  std::mutex runsMutex_;
  std::vector<Rearrangement> runs_;
};

}  // namespace llmtest
