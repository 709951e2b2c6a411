/*
 * Builds Graphviz text for layers and tensors in one growing string, and writes text to disk. The
 * constructor opens the digraph, addLayer appends a layer's edges and table, and finish adds the
 * tensor labels and the closing brace, so finish must come last. Edges and labels meet through the
 * names that opNode and tensorNode form. A layer's colour comes from a hash of its type, so equal
 * types match.
 */
#include "graph/model_graph_dump.h"

#include <cstdio>
#include <memory>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace quenlark {
namespace {

constexpr uint64_t kMultiplier = 0xc6a4a7935bd1e995ULL;
constexpr uint64_t kSeed = 0xc70f6907ULL;

constexpr uint64_t mix(uint64_t v) { return v ^ (v >> 47); }

// Up to eight bytes as a little-endian number.
uint64_t loadLittleEndian(const char* bytes, size_t count) {
  uint64_t value = 0;
  // Runs from the last byte down so that the first ends up lowest: bytes 01 02 give 0x0201. The
  // cast keeps bytes above 0x7f from sign-extending.
  for (size_t i = count; i > 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i - 1]);
  return value;
}

// The op_ and tensor_ prefixes keep a host layer apart from its output tensor, which has the same
// name.
std::string opNode(const OpDesc& layer) { return "\"op_" + layer.layerName + "\""; }

std::string tensorNode(const std::string& name) { return "\"tensor_" + name + "\""; }

bool contains(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

}  // namespace

uint64_t hashBytes(std::string_view bytes) {
  // Clears the low three bits: 13 bytes give 8 here and leave a tail of 5.
  const size_t whole = bytes.size() & ~size_t{7};
  uint64_t hash = kSeed ^ (bytes.size() * kMultiplier);
  for (size_t i = 0; i < whole; i += 8) {
    const uint64_t data = mix(loadLittleEndian(bytes.data() + i, 8) * kMultiplier) * kMultiplier;
    hash = (hash ^ data) * kMultiplier;
  }
  if (bytes.size() > whole) hash = (hash ^ loadLittleEndian(bytes.data() + whole, bytes.size() - whole)) * kMultiplier;
  hash = mix(hash) * kMultiplier;
  return mix(hash);
}

std::string layerTypeColour(std::string_view layerType) {
  // Zero-padded, since a colour needs all six digits: 0xabc becomes 000abc.
  return fmt::format("{:06x}", hashBytes(layerType) & 0xffffff);
}

GraphDump::GraphDump() : text_("digraph network {\n") {}

void GraphDump::addLayer(const OpDesc& layer, size_t index) {
  const std::string op = opNode(layer);
  // A host layer that makes a constant has no tensors flowing in.
  if (!(layer.isUnsupported && layer.layerType == "inputConstant")) {
    // Graphviz creates a node when an edge first names it, so edges may precede the labels from
    // finish.
    for (const std::string& input : layer.inputList) text_ += "  " + tensorNode(input) + " -> " + op + "\n";
  }
  text_ += "  " + op + " [shape=plaintext label=<\n";
  text_ += "    <table align='center'>\n";
  text_ += "      <tr><td>" + std::to_string(index) + "</td><td>" + layer.layerName + "</td></tr>\n";
  text_ += "      <tr><td colspan='2' bgcolor='#" + layerTypeColour(layer.layerType) + "'>" + layer.layerType +
           "</td></tr>\n";
  text_ += "    </table>>]\n";
  // A host layer's one output tensor bears the layer's name.
  if (layer.isUnsupported) {
    text_ += "  " + op + " -> " + tensorNode(layer.layerName) + "\n";
  } else {
    for (const std::string& output : layer.outputList) text_ += "  " + op + " -> " + tensorNode(output) + "\n";
  }
  text_ += "\n";
}

void GraphDump::finish(const std::map<std::string, std::vector<int64_t>>& shapes,
                       const std::vector<std::string>& modelInputs, const std::vector<std::string>& modelOutputs) {
  for (const auto& [name, shape] : shapes) {
    const bool modelTensor = contains(modelInputs, name) || contains(modelOutputs, name);
    // The doubled backslash leaves a backslash and an n in the text, which Graphviz draws as a
    // line break. An empty shape shows as [].
    text_ += "  " + tensorNode(name) + " [label=\"" + name + "\\n[" + fmt::format("{}", fmt::join(shape, ", ")) +
             "]\"" + (modelTensor ? " color=blue" : "") + "]\n";
  }
  text_ += "}\n";
}

void writeFile(const std::string& path, const std::string& text) {
  // unique_ptr does not call its deleter on null, so a failed open never reaches fclose.
  const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "w"), std::fclose);
  if (!file) {
    SPDLOG_ERROR("Failed to open a file, {}", path);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), file.get());
}

}  // namespace quenlark
