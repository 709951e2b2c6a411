/*
 * Turns a layer type string into its enum value through a hash map with lower-case keys. The map
 * is filled from a list of names in which a name's position is its enum number, so that list and
 * the enum in the header have to change together. A lookup lowers a copy of the name, searches the
 * map and falls back to Unknown.
 */
#include "graph/op_desc_type.h"

#include <unordered_map>

#include <spdlog/spdlog.h>

namespace quenlark {
namespace {

using Names = std::unordered_map<std::string, OpDescType::Value>;

Names makeNames() {
  static constexpr const char* kNames[] = {
      "adding",
      "abs",
      "and",
      "div",
      "exp",
      "floor",
      "input",
      "matmul",
      "minimum",
      "multiply",
      "nonzero",
      "not",
      "relu",
      "rsqrt",
      "sqrt",
      "sigmoid",
      "softplus",
      "sub",
      "tanh",
      "erf",
      "hardswish",
      "addpartial",
      "addingconstant",
      "gridsample",
      "argmax",
      "cast",
      "concatenate",
      "clip",
      "devicebridge",
      "divconstant",
      "equal",
      "flatten",
      "gathernd",
      "gather",
      "gatherconstant",
      "gatherelements",
      "gemmconstant",
      "instancenormalization",
      "greater",
      "groupnormalization",
      "layernormalization",
      "less",
      "mod",
      "multiplyconstant",
      "nonmaxsuppression",
      "or",
      "pow",
      "pooling",
      "reducemax",
      "reducemean",
      "reduceprod",
      "reducesum",
      "reshape",
      "resize",
      "scatternd",
      "slice",
      "softmax",
      "squeeze",
      "stridedslice",
      "subconstant",
      "tile",
      "topkindices",
      "topkvalues",
      "transpose",
      "unpack",
      "unsqueeze",
      "where",
      "xor",
      "log",
      "split",
      "expand",
      "range",
      "inputconstant",
      "reducemin",
      "nms",
      "shape",
      "constantofshape",
      "bridge",
      "reverse",
      "headerview",
      "flip",
      "melottspiecewiserationalquadratictransform",
      "deeplearning",
  };
  // Only the number of names is checked here, not their order: two swapped entries would still
  // compile and give each other's value.
  static_assert(std::size(kNames) == OpDescType::Unknown, "one name per layer type");
  Names names;
  // The position becomes the value: "matmul" stands at index 7, which is MatMul.
  for (size_t i = 0; i < std::size(kNames); ++i) names.emplace(kNames[i], static_cast<OpDescType::Value>(i));
  return names;
}

}  // namespace

OpDescType::Value OpDescType::fromString(const std::string& name) {
  // Built once, on the first call of any thread; later callers wait for it.
  static const Names kNames = makeNames();
  std::string lower = name;
  for (char& c : lower) {
    // Only A to Z are shifted, whatever the locale, so "MatMul" is looked up as "matmul" and other
    // bytes stay as they are. An entry of the list that held a capital could never be found.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto found = kNames.find(lower);
  if (found != kNames.end()) return found->second;
  SPDLOG_ERROR("Unknown string representation of OpDescType: {}", name);
  return Unknown;
}

}  // namespace quenlark
