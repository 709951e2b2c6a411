/*
 * Models a 64-bit address space as a sorted map of named, disjoint regions whose host memory is
 * mapped when first needed. Reads and writes look up the chain of adjoining regions under the
 * range and copy piece by piece, recording a fault when the range leaves them. A window puts the
 * regions inside it on one contiguous mapping, and a shared region sits on a memory file that can
 * be mapped a second time. One mutex guards the maps and the fault list, and the private helpers
 * expect it to be held already.
 */
#include "emu/sparse_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace emu {

namespace {

// Without reserved swap, a large region costs memory just for the pages touched. Fresh pages read
// as zero, which agrees with what read() returns for a region not yet mapped.
uint8_t* mapAnonymous(uint64_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

// Both ranges are non-empty and do not wrap.
bool overlaps(uint64_t a, uint64_t aSize, uint64_t b, uint64_t bSize) {
  // Compares last bytes instead of ends, so a range reaching the top of the address space does not
  // wrap. 0x1000 with size 0x1000 ends at 0x1FFF and does not overlap one that starts at 0x2000.
  return a <= b + (bSize - 1) && b <= a + (aSize - 1);
}

// The tests are ordered so that neither subtraction can wrap.
bool inside(uint64_t inner, uint64_t innerSize, uint64_t outer, uint64_t outerSize) {
  return inner >= outer && innerSize <= outerSize && inner - outer <= outerSize - innerSize;
}

constexpr uint64_t kPage = 4096;
constexpr const char* kOutsideRegions = "outside every region";

}  // namespace

// One counter for the whole process, so faults from different memories can be put in order.
// Relaxed order is enough because the number publishes no other data.
uint64_t nextFaultSeq() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// A region inside a window holds a slice of the window's mapping, so it is skipped here and the
// window is unmapped once as a whole.
SparseMemory::~SparseMemory() {
  for (auto& [base, region] : regions_) {
    if (region.backing != nullptr && region.ownsBacking) munmap(region.backing, region.size);
    if (region.sharedFile >= 0) close(region.sharedFile);
  }
  for (auto& [base, window] : windows_) munmap(window.backing, window.size);
}

bool SparseMemory::addRegion(const std::string& name, uint64_t base, uint64_t size) {
  // Written this way, a region may end exactly at the last address.
  if (size == 0 || size - 1 > UINT64_MAX - base) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t last = base + (size - 1);
  // Regions are disjoint and sorted, so checking the neighbour on each side is enough.
  auto next = regions_.lower_bound(base);
  if (next != regions_.end() && next->first <= last) return false;
  if (next != regions_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + (prev->second.size - 1) >= base) return false;
  }
  Region region{name, size, nullptr, true, false};
  for (auto& [windowBase, window] : windows_) {
    if (!overlaps(base, size, windowBase, window.size)) continue;
    // A region half inside a window would need two backings, so it is refused.
    if (!inside(base, size, windowBase, window.size)) return false;
    region.backing = window.backing + (base - windowBase);
    region.ownsBacking = false;
  }
  regions_.emplace(base, std::move(region));
  return true;
}

bool SparseMemory::addSharedRegion(const std::string& name, uint64_t base, uint64_t size) {
  // addRegion locks the mutex itself, and the mutex is not recursive, so it must be called before
  // the lock below is taken.
  if (base % kPage != 0 || size % kPage != 0 || !addRegion(name, base, size)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  Region& region = regions_.at(base);
  if (region.backing != nullptr) return true;  // inside a window: that backing serves
  const int file = memfd_create(name.c_str(), MFD_CLOEXEC);
  void* p = file < 0 || ftruncate(file, static_cast<off_t>(size)) != 0
                ? MAP_FAILED
                : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
  if (p == MAP_FAILED) {
    if (file >= 0) close(file);
    // Takes the region out again, so that a false return leaves no half-made region behind.
    regions_.erase(base);
    return false;
  }
  region.backing = static_cast<uint8_t*>(p);
  // The file stays open for later views; the destructor closes it.
  region.sharedFile = file;
  return true;
}

// Maps part of a shared region's file a second time, so writes through either mapping show in the
// other. The range must lie in one shared region and be page-aligned in offset and size. Refusals
// give null and record no fault. The caller ends the view with unmapView and the same size.
void* SparseMemory::mapView(uint64_t address, uint64_t size, int prot) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto regions = span(address, size);
  if (regions.size() != 1 || regions.front().second->sharedFile < 0) return nullptr;
  const uint64_t offset = address - regions.front().first;
  if (offset % kPage != 0 || size % kPage != 0) return nullptr;
  void* p = mmap(nullptr, size, prot, MAP_SHARED, regions.front().second->sharedFile, static_cast<off_t>(offset));
  return p == MAP_FAILED ? nullptr : p;
}

