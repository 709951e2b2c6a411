// The exported synchronous inference methods on raw pointers: each picks
// the body of its element types and fixes the memory format, the cache size
// and the batch parameters; those without shapes take them from the
// model's first variant. The model checks everything else.
#include <cstdint>
#include <vector>

#include "model/forwarders/forwarding.h"
#include "quenlark/model.h"

namespace quenlark {

// infer: float pointers in, float lists out.
StatusCode Model::infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs, const std::vector<std::vector<int64_t>>& shapes) {
  // The literal 0 and noParams() fill the two settings this overload has no parameter for, so the
  // body receives exactly what the next overload passes for a cache_size of 0. impl_.get() goes on
  // without being dereferenced, so a Model without an implementation reaches the body as a null
  // pointer.
  return forwarding::pointers<float, float>(impl_.get(), inputs, outputs, shapes, MemoryFormat::HWC, 0, forwarding::noParams());
}
// The type of the fourth argument chooses between this overload and the one with batch parameters.
// A number can only mean the cache size, because std::vector has no implicit conversion from one.
StatusCode Model::infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs, const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size) {
  // A raw pointer carries no length. What the body can learn of the input sizes from this call is
  // in shapes, so shapes must describe the memory behind each pointer.
  return forwarding::pointers<float, float>(impl_.get(), inputs, outputs, shapes, MemoryFormat::HWC, cache_size, forwarding::noParams());
}
StatusCode Model::infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs, const std::vector<std::vector<int64_t>>& shapes, const std::vector<BatchParam>& params) {
  // The cache size is pinned to 0, so among these overloads a caller sets either a cache size or
  // batch parameters, not both. The list is passed on as it is, even when empty.
  return forwarding::pointers<float, float>(impl_.get(), inputs, outputs, shapes, MemoryFormat::HWC, 0, params);
}
std::vector<std::vector<float>> Model::infer(const std::vector<float*>& inputs, const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc) {
  // The lists are the return value, so the status needs the reference parameter. Nothing in this
  // method writes sc: its value after the call is what newLists left there, and a caller should
  // read it before using the lists.
  return forwarding::newLists<float, float>(impl_.get(), inputs, shapes, MemoryFormat::HWC, 0, forwarding::noParams(), sc);
}
std::vector<std::vector<float>> Model::infer(const std::vector<float*>& inputs, const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size, StatusCode& sc) {
  // One argument differs from the call above: cache_size stands where the literal 0 was, so
  // passing 0 is the same as leaving it out.
  return forwarding::newLists<float, float>(impl_.get(), inputs, shapes, MemoryFormat::HWC, cache_size, forwarding::noParams(), sc);
}
std::vector<std::vector<float>> Model::infer(const std::vector<float*>& inputs, const std::vector<std::vector<int64_t>>& shapes, const std::vector<BatchParam>& params, StatusCode& sc) {
  // As in the form that returns the status, giving params means a cache size of 0.
  return forwarding::newLists<float, float>(impl_.get(), inputs, shapes, MemoryFormat::HWC, 0, params, sc);
}
StatusCode Model::infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs) {
  // The last argument is the batch. It is 1 here, so this call equals the overload with an
  // explicit batch of 1. outputs is not cleared or resized on the way, so the fate of lists
  // already in it is decided in modelShaped.
  return forwarding::modelShaped<float, float>(impl_.get(), inputs, outputs, MemoryFormat::HWC, 1);
}
std::vector<std::vector<float>> Model::infer(const std::vector<float*>& inputs, StatusCode& sc) {
  // With two arguments, the type of the second tells the overloads apart: a StatusCode leads here,
  // a list of output lists to the form that returns the status.
  return forwarding::newModelShaped<float, float>(impl_.get(), inputs, MemoryFormat::HWC, 1, sc);
}
StatusCode Model::infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs, int32_t batch) {
  // batch is signed and goes on as it came, so zero or a negative value is not caught here but
  // left to the model's checks. Only this method and the next one take a batch; the other calls
  // without shapes pass the constant 1.
  return forwarding::modelShaped<float, float>(impl_.get(), inputs, outputs, MemoryFormat::HWC, batch);
}
std::vector<std::vector<float>> Model::infer(const std::vector<float*>& inputs, int32_t batch, StatusCode& sc) {
  // The second argument decides again: an integer leads here, a list of shapes to the overload
  // that takes them. infer(inputs, 4, sc) passes 4 where infer(inputs, sc) passes 1.
  return forwarding::newModelShaped<float, float>(impl_.get(), inputs, MemoryFormat::HWC, batch, sc);
}

