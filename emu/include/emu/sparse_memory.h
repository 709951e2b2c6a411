#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace emu {

// One access the card refused or found wrong.
struct AccessFault {
  uint64_t address = 0;
  uint64_t size = 0;
  bool write = false;
  std::string reason;  // "outside every region" unless the card says otherwise
  uint64_t seq = 0;    // orders faults recorded in different places
};

// The next number for AccessFault::seq, process-wide.
uint64_t nextFaultSeq();

// Device memory that exists only where a region was declared, and only once
// it is used: a region gets its backing on the first write or host-pointer
// request, as an anonymous mapping whose pages the system supplies, zeroed,
// on first touch. Untouched regions read as zero. Accesses may run across
// adjacent regions; an access that touches any byte outside every region
// fails as a whole and is recorded. A window joins the regions inside it into
// one contiguous backing, for users that map a stretch of the card as a
// whole. Safe to use from several threads; bytes handed out as host pointers
// are the caller's to synchronise.
class SparseMemory {
 public:
  SparseMemory() = default;
  ~SparseMemory();
  SparseMemory(const SparseMemory&) = delete;
  SparseMemory& operator=(const SparseMemory&) = delete;

  // False when the range is empty, wraps past the end of the address space
  // or overlaps a region already declared.
  // A region that reaches across the edge of a window is refused too.
  bool addRegion(const std::string& name, uint64_t base, uint64_t size);
  // A region whose backing exists from the start and can be mapped a
  // second time (mapView), for a register file the host maps directly.
  // Base and size must be multiples of the page size.
  bool addSharedRegion(const std::string& name, uint64_t base, uint64_t size);
  // Another mapping of [address, address + size) of a shared region, with
  // the given protection; null when the range is not a whole-page part of
  // one. Give it back with unmapView.
  void* mapView(uint64_t address, uint64_t size, int prot);
  static void unmapView(void* view, uint64_t size);
  // One contiguous backing for [base, base + size): what the regions inside
  // hold moves into it, and a region that reaches across its edge is cut
  // there in two. False when the range is empty or wraps, overlaps another
  // window, cuts a shared region or a backed one inside a page, or holds a
  // region whose host pointer was handed out already (it would go stale).
  bool addWindow(uint64_t base, uint64_t size);

  bool write(uint64_t address, const void* src, uint64_t size);
  bool read(uint64_t address, void* dst, uint64_t size);
  // Host address of [address, address + size), which must lie inside one
  // window (gaps between its regions included) or one region; null (and a
  // recorded fault) otherwise. Stays valid for the memory's lifetime.
  uint8_t* hostPointer(uint64_t address, uint64_t size);

  // True when every byte of the range lies in some region.
  bool covers(uint64_t address, uint64_t size) const;
  // The name of the region holding the address, empty when none does.
  std::string regionName(uint64_t address) const;
  std::vector<AccessFault> faults() const;
  void clearFaults();
  // Records an access refused for another reason than coverage, such as a
  // misaligned register access.
  void recordFault(uint64_t address, uint64_t size, bool write, std::string reason);

 private:
  struct Region {
    std::string name;
    uint64_t size = 0;
    uint8_t* backing = nullptr;  // null until first needed
    bool ownsBacking = true;     // false inside a window
    bool pinned = false;         // a host pointer into it was handed out
    int sharedFile = -1;         // the memory file of a shared region
  };
  struct Window {
    uint64_t size = 0;
    uint8_t* backing = nullptr;
  };

  // The regions covering the range in address order, or empty when some
  // byte is not covered. Caller holds the mutex.
  std::vector<std::pair<uint64_t, Region*>> span(uint64_t address, uint64_t size);
  bool back(Region& region);
  // Cuts the region that holds the address, if it starts before it, in two
  // at the address. False when that region cannot be cut. Caller holds the
  // mutex.
  bool cutAt(uint64_t at);
  // The window holding all of the range, if any. Caller holds the mutex.
  const std::pair<const uint64_t, Window>* windowOf(uint64_t address, uint64_t size) const;
  void recordFaultLocked(uint64_t address, uint64_t size, bool write, std::string reason);

  mutable std::mutex mutex_;
  std::map<uint64_t, Region> regions_;  // by base address
  std::map<uint64_t, Window> windows_;  // by base address
  std::vector<AccessFault> faults_;
};

}  // namespace emu
