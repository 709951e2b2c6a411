/*
 * Provides private, zero-filled memory that is unmapped when its last shared owner goes.
 */
#include "emu/mapped_view.h"

#include <sys/mman.h>

namespace emu {

namespace {
constexpr uint64_t kViewPage = 4096;
}  // namespace

std::shared_ptr<MappedView> MappedView::create(uint64_t size) {
  if (size == 0 || size > UINT64_MAX - kViewPage) return nullptr;
  // Rounds up to whole pages, 4097 becoming 8192; the check above keeps the sum from wrapping.
  const uint64_t mapped = (size + kViewPage - 1) & ~(kViewPage - 1);
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  return std::shared_ptr<MappedView>(new MappedView(static_cast<uint8_t*>(p), size, mapped));
}

MappedView::~MappedView() { munmap(data_, mapped_); }

}  // namespace emu