// inferCHW: float pointers in, float lists out.
StatusCode Model::inferCHW(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs, const std::vector<std::vector<int64_t>>& shapes) {
  // The format is the one argument that differs from the matching infer. In the usual sense of the
  // two orders, a tensor of 2 rows, 3 columns and 4 channels keeps row 0, column 1, channel 2 at
  // element (0*3+1)*4+2 = 6 in HWC and at (2*2+0)*3+1 = 13 in CHW. No element is moved in this
  // method.
  return forwarding::pointers<float, float>(impl_.get(), inputs, outputs, shapes, MemoryFormat::CHW, 0, forwarding::noParams());
}
StatusCode Model::inferCHW(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs, const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size) {
  // No inferCHW overload here takes batch parameters, so each one with shapes passes noParams().
  return forwarding::pointers<float, float>(impl_.get(), inputs, outputs, shapes, MemoryFormat::CHW, cache_size, forwarding::noParams());
}
std::vector<std::vector<float>> Model::inferCHW(const std::vector<float*>& inputs, const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc) {
  // The format shows in no parameter type, and infer has this same parameter list, so the two
  // could not be overloads of one name. The method name alone carries the choice, and the compiler
  // cannot notice a caller who picked the wrong one.
  return forwarding::newLists<float, float>(impl_.get(), inputs, shapes, MemoryFormat::CHW, 0, forwarding::noParams(), sc);
}
std::vector<std::vector<float>> Model::inferCHW(const std::vector<float*>& inputs, const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size, StatusCode& sc) {
  return forwarding::newLists<float, float>(impl_.get(), inputs, shapes, MemoryFormat::CHW, cache_size, forwarding::noParams(), sc);
}
StatusCode Model::inferCHW(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs) {
  // The batch is fixed at 1, and there is no inferCHW overload beside it that takes another.
  return forwarding::modelShaped<float, float>(impl_.get(), inputs, outputs, MemoryFormat::CHW, 1);
}
std::vector<std::vector<float>> Model::inferCHW(const std::vector<float*>& inputs, StatusCode& sc) {
  return forwarding::newModelShaped<float, float>(impl_.get(), inputs, MemoryFormat::CHW, 1, sc);
}

// infer: int8 pointers in, int8 lists out.
StatusCode Model::infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs, const std::vector<std::vector<int64_t>>& shapes) {
  // The first template argument is the element type behind the input pointers, the second that of
  // the output lists. Under the name infer, int8 inputs give int8 outputs; inferToFloat gives
  // floats from the same pointers.
  return forwarding::pointers<int8_t, int8_t>(impl_.get(), inputs, outputs, shapes, MemoryFormat::HWC, 0, forwarding::noParams());
}
StatusCode Model::infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs, const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size) {
  // outputs is a parameter and so takes part in choosing the overload: int8 pointers together with
  // float lists match none of the methods here.
  return forwarding::pointers<int8_t, int8_t>(impl_.get(), inputs, outputs, shapes, MemoryFormat::HWC, cache_size, forwarding::noParams());
}
StatusCode Model::infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs, const std::vector<std::vector<int64_t>>& shapes, const std::vector<BatchParam>& params) {
  // The rule of the float overloads holds for int8 too: batch parameters go with a cache size of
  // 0.
  return forwarding::pointers<int8_t, int8_t>(impl_.get(), inputs, outputs, shapes, MemoryFormat::HWC, 0, params);
}
std::vector<std::vector<int8_t>> Model::infer(const std::vector<int8_t*>& inputs, const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc) {
  return forwarding::newLists<int8_t, int8_t>(impl_.get(), inputs, shapes, MemoryFormat::HWC, 0, forwarding::noParams(), sc);
}
std::vector<std::vector<int8_t>> Model::infer(const std::vector<int8_t*>& inputs, const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size, StatusCode& sc) {
  return forwarding::newLists<int8_t, int8_t>(impl_.get(), inputs, shapes, MemoryFormat::HWC, cache_size, forwarding::noParams(), sc);
}
std::vector<std::vector<int8_t>> Model::infer(const std::vector<int8_t*>& inputs, const std::vector<std::vector<int64_t>>& shapes, const std::vector<BatchParam>& params, StatusCode& sc) {
  // shapes and params are both lists but have different element types, so two such variables
  // passed in the wrong order are refused by the compiler.
  return forwarding::newLists<int8_t, int8_t>(impl_.get(), inputs, shapes, MemoryFormat::HWC, 0, params, sc);
}
StatusCode Model::infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs) {
  // The 1 is a constant, as int8 inputs have no overload with a batch. Adding one would mean
  // passing the caller's value in this place, as the float overload does.
  return forwarding::modelShaped<int8_t, int8_t>(impl_.get(), inputs, outputs, MemoryFormat::HWC, 1);
}
std::vector<std::vector<int8_t>> Model::infer(const std::vector<int8_t*>& inputs, StatusCode& sc) {
  return forwarding::newModelShaped<int8_t, int8_t>(impl_.get(), inputs, MemoryFormat::HWC, 1, sc);
}

