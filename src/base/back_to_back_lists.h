#pragma once

// Lists kept back to back in one block, each ending where the next begins:
// a walk that keeps a short list per step of a road hundreds of thousands
// of steps long so takes its entries and a word a step, not a vector each.
// Holds fewer than 2^32 entries in all; its users' bounds keep them far
// below.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quenlark {

template <typename T>
class BackToBackLists {
 public:
  // Opens a new, empty list after the others.
  void open() { ends_.push_back(static_cast<uint32_t>(entries_.size())); }
  // Appends an entry to the list opened last.
  template <typename... Args>
  void add(Args&&... args) {
    entries_.emplace_back(std::forward<Args>(args)...);
    ends_.back() = static_cast<uint32_t>(entries_.size());
  }

  // The lists.
  size_t size() const { return ends_.size(); }
  std::span<const T> operator[](size_t list) const {
    const size_t begin = list == 0 ? 0 : ends_[list - 1];
    return {entries_.data() + begin, ends_[list] - begin};
  }
  // The entries of every list, and of the lists up to this one.
  size_t entries() const { return entries_.size(); }
  size_t entriesThrough(size_t list) const { return ends_[list]; }

  void reserve(size_t lists, size_t entries) {
    ends_.reserve(lists);
    entries_.reserve(entries);
  }
  void shrinkToFit() {
    ends_.shrink_to_fit();
    entries_.shrink_to_fit();
  }

 private:
  std::vector<T> entries_;
  std::vector<uint32_t> ends_;  // per list, one past its last entry
};

}  // namespace quenlark
