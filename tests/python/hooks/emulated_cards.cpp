/*
 * Builds emulated cards behind device nodes and puts those nodes in place of the system's until
 * they are closed. The constructor claims a process-wide flag, then install() creates the cards,
 * their drivers and finally the scope that makes the nodes visible. Runs of the fixture program
 * pass through a gate that a test can hold and let go. Closing looks in the ledgers for open
 * files: if there are none the seam is given back, otherwise the machine is abandoned and
 * deliberately never freed.
 */
#include "emulated_cards.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "emu/address_map.h"
#include "emu/bellmir_kernel_driver.h"
#include "emu/programs.h"
#include "emu/tarsa_kernel_driver.h"
#include "fixture_model.h"

namespace hooks {

namespace {

// The device-file seam is the process's: one set of emulated cards at a time.
std::atomic<bool> installed{false};

}  // namespace

// Names are checked before the flag is claimed, so a bad name throws without blocking later cards.
EmulatedCards::EmulatedCards(const std::vector<std::string>& hardware, bool interpreter) {
  for (const std::string& name : hardware)
    if (name != "tarsa-rb" && name != "bellmir-ra" && name != "bellmir-rb")
      throw std::invalid_argument("no emulated card \"" + name + "\"");
  // exchange() tests and sets in one step, so of two constructors racing here just one goes on.
  if (installed.exchange(true)) throw std::logic_error("other emulated cards are open");
  try {
    install(hardware, interpreter);
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the flag has to be
    // cleared here or no cards could be opened again.
    installed = false;
    throw;
  }
  open_ = true;
}

void EmulatedCards::install(const std::vector<std::string>& hardware, bool interpreter) {
  machine_ = std::make_unique<Machine>();
  machine_->files = std::make_unique<emu::EmulatedDeviceFiles>(machine_->seamLedger);
  std::map<bool, int> numbers;  // per family: bellmir or not
  for (const std::string& name : hardware) {
    // Cards are held by pointer because drivers and programs keep references to them, which must
    // stay valid as the vector grows.
    machine_->cards.push_back(std::make_unique<emu::CardModel>(emu::addressMapFor(name)));
    emu::CardModel& card = *machine_->cards.back();
    if (interpreter) {
      fixture::attachInterpreter(card);
    } else {
      // The gate's address is stable because Machine lives on the heap. Cards set up with the
      // interpreter have no gate, so holdRuns() does not delay them.
      fixture::attachFixtureProgram(card, [gate = &machine_->gate] { gate->pass(); });
    }
    const bool bellmir = name != "tarsa-rb";
    // A missing key starts at 0. For bellmir-ra, tarsa-rb, bellmir-rb the nodes are
    // /dev/bellmir-npu0, /dev/tarsa0 and /dev/bellmir-npu1.
    const int number = numbers[bellmir]++;
    if (bellmir) {
      emu::BellmirCardInfo info;
      info.variant = name == "bellmir-ra" ? 0 : 1;
      machine_->files->addNode("/dev/bellmir-npu" + std::to_string(number),
                               std::make_shared<emu::BellmirKernelDriver>(card, info, std::nullopt));
    } else {
      machine_->files->addNode("/dev/tarsa" + std::to_string(number), std::make_shared<emu::TarsaKernelDriver>(card));
    }
  }
  // Comes last, so the nodes are complete before anything can open them.
  machine_->scope = std::make_unique<emu::ScopedDeviceFiles>(*machine_->files);
}

EmulatedCards::~EmulatedCards() {
  if (open_ && inUse()) {
    std::fprintf(stderr, "emulated cards collected while an accelerator still uses them: they stay in place\n");
    abandon();
  }
  // Returns at once after abandon() or an earlier close(), since both clear open_.
  close();
  // An accelerator that outlived the cards it holds would reach freed memory.
  if (abandoned_) static_cast<void>(machine_.release());
}

void EmulatedCards::close() {
  if (!open_) return;
  // Held runs are released first, so that none stays waiting at the gate while the cards are being
  // closed.
  letGo();
  if (inUse()) {
    const std::string lines = fmt::format("{}", fmt::join(held(), "\n  "));
    abandon();
    throw std::logic_error("an accelerator still has an emulated card open, which stays in place for it:\n  " + lines);
  }
  // The scope goes before the flag is cleared, or new cards could be installed while these are
  // still in place. machine_ itself stays, so held() and faults() still work after closing.
  machine_->scope.reset();
  open_ = false;
  installed = false;
}

void EmulatedCards::abandon() {
  // The accelerator keeps the device files it opened, so the system's (or
  // later cards') can take the seam back: the test that left it fails
  // alone, and the cards it holds live as long as the process.
  machine_->scope.reset();
  // Tells the destructor to release machine_ without deleting it.
  abandoned_ = true;
  open_ = false;
  installed = false;
}

void EmulatedCards::RunGate::pass() {
  std::unique_lock<std::mutex> lock(mutex);
  if (!held) return;
  // The wait gives up the mutex, so letGo() can get in. A false result means the limit passed with
  // the gate still held; `held` stays set, so later runs wait for the limit too.
  if (!opened.wait_for(lock, limit, [this] { return !held; })) heldOut = true;
}

void EmulatedCards::holdRuns(double seconds) {
  std::lock_guard<std::mutex> lock(machine_->gate.mutex);
  machine_->gate.held = true;
  // Forgets a time-out of an earlier hold, so heldOut() speaks for this one.
  machine_->gate.heldOut = false;
  machine_->gate.limit = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

void EmulatedCards::letGo() {
  {
    // Changing the flag under the mutex keeps a run that has just tested it, but not yet gone to
    // sleep, from missing the wake-up.
    std::lock_guard<std::mutex> lock(machine_->gate.mutex);
    machine_->gate.held = false;
  }
  machine_->gate.opened.notify_all();
}

bool EmulatedCards::heldOut() const {
  std::lock_guard<std::mutex> lock(machine_->gate.mutex);
  return machine_->gate.heldOut;
}

// Open files alone decide this. Other entries left in a ledger are listed by held() but do not
// stop close().
bool EmulatedCards::inUse() const {
  if (machine_->seamLedger.count(emu::LedgerKind::OpenFile) != 0) return true;
  for (const auto& card : machine_->cards)
    if (card->ledger().count(emu::LedgerKind::OpenFile) != 0) return true;
  return false;
}

std::vector<std::string> EmulatedCards::held() const {
  std::vector<std::string> lines = machine_->seamLedger.describe();
  for (size_t i = 0; i < machine_->cards.size(); ++i) {
    emu::CardModel& card = *machine_->cards[i];
    // The index is the position in the list given to the constructor, not the device number: for
    // bellmir-ra, tarsa-rb the second is card 1 although its node is /dev/tarsa0.
    for (const std::string& line : card.ledger().describe())
      lines.push_back(fmt::format("card {} ({}): {}", i, card.addressMap().hardwareName, line));
  }
  return lines;
}

void EmulatedCards::setLatency(double seconds) {
  // Converts to whole microseconds, so 0.25 becomes 250000 and anything under a microsecond
  // becomes 0.
  const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(seconds));
  for (const auto& card : machine_->cards) fixture::setLatency(*card, latency);
}

void EmulatedCards::runLoadedPrograms() {
  // Attached without the gate, so holdRuns() does not hold runs of this program.
  for (const auto& card : machine_->cards)
    card->attachProgram({quenlark::Cluster::Cluster0, quenlark::Core::Core0}, emu::programs::interpreter());
}

void EmulatedCards::runLanguageModelPrograms() {
  for (const auto& card : machine_->cards) fixture::attachLanguageModelPrograms(*card);
}

std::vector<std::string> EmulatedCards::faults() const {
  std::vector<std::string> lines;
  for (size_t i = 0; i < machine_->cards.size(); ++i) {
    emu::CardModel& card = *machine_->cards[i];
    // Address and size are printed in hexadecimal: 64 bytes at 4096 read 0x1000+0x40.
    for (const emu::AccessFault& fault : card.faults())
      lines.push_back(fmt::format("card {} ({}): {} 0x{:x}+0x{:x}: {}", i, card.addressMap().hardwareName,
                                  fault.write ? "write" : "read", fault.address, fault.size, fault.reason));
  }
  return lines;
}

}  // namespace hooks