// inferCHW: int8 pointers in, int8 lists out.
StatusCode Model::inferCHW(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs, const std::vector<std::vector<int64_t>>& shapes) {
  // The const of inputs covers the list and not the elements: the pointers lead to writable int8
  // values, so the signature alone promises nothing about the caller's data staying unchanged.
  return forwarding::pointers<int8_t, int8_t>(impl_.get(), inputs, outputs, shapes, MemoryFormat::CHW, 0, forwarding::noParams());
}
StatusCode Model::inferCHW(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs, const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size) {
  return forwarding::pointers<int8_t, int8_t>(impl_.get(), inputs, outputs, shapes, MemoryFormat::CHW, cache_size, forwarding::noParams());
}
std::vector<std::vector<int8_t>> Model::inferCHW(const std::vector<int8_t*>& inputs, const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc) {
  // sc goes to the body by reference, so the status is written straight into the caller's
  // variable.
  return forwarding::newLists<int8_t, int8_t>(impl_.get(), inputs, shapes, MemoryFormat::CHW, 0, forwarding::noParams(), sc);
}
std::vector<std::vector<int8_t>> Model::inferCHW(const std::vector<int8_t*>& inputs, const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size, StatusCode& sc) {
  return forwarding::newLists<int8_t, int8_t>(impl_.get(), inputs, shapes, MemoryFormat::CHW, cache_size, forwarding::noParams(), sc);
}
StatusCode Model::inferCHW(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs) {
  // Same call as the int8 infer without shapes but for the format; a change to one belongs in the
  // other as well.
  return forwarding::modelShaped<int8_t, int8_t>(impl_.get(), inputs, outputs, MemoryFormat::CHW, 1);
}
std::vector<std::vector<int8_t>> Model::inferCHW(const std::vector<int8_t*>& inputs, StatusCode& sc) {
  return forwarding::newModelShaped<int8_t, int8_t>(impl_.get(), inputs, MemoryFormat::CHW, 1, sc);
}

// infer: uint8 pointers in, float lists out.
StatusCode Model::infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs, const std::vector<std::vector<int64_t>>& shapes) {
  // Input and output types differ here, so the order of the template arguments matters: what the
  // pointers lead to comes first, what the lists hold second.
  return forwarding::pointers<uint8_t, float>(impl_.get(), inputs, outputs, shapes, MemoryFormat::HWC, 0, forwarding::noParams());
}
StatusCode Model::infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs, const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size) {
  return forwarding::pointers<uint8_t, float>(impl_.get(), inputs, outputs, shapes, MemoryFormat::HWC, cache_size, forwarding::noParams());
}
StatusCode Model::infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs, const std::vector<std::vector<int64_t>>& shapes, const std::vector<BatchParam>& params) {
  // No element is converted in this method. The caller's pointers go on as they are, and the two
  // template arguments tell the body which types lie at either end.
  return forwarding::pointers<uint8_t, float>(impl_.get(), inputs, outputs, shapes, MemoryFormat::HWC, 0, params);
}
std::vector<std::vector<float>> Model::infer(const std::vector<uint8_t*>& inputs, const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc) {
  // The plain name infer can return floats here, because no method in this group returns uint8
  // lists and the name is therefore free for uint8 pointers.
  return forwarding::newLists<uint8_t, float>(impl_.get(), inputs, shapes, MemoryFormat::HWC, 0, forwarding::noParams(), sc);
}
std::vector<std::vector<float>> Model::infer(const std::vector<uint8_t*>& inputs, const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size, StatusCode& sc) {
  return forwarding::newLists<uint8_t, float>(impl_.get(), inputs, shapes, MemoryFormat::HWC, cache_size, forwarding::noParams(), sc);
}
std::vector<std::vector<float>> Model::infer(const std::vector<uint8_t*>& inputs, const std::vector<std::vector<int64_t>>& shapes, const std::vector<BatchParam>& params, StatusCode& sc) {
  return forwarding::newLists<uint8_t, float>(impl_.get(), inputs, shapes, MemoryFormat::HWC, 0, params, sc);
}
StatusCode Model::infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs) {
  // The uint8 calls without shapes have the batch fixed at 1, like the int8 ones.
  return forwarding::modelShaped<uint8_t, float>(impl_.get(), inputs, outputs, MemoryFormat::HWC, 1);
}
std::vector<std::vector<float>> Model::infer(const std::vector<uint8_t*>& inputs, StatusCode& sc) {
  return forwarding::newModelShaped<uint8_t, float>(impl_.get(), inputs, MemoryFormat::HWC, 1, sc);
}

