#pragma once

// The card side of the global-core road: what a global core does when the
// host starts it with the executor in its IMEM.
//
// What the host does, and what the card finds:
//  - it places the executor binary (emu/gc_executor_image.h) in model
//    memory at launch, and each run's linked scenario images in model
//    memory blocks of their own;
//  - it claims the cores, and for each global core writes the executor
//    binary at the core's IMEM address and the three-word start block at
//    its RMEM address plus 4 x the interface's "scenario_dram_info":
//    word 0 = the scenario's address >> addr_shift, word 1 = the executor's
//    model-memory address >> addr_shift, word 2 = 0;
//  - it starts the global cores (postInferCQ or postInfer, or the same
//    through the device files) and waits on each one's status register.
//
// A global core whose IMEM begins with an isa::kExecutor word becomes the
// executor for that run; any other image it runs with the card's ISA
// interpreter, as before. The executor reads its interface text from IMEM,
// the start block from RMEM, and the scenario from its address to the end
// of the model-memory block that holds it; it decodes the scenario
// (emu/scenario_decoder.h) and works through its ops on a thread of its
// own, the global core's run staying in progress meanwhile:
//  - RUN_LOCAL_ON_CORE: loads the slot (the announced size) into the local
//    core's IMEM and starts that core, once its previous run has ended;
//  - RUN_GLOBAL: loads the slot into its own IMEM, runs it there with the
//    interpreter, and reloads itself from the executor's model memory;
//  - RUN_CLUSTER: the same between two handshakes with the other cluster's
//    executor;
//  - WAIT_LOCAL: waits for every local core it started; SYNC_CLUSTER: the
//    same, then a handshake with the other cluster's executor;
//  - COPY_DATA: copies the bytes;
//  - RUN_LOCAL: for each local core k whose start-info address is not 0,
//    writes the slot's payload and start-info block into the core's RMEM
//    from word 0, loads imem_dma_size bytes from that address into its
//    IMEM, and starts it;
//  - HALT: waits for every local core it started, then ends its run, done.
// The end shows in the global core's status register: done (bit 15) once
// the scenario is through and the global core's latency has passed; error
// (bit 14) when the start block, the interface, the scenario or a local
// core's run fails, with a fault of the card saying why. Every op shows in
// the journal as a ScenarioOp event, its transfers with the Executor origin.
//
// The two clusters' executors that run under one claim of the cores (the
// host claims all ten for a run) meet at each handshake; if they meet at
// different kinds of handshake, or one never comes, both wait, as on the
// card (the host's waits time out). A run that the host stops, resets or
// starts again gives up at its next step.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "emu/card_model.h"
#include "quenlark/type.h"

namespace emu::gc {

class Executor {
 public:
  // Becomes the program of every global core of the card (of at most two
  // clusters). The card must outlive the executor.
  explicit Executor(CardModel& card);
  // Leaves the global cores without a program and gives up every run in
  // progress: their global cores stay busy until reset or started again.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The nth executor run from now on the global core (1: the next one; a
  // start that the card's own fate for the core lets through), once its
  // scenario is through, ends this way instead: Hang never reports its end,
  // so the host's wait times out; Fail reports a failed run.
  void setEndFate(quenlark::CoreId globalCore, uint64_t nth, CoreFate fate);
  // Executor runs on the global core that reached their end, done or failed,
  // and reported it (a run stopped or started again meanwhile included).
  uint64_t finishedRuns(quenlark::CoreId globalCore) const;

 private:
  enum class Outcome : uint8_t;
  enum class Handshake : uint8_t;
  struct Session;
  struct Job;
  struct Unit;
  class Run;

  static const char* toString(Handshake kind);

  Unit* unitOf(quenlark::CoreId core);
  const Unit* unitOf(quenlark::CoreId core) const;
  // The program of a global core.
  bool onStart(Unit& unit, ProgramContext& context);
  // The session of the claim that this cluster has not yet joined, or a
  // new one.
  std::shared_ptr<Session> joinSession(uint64_t claim, size_t side);
  void serve(Unit& unit);

  CardModel& card_;
  std::vector<std::unique_ptr<Unit>> units_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::shared_ptr<Session> latest_;
};

}  // namespace emu::gc
