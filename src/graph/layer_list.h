#pragma once

// The layers of a model variant in execution order. A layer the order
// names again runs again but is kept once: a graph that runs one layer many
// times holds its descriptor once, not once a run.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "graph/op_desc.h"

namespace quenlark {

class LayerList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = OpDesc;
    using difference_type = std::ptrdiff_t;
    using pointer = const OpDesc*;
    using reference = const OpDesc&;

    const_iterator() = default;
    reference operator*() const { return list_->layers_[list_->order_[at_]]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    friend class LayerList;
    const_iterator(const LayerList* list, size_t at) : list_(list), at_(at) {}
    const LayerList* list_ = nullptr;
    size_t at_ = 0;
  };

  size_t size() const { return order_.size(); }
  const OpDesc& operator[](size_t i) const { return layers_[order_[i]]; }
  const OpDesc& front() const { return (*this)[0]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, order_.size()}; }

  // Appends a layer; its key, to run it again (`again`).
  size_t add(OpDesc layer) {
    layers_.push_back(std::move(layer));
    order_.push_back(static_cast<uint32_t>(layers_.size() - 1));
    return layers_.size() - 1;
  }
  // Appends another run of a layer added before.
  void again(size_t key) { order_.push_back(static_cast<uint32_t>(key)); }
  // The layer of a key.
  const OpDesc& layer(size_t key) const { return layers_[key]; }
  // The key of entry i: entries that run one layer share it.
  size_t key(size_t i) const { return order_[i]; }
  // The layers, each once.
  size_t distinct() const { return layers_.size(); }

 private:
  std::vector<OpDesc> layers_;  // each once
  std::vector<uint32_t> order_;  // keys into layers_, in execution order
};

}  // namespace quenlark