void SparseMemory::unmapView(void* view, uint64_t size) {
  if (view != nullptr) munmap(view, size);
}

// Splits the region that holds `at` into two neighbours. A region at 0x1000 of size 0x3000 cut at
// 0x2000 leaves 0x1000 bytes in front and a tail of 0x2000. Returns true as well when there is
// nothing to cut, and false when the region may not be split.
bool SparseMemory::cutAt(uint64_t at) {
  auto it = regions_.upper_bound(at);
  if (it == regions_.begin()) return true;
  --it;
  Region& region = it->second;
  const uint64_t offset = at - it->first;
  if (offset == 0 || offset >= region.size) return true;
  // A shared region's file is mapped whole; a backing another owns, or one
  // cut inside a page, cannot be given back in parts.
  if (region.sharedFile >= 0) return false;
  if (region.backing != nullptr && (!region.ownsBacking || offset % kPage != 0)) return false;
  // Each part keeps its bytes where they are and gives back its own pages.
  Region tail = region;
  // The tail's size must be taken before the front part is shortened.
  tail.size = region.size - offset;
  if (region.backing != nullptr) tail.backing = region.backing + offset;
  region.size = offset;
  regions_.emplace(at, std::move(tail));
  return true;
}

bool SparseMemory::addWindow(uint64_t base, uint64_t size) {
  if (size == 0 || size - 1 > UINT64_MAX - base) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [windowBase, window] : windows_)
    if (overlaps(base, size, windowBase, window.size)) return false;
  // A region that reaches across an edge of the window is cut there: the
  // part inside joins the window, the rest stays a region as it was.
  if (!cutAt(base) || (size <= UINT64_MAX - base && !cutAt(base + size))) return false;
  // Members are gathered and checked before any is moved, so a refusal leaves every region on its
  // old backing.
  std::vector<std::pair<uint64_t, Region*>> members;
  for (auto& [regionBase, region] : regions_) {
    if (!overlaps(regionBase, region.size, base, size)) continue;
    // A pinned region has handed out a host pointer that would go stale if its bytes moved, and a
    // shared one must stay on its file.
    if (!inside(regionBase, region.size, base, size) || region.pinned || region.sharedFile >= 0) return false;
    members.emplace_back(regionBase, &region);
  }
  // The mapping also covers gaps between regions. hostPointer can reach those, while read and
  // write still fault there.
  uint8_t* backing = mapAnonymous(size);
  if (backing == nullptr) return false;
  for (auto& [regionBase, region] : members) {
    uint8_t* slice = backing + (regionBase - base);
    if (region->backing != nullptr) {
      // The bytes must be copied before the old mapping is given up.
      std::memcpy(slice, region->backing, region->size);
      munmap(region->backing, region->size);
    }
    region->backing = slice;
    region->ownsBacking = false;
  }
  windows_.emplace(base, Window{size, backing});
  return true;
}

const std::pair<const uint64_t, SparseMemory::Window>* SparseMemory::windowOf(uint64_t address, uint64_t size) const {
  for (const auto& entry : windows_)
    if (inside(address, size, entry.first, entry.second.size)) return &entry;
  return nullptr;
}

