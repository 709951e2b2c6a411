#pragma once

// The layers of a model variant in execution order, however the layer
// graph or the summary describes a layer. A layer the order names again
// runs again but is kept once: a file spends two bytes on naming a layer
// again, and a copy per entry would make memory grow as entries times the
// layer's tensor names. Each entry is a key into the layers; a reader that
// does a layer's own work once walks the keys (`key`, `layerCount`,
// `layer`).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

namespace quenlark {

template <typename Layer>
class LayerOrder {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Layer;
    using difference_type = std::ptrdiff_t;
    using pointer = const Layer*;
    using reference = const Layer&;

    const_iterator() = default;
    reference operator*() const { return (*list_)[at_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    friend class LayerOrder;
    const_iterator(const LayerOrder* list, size_t at) : list_(list), at_(at) {}
    const LayerOrder* list_ = nullptr;
    size_t at_ = 0;
  };

  LayerOrder() = default;
  // Each layer once, in turn.
  LayerOrder(std::initializer_list<Layer> layers) {
    for (const Layer& layer : layers) add(layer);
  }

  // The entries of the order.
  size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  const Layer& operator[](size_t entry) const { return layers_[order_[entry]]; }
  const Layer& front() const { return (*this)[0]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, order_.size()}; }
  // The key of an entry, shared by every entry that names its layer.
  size_t key(size_t entry) const { return order_[entry]; }

  // The layers, each once; every key is below layerCount().
  size_t layerCount() const { return layers_.size(); }
  const Layer& layer(size_t key) const { return layers_[key]; }

  // Appends an entry of a new layer; its key, to name it again (`again`).
  size_t add(Layer layer) {
    layers_.push_back(std::move(layer));
    order_.push_back(static_cast<uint32_t>(layers_.size() - 1));
    return layers_.size() - 1;
  }
  // Appends another entry of a layer added before.
  void again(size_t key) { order_.push_back(static_cast<uint32_t>(key)); }

 private:
  std::vector<Layer> layers_;    // each once
  std::vector<uint32_t> order_;  // keys into layers_, in order
};

}  // namespace quenlark
