#pragma once

#include <cstdint>
#include <memory>

namespace emu {

// Host memory that stands for a mapping of card memory: whole pages, zeroed
// at first, page-aligned like any mapping, and given back when its last
// user lets go. The card sees what the host writes into it only when a
// synchronisation copies it over.
class MappedView {
 public:
  // Null when the system refuses the pages.
  static std::shared_ptr<MappedView> create(uint64_t size);
  ~MappedView();
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;

  uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  MappedView(uint8_t* data, uint64_t size, uint64_t mapped) : data_(data), size_(size), mapped_(mapped) {}

  uint8_t* data_;
  uint64_t size_;
  uint64_t mapped_;  // whole pages
};

}  // namespace emu