// Lists, in address order, the regions that cover the range without a gap, or nothing if it is
// empty, wraps or is not fully covered. With regions at 0x1000 and 0x2000, each of size 0x1000, a
// range of 0x1000 bytes at 0x1800 gives both. The pointers are to be used under the lock.
std::vector<std::pair<uint64_t, SparseMemory::Region*>> SparseMemory::span(uint64_t address, uint64_t size) {
  std::vector<std::pair<uint64_t, Region*>> found;
  if (size == 0 || size - 1 > UINT64_MAX - address) return {};
  const uint64_t last = address + (size - 1);
  // One step back from upper_bound is the last region starting at or below the address.
  auto it = regions_.upper_bound(address);
  if (it == regions_.begin()) return {};
  --it;
  uint64_t at = address;
  for (;;) {
    if (it == regions_.end() || it->first > at) return {};
    const uint64_t regionLast = it->first + (it->second.size - 1);
    if (regionLast < at) return {};
    found.emplace_back(it->first, &it->second);
    // Returning here, before the step past regionLast, keeps that sum from wrapping at the top of
    // the address space.
    if (regionLast >= last) return found;
    at = regionLast + 1;
    ++it;
  }
}

// On failure the backing stays null, so a later access tries again.
bool SparseMemory::back(Region& region) {
  if (region.backing == nullptr) region.backing = mapAnonymous(region.size);
  return region.backing != nullptr;
}

void SparseMemory::recordFaultLocked(uint64_t address, uint64_t size, bool write, std::string reason) {
  faults_.push_back({address, size, write, std::move(reason), nextFaultSeq()});
}

void SparseMemory::recordFault(uint64_t address, uint64_t size, bool write, std::string reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  recordFaultLocked(address, size, write, std::move(reason));
}

bool SparseMemory::write(uint64_t address, const void* src, uint64_t size) {
  // An empty access succeeds at any address and records no fault.
  if (size == 0) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto regions = span(address, size);
  if (regions.empty()) {
    recordFaultLocked(address, size, true, kOutsideRegions);
    return false;
  }
  // Everything is mapped before the first byte is copied, so a failed mapping leaves no partial
  // write.
  for (const auto& [base, region] : regions)
    if (!back(*region)) return false;
  const auto* from = static_cast<const uint8_t*>(src);
  uint64_t at = address, left = size;
  for (const auto& [base, region] : regions) {
    const uint64_t into = at - base;
    const uint64_t n = std::min(left, region->size - into);
    std::memcpy(region->backing + into, from, n);
    from += n;
    at += n;
    left -= n;
  }
  return true;
}

bool SparseMemory::read(uint64_t address, void* dst, uint64_t size) {
  if (size == 0) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto regions = span(address, size);
  if (regions.empty()) {
    recordFaultLocked(address, size, false, kOutsideRegions);
    return false;
  }
  auto* to = static_cast<uint8_t*>(dst);
  uint64_t at = address, left = size;
  for (const auto& [base, region] : regions) {
    const uint64_t into = at - base;
    const uint64_t n = std::min(left, region->size - into);
    // Reading a region that has no backing gives zeros without mapping it.
    if (region->backing != nullptr) std::memcpy(to, region->backing + into, n);
    else std::memset(to, 0, n);
    to += n;
    at += n;
    left -= n;
  }
  return true;
}

uint8_t* SparseMemory::hostPointer(uint64_t address, uint64_t size) {
  // An empty range is treated as one byte, so its address must still be valid.
  const uint64_t atLeastOne = size == 0 ? 1 : size;
  std::lock_guard<std::mutex> lock(mutex_);
  if (atLeastOne - 1 <= UINT64_MAX - address) {
    if (const auto* window = windowOf(address, atLeastOne)) return window->second.backing + (address - window->first);
  }
  const auto regions = span(address, atLeastOne);
  // Separate regions have separate mappings, so outside a window one pointer cannot serve two of
  // them.
  if (regions.size() != 1) {
    recordFaultLocked(address, size, false, kOutsideRegions);
    return nullptr;
  }
  Region& region = *regions.front().second;
  if (!back(region)) return nullptr;
  // From here on addWindow refuses to move this region, which keeps the pointer valid.
  region.pinned = true;
  return region.backing + (address - regions.front().first);
}

bool SparseMemory::covers(uint64_t address, uint64_t size) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The cast is needed because span hands out mutable regions; nothing is changed here.
  return !const_cast<SparseMemory*>(this)->span(address, size).empty();
}

std::string SparseMemory::regionName(uint64_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto regions = const_cast<SparseMemory*>(this)->span(address, 1);
  return regions.empty() ? std::string() : regions.front().second->name;
}

std::vector<AccessFault> SparseMemory::faults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_;
}

void SparseMemory::clearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

}  // namespace emu
