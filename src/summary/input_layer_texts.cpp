#include "summary/input_layer_texts.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string_view>
#include <unordered_map>

namespace quenlark::summary {

InputLayerTexts::InputLayerTexts(const SummaryLayerList& layers) : layers_(layers), states_(layers.layerCount()) {
  // Only names some layer produces get an id: an input no layer produces
  // can never show, and costs nothing past this walk.
  std::unordered_map<std::string_view, uint32_t> ids;
  const auto idOf = [&](const std::string& name) {
    return ids.try_emplace(name, static_cast<uint32_t>(ids.size())).first->second;
  };
  for (size_t key = 0; key < layers.layerCount(); ++key) {
    const SummaryLayer& layer = layers.layer(key);
    outputs_.open();
    if (layer.isUnsupported) {
      outputs_.add(idOf(layer.layerName));
    } else {
      for (const std::string& name : layer.outputList) outputs_.add(idOf(name));
    }
  }

  // The readers of each tensor, counted first so that they lie in one block.
  const size_t tensors = ids.size();
  std::vector<uint32_t> inputIds;
  std::vector<Reader> unsorted;
  for (size_t key = 0; key < layers.layerCount(); ++key) {
    const std::vector<std::string>& inputs = layers.layer(key).inputList;
    for (size_t position = 0; position < inputs.size(); ++position) {
      const auto at = ids.find(inputs[position]);
      if (at == ids.end()) continue;
      inputIds.push_back(at->second);
      unsorted.push_back({static_cast<uint32_t>(key), position});
    }
  }
  readerStart_.assign(tensors + 1, 0);
  for (const uint32_t id : inputIds) ++readerStart_[id + 1];
  for (size_t id = 0; id < tensors; ++id) readerStart_[id + 1] += readerStart_[id];
  readers_.resize(unsorted.size());
  std::vector<size_t> fill(readerStart_.begin(), readerStart_.end() - 1);
  for (size_t i = 0; i < unsorted.size(); ++i) readers_[fill[inputIds[i]]++] = unsorted[i];
  produced_.assign(tensors, false);
}

const std::string& InputLayerTexts::next() {
  const size_t entry = next_++;
  const size_t key = layers_.key(entry);
  LayerState& state = states_[key];
  if (!state.pending.empty()) rebuild(state);
  // Its own outputs count from the next entry on: a layer that reads what
  // it writes reads an earlier run's.
  if (!state.passed) pass(key, entry);
  return state.text;
}

void InputLayerTexts::rebuild(LayerState& state) {
  // An input is pending once in all, when its tensor gets its first
  // producer; past sorting those, the merge and the text cost what the
  // found inputs come to, which the row writes anyway.
  const auto byPosition = [](const Found& a, const Found& b) { return a.position < b.position; };
  std::sort(state.pending.begin(), state.pending.end(), byPosition);
  const auto middle = static_cast<std::ptrdiff_t>(state.found.size());
  state.found.insert(state.found.end(), state.pending.begin(), state.pending.end());
  std::inplace_merge(state.found.begin(), state.found.begin() + middle, state.found.end(), byPosition);
  state.pending.clear();

  state.text.clear();
  char digits[24];
  for (const Found& found : state.found) {
    if (!state.text.empty()) state.text += ", ";
    state.text.append(digits, std::to_chars(digits, digits + sizeof digits, found.producer).ptr);
  }
}

void InputLayerTexts::pass(size_t key, size_t entry) {
  // A layer's outputs get their first producer at its first entry, if not
  // before: later entries of it produce nothing new, however many outputs
  // it has.
  states_[key].passed = true;
  for (const uint32_t id : outputs_[key]) {
    if (produced_[id]) continue;
    produced_[id] = true;
    for (size_t r = readerStart_[id]; r < readerStart_[id + 1]; ++r)
      states_[readers_[r].layer].pending.push_back({readers_[r].position, entry});
  }
}

}  // namespace quenlark::summary
