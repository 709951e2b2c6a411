#pragma once

// The "Input Layer Idxes" column of a variant's layer table: per entry of
// the layer order, for each input name of its layer in turn, the first
// earlier entry that produces that tensor (a host layer the tensor named
// after it, an NPU layer the tensors of its output list).
//
// A file names a layer again for two bytes and an input again for two more,
// so an entry's work may not grow with its layer's input names, nor with
// the entries before it: only with the text it gives. Each layer keeps its
// text and builds it again only after one of its inputs has first been
// produced, from the inputs that have a producer alone.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/back_to_back_lists.h"
#include "summary/summary_graph.h"

namespace quenlark::summary {

class InputLayerTexts {
 public:
  // Over the layers, which must outlive this object.
  explicit InputLayerTexts(const SummaryLayerList& layers);

  // The text of the next entry, from entry 0 on: the producers of its
  // layer's inputs, joined by ", ", or "-" when none has one; an input no
  // earlier entry produces adds nothing. Valid until the next call; called
  // at most once per entry.
  const std::string& next();

 private:
  // An input that has a producer: where it stands in its layer's input
  // list, and the entry that produced it first.
  struct Found {
    size_t position;
    size_t producer;
  };
  struct LayerState {
    std::vector<Found> found;    // by position; what `text` shows
    std::vector<Found> pending;  // found since `text` was built
    std::string text = "-";
    bool passed = false;  // its outputs have their first producers
  };
  // One input name of a layer that some layer produces.
  struct Reader {
    uint32_t layer;  // its key
    size_t position;
  };

  void rebuild(LayerState& state);
  void pass(size_t key, size_t entry);

  const SummaryLayerList& layers_;
  size_t next_ = 0;
  std::vector<LayerState> states_;  // by layer key
  // Per layer key, the tensors it produces.
  BackToBackLists<uint32_t> outputs_;
  // Per tensor, the layers' input names that name it, from readerStart_[id]
  // to readerStart_[id + 1] of readers_; and whether it has a producer yet.
  std::vector<size_t> readerStart_;
  std::vector<Reader> readers_;
  std::vector<bool> produced_;
};

}  // namespace quenlark::summary
