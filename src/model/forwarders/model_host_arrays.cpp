// The exported synchronous inference methods on host arrays: each picks
// the body of its element types and fixes the memory format, the cache size
// and the batch parameters; the model checks everything else.
#include <cstdint>
#include <vector>

#include "model/forwarders/forwarding.h"
#include "quenlark/model.h"

namespace quenlark {

// infer: float arrays in, float arrays out.
StatusCode Model::infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs) {
  // The template arguments name the input type first and the output type second, the reverse of
  // inferAsync, where the result comes first. The raw pointer is null for an empty handle, and no
  // test is made here, so the null goes on to the helper.
  return forwarding::arrays<float, float>(impl_.get(), inputs, outputs, MemoryFormat::HWC, 0, forwarding::noParams());
}
// A call without a cache size equals this one with cache_size 0, since the short form passes a
// literal 0 in the same place.
StatusCode Model::infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs, uint32_t cache_size) {
  return forwarding::arrays<float, float>(impl_.get(), inputs, outputs, MemoryFormat::HWC, cache_size, forwarding::noParams());
}
// Batch parameters come with a cache size fixed to 0; none of the methods here takes both. The
// type of the third argument, number or vector, decides between this overload and the one above.
StatusCode Model::infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs, const std::vector<BatchParam>& params) {
  return forwarding::arrays<float, float>(impl_.get(), inputs, outputs, MemoryFormat::HWC, 0, params);
}
// The result is returned and the status goes out through sc. What tells this overload from the
// first one is the second argument, a StatusCode instead of an array list, so sc must be a
// variable the reference can bind to.
std::vector<NDArray<float>> Model::infer(const std::vector<NDArray<float>>& inputs, StatusCode& sc) {
  return forwarding::newArrays<float, float>(impl_.get(), inputs, MemoryFormat::HWC, 0, forwarding::noParams(), sc);
}
std::vector<NDArray<float>> Model::infer(const std::vector<NDArray<float>>& inputs, uint32_t cache_size, StatusCode& sc) {
  return forwarding::newArrays<float, float>(impl_.get(), inputs, MemoryFormat::HWC, cache_size, forwarding::noParams(), sc);
}
// The counterpart of the form that fills the caller's arrays with batch parameters: the same HWC
// format and cache size 0, but the arrays are returned.
std::vector<NDArray<float>> Model::infer(const std::vector<NDArray<float>>& inputs, const std::vector<BatchParam>& params, StatusCode& sc) {
  return forwarding::newArrays<float, float>(impl_.get(), inputs, MemoryFormat::HWC, 0, params, sc);
}

// inferCHW: float arrays in, float arrays out.
StatusCode Model::inferCHW(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs) {
  // Only the MemoryFormat value differs from the matching infer call. It is passed as a plain
  // argument that nothing here compares with the shapes of the arrays, so the caller has to choose
  // the method that fits the data. No inferCHW overload here takes batch parameters; they exist
  // for HWC only.
  return forwarding::arrays<float, float>(impl_.get(), inputs, outputs, MemoryFormat::CHW, 0, forwarding::noParams());
}
StatusCode Model::inferCHW(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs, uint32_t cache_size) {
  return forwarding::arrays<float, float>(impl_.get(), inputs, outputs, MemoryFormat::CHW, cache_size, forwarding::noParams());
}
// The format is the only thing that separates this from infer(inputs, sc); swapping the two names
// still compiles, as their parameter lists are identical.
std::vector<NDArray<float>> Model::inferCHW(const std::vector<NDArray<float>>& inputs, StatusCode& sc) {
  return forwarding::newArrays<float, float>(impl_.get(), inputs, MemoryFormat::CHW, 0, forwarding::noParams(), sc);
}
std::vector<NDArray<float>> Model::inferCHW(const std::vector<NDArray<float>>& inputs, uint32_t cache_size, StatusCode& sc) {
  return forwarding::newArrays<float, float>(impl_.get(), inputs, MemoryFormat::CHW, cache_size, forwarding::noParams(), sc);
}