// inferCHW: uint8 pointers in, float lists out.
StatusCode Model::inferCHW(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs, const std::vector<std::vector<int64_t>>& shapes) {
  // Only the format sets this apart from the uint8 infer with the same parameters; types, cache
  // size and batch parameters are equal.
  return forwarding::pointers<uint8_t, float>(impl_.get(), inputs, outputs, shapes, MemoryFormat::CHW, 0, forwarding::noParams());
}
StatusCode Model::inferCHW(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs, const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size) {
  return forwarding::pointers<uint8_t, float>(impl_.get(), inputs, outputs, shapes, MemoryFormat::CHW, cache_size, forwarding::noParams());
}
std::vector<std::vector<float>> Model::inferCHW(const std::vector<uint8_t*>& inputs, const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc) {
  return forwarding::newLists<uint8_t, float>(impl_.get(), inputs, shapes, MemoryFormat::CHW, 0, forwarding::noParams(), sc);
}
std::vector<std::vector<float>> Model::inferCHW(const std::vector<uint8_t*>& inputs, const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size, StatusCode& sc) {
  // cache_size is unsigned, so a negative number from a caller arrives here as a large one: -1
  // becomes 4294967295.
  return forwarding::newLists<uint8_t, float>(impl_.get(), inputs, shapes, MemoryFormat::CHW, cache_size, forwarding::noParams(), sc);
}
StatusCode Model::inferCHW(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs) {
  return forwarding::modelShaped<uint8_t, float>(impl_.get(), inputs, outputs, MemoryFormat::CHW, 1);
}
std::vector<std::vector<float>> Model::inferCHW(const std::vector<uint8_t*>& inputs, StatusCode& sc) {
  return forwarding::newModelShaped<uint8_t, float>(impl_.get(), inputs, MemoryFormat::CHW, 1, sc);
}

// inferToFloat: int8 pointers in, float lists out.
std::vector<std::vector<float>> Model::inferToFloat(const std::vector<int8_t*>& inputs, const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc) {
  // A return type plays no part in overload resolution, and infer with these very parameters
  // already returns int8 lists. Floats from int8 pointers therefore need a method name of their
  // own.
  return forwarding::newLists<int8_t, float>(impl_.get(), inputs, shapes, MemoryFormat::HWC, 0, forwarding::noParams(), sc);
}
std::vector<std::vector<float>> Model::inferToFloat(const std::vector<int8_t*>& inputs, const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size, StatusCode& sc) {
  return forwarding::newLists<int8_t, float>(impl_.get(), inputs, shapes, MemoryFormat::HWC, cache_size, forwarding::noParams(), sc);
}
std::vector<std::vector<float>> Model::inferToFloat(const std::vector<int8_t*>& inputs, StatusCode& sc) {
  // This family has the returning form only: neither inferToFloat nor inferCHWToFloat takes an
  // outputs parameter, batch parameters or a batch.
  return forwarding::newModelShaped<int8_t, float>(impl_.get(), inputs, MemoryFormat::HWC, 1, sc);
}

// inferCHWToFloat: int8 pointers in, float lists out.
std::vector<std::vector<float>> Model::inferCHWToFloat(const std::vector<int8_t*>& inputs, const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc) {
  // Both the format and the output type are absent from the parameters, so the name has to state
  // the two of them.
  return forwarding::newLists<int8_t, float>(impl_.get(), inputs, shapes, MemoryFormat::CHW, 0, forwarding::noParams(), sc);
}
std::vector<std::vector<float>> Model::inferCHWToFloat(const std::vector<int8_t*>& inputs, const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size, StatusCode& sc) {
  return forwarding::newLists<int8_t, float>(impl_.get(), inputs, shapes, MemoryFormat::CHW, cache_size, forwarding::noParams(), sc);
}
std::vector<std::vector<float>> Model::inferCHWToFloat(const std::vector<int8_t*>& inputs, StatusCode& sc) {
  // The input type, the output type, the format and the batch of 1 are all constants of this call;
  // the caller decides nothing but the pointers.
  return forwarding::newModelShaped<int8_t, float>(impl_.get(), inputs, MemoryFormat::CHW, 1, sc);
}
}  // namespace quenlark
