#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace emu {

// What the emulated card and its device files hand out and must get back.
enum class LedgerKind : uint8_t {
  OpenFile = 0,
  Mapping = 1,
  DmaRegistration = 2,
  Block = 3,
  Claim = 4,
  HostBuffer = 5,  // a host buffer the card's Driver handed out
};

const char* toString(LedgerKind kind);

// The resources held on the emulated card, so a test can check after
// teardown that nothing leaked. What a closed file still held is reclaimed
// by the emulated kernel and moves to a list of its own: the device classes
// leave some resources to the kernel on purpose, and those are no leak.
// Safe to use from several threads.
class Ledger {
 public:
  // Records a resource under its key (a descriptor, an address, a core id
  // word); false when the key is held already.
  bool add(LedgerKind kind, uint64_t key, std::string what = {});
  // False when the key was not held.
  bool remove(LedgerKind kind, uint64_t key);
  // The kernel took the resource back when its file closed: it leaves the
  // held resources for the reclaimed ones. False when it was not held.
  bool leaveToKernel(LedgerKind kind, uint64_t key);
  bool holds(LedgerKind kind, uint64_t key) const;
  size_t count(LedgerKind kind) const;
  size_t leftToKernel(LedgerKind kind) const;
  // Nothing is held; what the kernel reclaimed does not count.
  bool empty() const;
  // One line per resource still held, for a test's failure message.
  std::vector<std::string> describe() const;
  // One line per resource the kernel reclaimed, in the order it did.
  std::vector<std::string> describeLeftToKernel() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<LedgerKind, uint64_t>, std::string> entries_;
  std::vector<std::pair<LedgerKind, std::string>> reclaimed_;
};

}  // namespace emu