// infer: int8 arrays in, int8 arrays out.
StatusCode Model::infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs) {
  // The element type of both lists selects this overload, and int8 comes back as int8. Float
  // results from int8 inputs are reached through inferToFloat, not by passing float arrays as
  // outputs.
  return forwarding::arrays<int8_t, int8_t>(impl_.get(), inputs, outputs, MemoryFormat::HWC, 0, forwarding::noParams());
}
StatusCode Model::infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs, uint32_t cache_size) {
  return forwarding::arrays<int8_t, int8_t>(impl_.get(), inputs, outputs, MemoryFormat::HWC, cache_size, forwarding::noParams());
}
// As in the float group, the cache size is fixed to 0 when batch parameters are given.
StatusCode Model::infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs, const std::vector<BatchParam>& params) {
  return forwarding::arrays<int8_t, int8_t>(impl_.get(), inputs, outputs, MemoryFormat::HWC, 0, params);
}
// This takes the parameter list (int8 inputs, sc) for an int8 result, which is why the
// float-returning version below has to carry another name.
std::vector<NDArray<int8_t>> Model::infer(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc) {
  return forwarding::newArrays<int8_t, int8_t>(impl_.get(), inputs, MemoryFormat::HWC, 0, forwarding::noParams(), sc);
}
std::vector<NDArray<int8_t>> Model::infer(const std::vector<NDArray<int8_t>>& inputs, uint32_t cache_size, StatusCode& sc) {
  return forwarding::newArrays<int8_t, int8_t>(impl_.get(), inputs, MemoryFormat::HWC, cache_size, forwarding::noParams(), sc);
}
// The parameters sit between the inputs and sc, in the place where the overload above has its
// cache size; sc stays last in both.
std::vector<NDArray<int8_t>> Model::infer(const std::vector<NDArray<int8_t>>& inputs, const std::vector<BatchParam>& params, StatusCode& sc) {
  return forwarding::newArrays<int8_t, int8_t>(impl_.get(), inputs, MemoryFormat::HWC, 0, params, sc);
}

// inferCHW: int8 arrays in, int8 arrays out.
StatusCode Model::inferCHW(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs) {
  // Input and output types must both be int8 here; a mixed call with float outputs matches none of
  // the inferCHW overloads in this file.
  return forwarding::arrays<int8_t, int8_t>(impl_.get(), inputs, outputs, MemoryFormat::CHW, 0, forwarding::noParams());
}
StatusCode Model::inferCHW(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs, uint32_t cache_size) {
  return forwarding::arrays<int8_t, int8_t>(impl_.get(), inputs, outputs, MemoryFormat::CHW, cache_size, forwarding::noParams());
}
std::vector<NDArray<int8_t>> Model::inferCHW(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc) {
  return forwarding::newArrays<int8_t, int8_t>(impl_.get(), inputs, MemoryFormat::CHW, 0, forwarding::noParams(), sc);
}
// With cache_size 0 this makes the same helper call as the shorter overload above.
std::vector<NDArray<int8_t>> Model::inferCHW(const std::vector<NDArray<int8_t>>& inputs, uint32_t cache_size, StatusCode& sc) {
  return forwarding::newArrays<int8_t, int8_t>(impl_.get(), inputs, MemoryFormat::CHW, cache_size, forwarding::noParams(), sc);
}

