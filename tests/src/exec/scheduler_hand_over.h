#pragma once

// A model whose second bundle reads on the card what its first wrote, on
// cores that each keep their activations in memory of their own, for the
// tests of requests beside cores another user holds: its requests, their
// results, and the locks the card refused.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "scheduler_bench.h"
#include "scheduler_peer.h"

namespace schedtest {

inline constexpr uint64_t kPage = 0x1000;

inline bool allDone(std::vector<Submitted>& parts) {
  bool ok = true;
  for (Submitted& part : parts) ok = part.queued && completion(part.done) && ok;
  return ok;
}

inline bool nonePending(std::vector<Submitted>& parts) {
  for (Submitted& part : parts)
    if (part.done.wait_for(std::chrono::seconds(0)) != std::future_status::timeout) return false;
  return true;
}

// A model whose second bundle reads the first one's output on the card, on
// `cores`, each keeping its activations in memory of its own; each bundle
// adds one. Fixed addresses with an offset word: two slots on every core.
// Relocatable: the activations lie in relocation blocks (bundle 0's output
// block is bundle 1's input block) and the programs take no offset word:
// one slot on every core.
class HandOverModel {
 public:
  HandOverModel(SchedulerBench& bench, std::vector<CoreId> cores, bool relocatable)
      : bench_(bench), cores_(std::move(cores)) {
    // Each core's places in its own memory, where the second slot's copies
    // follow them.
    for (const CoreId& core : cores_) bases_.push_back(bench.allocateOn(core, 0x100000));
    const auto place = [&](uint64_t offset) {
      std::vector<kpx::Target> targets;
      for (size_t k = 0; k < cores_.size(); ++k) targets.push_back(at(cores_[k], bases_[k] + offset));
      return targets;
    };
    const auto blocks = [&](uint64_t in, uint8_t inKind, uint64_t out, uint8_t outKind) {
      std::vector<kpx::RelocationBlock> list;
      for (const uint64_t base : bases_) {
        list.push_back({base + in, kPage / 2, inKind});
        list.push_back({base + out, kPage / 2, outKind});
      }
      return zktest::makeRelocation(list);
    };
    std::vector<kpx::CoreConfig> configs;
    for (const CoreId& core : cores_) configs.push_back(coreOf(core));
    kpx::Bundle first = zktest::makeBundle(configs);
    first.setInputs({input(kPortSize, place(kA))});
    first.setOutputs({output(kPortSize, place(kB))});
    kpx::Bundle second = zktest::makeBundle(configs);
    second.setInputs({input(kPortSize, place(kB), kpx::IOType::InNPU)});
    second.setOutputs({output(kPortSize, place(kC))});
    std::optional<uint32_t> word;
    if (relocatable) {
      first.setRelocationInfo({blocks(kA, 1, kB, 2)});
      second.setRelocationInfo({blocks(kB, 2, kC, 1)});
    } else {
      word = kActivationWord;
      for (kpx::Bundle* bundle : {&first, &second}) {
        bundle->setSectionBinaries({zktest::makeSection(kpx::SectionIdentifier::DDR, 0x1000, place(2 * kPage))});
        bundle->setRmemIds({rmemId(kpx::RmemType::DramActivationOffset, kActivationWord)});
      }
    }
    ModelSetup setup{{first, second}, {kSingle, kSingle}, cores_, relocatable};
    setup.configuredSlots = 2;
    model_ = &bench.addModel(setup);
    for (size_t k = 0; k < cores_.size(); ++k) {
      for (size_t b = 0; b < 2; ++b) {
        const uint64_t in = bases_[k] + (b == 0 ? kA : kB);
        const uint64_t out = bases_[k] + (b == 0 ? kB : kC);
        model_->view.programs[b].kind = BundleProgram::kSectionImages;
        model_->view.programs[b].chunks.push_back(
            bench.wd.imemProgram(cores_[k], addOneProgram("tarsa-rb", in, out, word)));
      }
    }
    model_->launch();
  }

