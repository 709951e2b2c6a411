#pragma once

// Emulated cards for the Python tests: cards behind device files that stand
// in for the system's while the object is open, so that the module's
// Accelerator finds them. The shipped module has no switch for them: the
// test-only module is the same objects linked with the emulated card.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emu/card_model.h"
#include "emu/emulated_device_files.h"
#include "emu/ledger.h"

namespace hooks {

class EmulatedCards {
 public:
  // One card per name ("tarsa-rb", "bellmir-ra", "bellmir-rb"), numbered
  // from 0 within its family ("/dev/tarsa0", "/dev/bellmir-npu0", ...),
  // each running the fixture model's program on its local cores, or with
  // `interpreter` the card's interpreter, which runs the relocatable add-one
  // models. The device files are one per process: std::logic_error while
  // other emulated cards are open, std::invalid_argument for a name without
  // a card.
  explicit EmulatedCards(const std::vector<std::string>& hardware, bool interpreter = false);
  // Closes the cards, unless an accelerator still has one open: then they
  // are left in place for good, since an accelerator that outlived them
  // would reach freed memory, and the seam is given back (abandon()).
  ~EmulatedCards();
  EmulatedCards(const EmulatedCards&) = delete;
  EmulatedCards& operator=(const EmulatedCards&) = delete;

  // Puts the system's device files back. While an accelerator still has
  // one of the cards open: abandons them and throws std::logic_error with what they
  // hold, so that the test that left them fails and the next one gets
  // cards of its own.
  void close();
  bool isOpen() const { return open_; }

  // What the cards still hold (open files, mappings, memory blocks, claims,
  // ...), one line each; empty once everything was given back.
  std::vector<std::string> held() const;
  // The accesses the cards refused or found wrong, one line each.
  std::vector<std::string> faults() const;
  // Every run on the cards' cores takes this long from now on, so that a
  // test can see what goes on while a request waits for the card.
  void setLatency(double seconds);
  // Cluster0's Core0 of every card runs, from now on, the program a model
  // placed in its memory (the pinned-memory model's) in place of the
  // fixture model's.
  void runLoadedPrograms();
  // The cores run the language model's programs from now on: the fixture
  // model's and the cache rearrangement (fixture::attachLanguageModelPrograms).
  void runLanguageModelPrograms();
  // Runs of the fixture model's program that start from now on wait, before
  // the program, until letGo() or until `seconds` have passed, so that a
  // test knows a request waits for the card until it lets it go.
  void holdRuns(double seconds);
  void letGo();
  // Whether a held run went on at its time-out rather than by letGo().
  bool heldOut() const;

 private:
  // Where held runs wait.
  struct RunGate {
    mutable std::mutex mutex;
    std::condition_variable opened;
    bool held = false;
    bool heldOut = false;
    std::chrono::nanoseconds limit{0};
    void pass();
  };
  // The cards and their device files, in place while it lives.
  struct Machine {
    emu::Ledger seamLedger;  // for files whose node has no card
    std::vector<std::unique_ptr<emu::CardModel>> cards;
    std::unique_ptr<emu::EmulatedDeviceFiles> files;
    std::unique_ptr<emu::ScopedDeviceFiles> scope;
    RunGate gate;  // with the cards: a card left in place keeps it
  };

  void install(const std::vector<std::string>& hardware, bool interpreter);
  bool inUse() const;

  // Leaves the cards to the accelerators that still hold them, for as long
  // as the process lives (each keeps the device files it opened), and gives
  // the seam back: other cards may be opened.
  void abandon();

  std::unique_ptr<Machine> machine_;
  bool open_ = false;
  bool abandoned_ = false;
};

}  // namespace hooks