// infer: uint8 arrays in, float arrays out.
StatusCode Model::infer(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs) {
  // The first group in which the two template arguments differ, so their order matters: <uint8_t,
  // float> reads bytes and writes floats. There is no overload with uint8 outputs.
  return forwarding::arrays<uint8_t, float>(impl_.get(), inputs, outputs, MemoryFormat::HWC, 0, forwarding::noParams());
}
StatusCode Model::infer(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs, uint32_t cache_size) {
  return forwarding::arrays<uint8_t, float>(impl_.get(), inputs, outputs, MemoryFormat::HWC, cache_size, forwarding::noParams());
}
// The batch parameters are passed on by reference as the caller gave them; the list's length is
// not compared with the inputs here.
StatusCode Model::infer(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs, const std::vector<BatchParam>& params) {
  return forwarding::arrays<uint8_t, float>(impl_.get(), inputs, outputs, MemoryFormat::HWC, 0, params);
}
// Unlike int8, uint8 inputs have just one result type, so the return type raises no conflict and
// the plain name infer can be kept.
std::vector<NDArray<float>> Model::infer(const std::vector<NDArray<uint8_t>>& inputs, StatusCode& sc) {
  return forwarding::newArrays<uint8_t, float>(impl_.get(), inputs, MemoryFormat::HWC, 0, forwarding::noParams(), sc);
}
std::vector<NDArray<float>> Model::infer(const std::vector<NDArray<uint8_t>>& inputs, uint32_t cache_size, StatusCode& sc) {
  return forwarding::newArrays<uint8_t, float>(impl_.get(), inputs, MemoryFormat::HWC, cache_size, forwarding::noParams(), sc);
}
std::vector<NDArray<float>> Model::infer(const std::vector<NDArray<uint8_t>>& inputs, const std::vector<BatchParam>& params, StatusCode& sc) {
  return forwarding::newArrays<uint8_t, float>(impl_.get(), inputs, MemoryFormat::HWC, 0, params, sc);
}

// inferCHW: uint8 arrays in, float arrays out.
StatusCode Model::inferCHW(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs) {
  // Differs from the uint8 infer in the format value only; the template arguments must stay in
  // step with the parameter types, or the call does not fit the lists it is given.
  return forwarding::arrays<uint8_t, float>(impl_.get(), inputs, outputs, MemoryFormat::CHW, 0, forwarding::noParams());
}
StatusCode Model::inferCHW(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs, uint32_t cache_size) {
  return forwarding::arrays<uint8_t, float>(impl_.get(), inputs, outputs, MemoryFormat::CHW, cache_size, forwarding::noParams());
}
std::vector<NDArray<float>> Model::inferCHW(const std::vector<NDArray<uint8_t>>& inputs, StatusCode& sc) {
  return forwarding::newArrays<uint8_t, float>(impl_.get(), inputs, MemoryFormat::CHW, 0, forwarding::noParams(), sc);
}
// The last of the uint8 forms: the cache size comes before sc, as in the other returning overloads
// on host arrays.
std::vector<NDArray<float>> Model::inferCHW(const std::vector<NDArray<uint8_t>>& inputs, uint32_t cache_size, StatusCode& sc) {
  return forwarding::newArrays<uint8_t, float>(impl_.get(), inputs, MemoryFormat::CHW, cache_size, forwarding::noParams(), sc);
}

// inferToFloat: int8 arrays in, float arrays out.
std::vector<NDArray<float>> Model::inferToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc) {
  // Needs its own name because infer(int8 inputs, sc) already exists with an int8 result, and
  // overloads cannot differ in return type alone. Both ToFloat families only return new arrays;
  // there is no form that fills the caller's outputs and none with batch parameters.
  return forwarding::newArrays<int8_t, float>(impl_.get(), inputs, MemoryFormat::HWC, 0, forwarding::noParams(), sc);
}
std::vector<NDArray<float>> Model::inferToFloat(const std::vector<NDArray<int8_t>>& inputs, uint32_t cache_size, StatusCode& sc) {
  return forwarding::newArrays<int8_t, float>(impl_.get(), inputs, MemoryFormat::HWC, cache_size, forwarding::noParams(), sc);
}

// inferCHWToFloat: int8 arrays in, float arrays out.
std::vector<NDArray<float>> Model::inferCHWToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc) {
  // Combines the two choices made above: <int8_t, float> as in inferToFloat, and CHW as in
  // inferCHW. Changing one of them in only one of this pair of overloads would make the result
  // depend on whether a cache size is given.
  return forwarding::newArrays<int8_t, float>(impl_.get(), inputs, MemoryFormat::CHW, 0, forwarding::noParams(), sc);
}
std::vector<NDArray<float>> Model::inferCHWToFloat(const std::vector<NDArray<int8_t>>& inputs, uint32_t cache_size, StatusCode& sc) {
  return forwarding::newArrays<int8_t, float>(impl_.get(), inputs, MemoryFormat::CHW, cache_size, forwarding::noParams(), sc);
}
}  // namespace quenlark