  BenchModel& model() { return *model_; }
  NPUTaskScheduler& scheduler() { return model_->scheduler(); }
  SlotHandout& slots() { return model_->slots(); }

  // Bundle 0 of request `id` for the candidates, in `parts` parts that
  // share its input; with `pending`, the input is still being converted
  // and `*pending` settles it.
  std::vector<Submitted> first(uint64_t id, std::vector<CoreId> candidates, int parts = 1,
                               std::shared_ptr<BufferStatus>* pending = nullptr) {
    Task task = bench_.task(0, {{zktest::pattern(kPortSize, seedOf(id))}}, {}, candidates, id);
    task.lastBundleIndex = 1;
    if (pending != nullptr) {
      *pending = task.inputBuffers[0][0].status;
      (*pending)->state = BufferStatus::kPending;
    }
    return submitParts(std::move(task), parts);
  }
  // Bundle 1 of request `id`, in `parts` parts that share its output.
  std::vector<Submitted> last(uint64_t id, TrackedBuffer& result, int parts = 1) {
    Task task = bench_.task(1, {}, {{kPortSize}}, cores_, id);
    task.lastBundleIndex = 1;
    result = task.outputBuffers[0][0];
    return submitParts(std::move(task), parts);
  }
  // A whole request, both bundles: the result is right.
  ::testing::AssertionResult runs(uint64_t id) {
    for (Submitted& part : first(id, cores_))
      if (!part.queued || !completion(part.done)) return ::testing::AssertionFailure() << "bundle 0 failed";
    TrackedBuffer result;
    for (Submitted& part : last(id, result))
      if (!part.queued || !completion(part.done)) return ::testing::AssertionFailure() << "bundle 1 failed";
    return rightResult(id, result);
  }
  // Request `id` ends: the parts of its first bundle, where given, end
  // well, then its last bundle runs and gives its result.
  ::testing::AssertionResult ends(uint64_t id, std::vector<Submitted>* firstParts = nullptr) {
    if (firstParts != nullptr && !allDone(*firstParts))
      return ::testing::AssertionFailure() << "request " << id << "'s first bundle failed";
    TrackedBuffer result;
    std::vector<Submitted> parts = last(id, result);
    if (!allDone(parts)) return ::testing::AssertionFailure() << "request " << id << "'s last bundle failed";
    return rightResult(id, result);
  }
  ::testing::AssertionResult rightResult(uint64_t id, const TrackedBuffer& result) {
    if (bench_.wd.bytesOf(result) == plus(zktest::pattern(kPortSize, seedOf(id)), 2))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "request " << id << " has a wrong result";
  }
  // The lanes of the core's place.
  SlotHandout::Lanes lanesOf(CoreId core) { return NPUTaskSchedulerTestPeer::lanesAt(scheduler(), core, kSingle); }

 private:
  static constexpr uint64_t kA = 0, kB = kPage, kC = kPage + kPage / 2;
  static uint8_t seedOf(uint64_t id) { return static_cast<uint8_t>(10 * id); }

  std::vector<Submitted> submitParts(Task task, int parts) {
    std::vector<Task> tasks = SchedulerBench::partsOf(task, parts);
    std::vector<Submitted> submitted;
    submitted.push_back(model_->submit(std::move(task)));
    for (Task& part : tasks) submitted.push_back(model_->submit(std::move(part)));
    return submitted;
  }

  SchedulerBench& bench_;
  std::vector<CoreId> cores_;
  std::vector<uint64_t> bases_;
  BenchModel* model_ = nullptr;
};


// Locks the card refused for the model's own requests: each an ask whose
// claim was still refused when the card's cap passed.
inline size_t refusalsOf(SchedulerBench& bench, CoreId core) {
  emu::EventFilter filter;
  filter.kind = emu::EventKind::ClaimRefused;
  filter.core = core;
  return bench.card().journal().select(filter).size();
}

}  // namespace schedtest
