#pragma once

// The layer graph of a model description as a Graphviz file, for developers
// to look at: each layer a two-row table (position and name; its type on a
// colour of its own), each tensor a node with its shape, edges from input
// tensors to layers and from layers to output tensors.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "graph/op_desc.h"

namespace quenlark {

class GraphDump {
 public:
  GraphDump();

  // One layer's block; index counts the layers from 1.
  void addLayer(const OpDesc& layer, size_t index);
  // One node per tensor, in byte order of the names; the model's inputs and
  // outputs are drawn blue. Ends the graph.
  void finish(const std::map<std::string, std::vector<int64_t>>& shapes, const std::vector<std::string>& modelInputs,
              const std::vector<std::string>& modelOutputs);

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The 64-bit hash of the bytes that the standard library's string hash
// gives on this platform (MurmurHash2, 64-bit, seed 0xc70f6907), written
// out so that a layer type keeps its colour whatever the library.
uint64_t hashBytes(std::string_view bytes);

// The background colour of a layer type: the low 24 bits of its hash as six
// lower-case hexadecimal digits.
std::string layerTypeColour(std::string_view layerType);

// Writes the text to path, replacing the file; a file that cannot be opened
// is logged and nothing is written.
void writeFile(const std::string& path, const std::string& text);

}  // namespace quenlark
