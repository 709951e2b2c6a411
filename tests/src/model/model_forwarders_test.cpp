// Every exported synchronous inference method of Model, run on a model
// launched on an emulated tarsa card: what the method hands to the model,
// seen where it shows on the card, and the results the card's run gives
// back. The card's program changes each NPU byte by an amount that depends
// on its place in the NPU layout, so a request read in the other memory
// format gives other values; the model carries the request's cache size
// into an RMEM word, which the program reads; the element types of the
// inputs and outputs pick the body; the shapes a method makes from the
// model's own decide how many items come back. The batch parameters are
// handed on too, but no road of an NPU-only model reads them: a method
// with them must give what the same method gives without.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "emu/programs.h"
#include "exported_model_fixture.h"
#include "model/model_impl.h"
#include "model_test_support.h"
#include "quenlark/model.h"
#include "reposition/npu_buffer_size.h"

namespace {

using namespace quenlark;
using namespace modeltest;
using Shapes = std::vector<std::vector<int64_t>>;

// The model's one input and its one output: height 2, width 4, channel 64,
// so that HWC and CHW shapes of a request never match each other.
constexpr int64_t kH = 2, kW = 4, kC = 64;
constexpr int64_t kItem = kH * kW * kC;
constexpr uint32_t kCacheSize = 7;
constexpr int32_t kBatch = 3;
// The RMEM word the request's cache size goes to.
constexpr uint32_t kCacheWord = 3;

// The body a call reached, by the element types of its inputs and outputs
// and by its container: arrays, or raw pointers beside their shapes.
enum class Body : uint8_t {
  FloatArrays,
  Int8Arrays,
  Int8ArraysToFloat,
  Uint8Arrays,
  FloatPointers,
  Int8Pointers,
  Int8PointersToFloat,
  Uint8Pointers,
};

template <typename In, typename Out, bool Pointers>
constexpr Body bodyOf() {
  constexpr uint8_t base = Pointers ? static_cast<uint8_t>(Body::FloatPointers) : 0;
  constexpr uint8_t offset = std::is_same_v<In, float>    ? 0
                             : std::is_same_v<In, uint8_t> ? 3
                             : std::is_same_v<Out, int8_t> ? 1
                                                           : 2;
  return static_cast<Body>(base + offset);
}

// One element type's inputs: one item in each order, and kBatch items in
// HWC for the methods that take a batch, as arrays and as pointers.
template <typename T>
struct Inputs {
  explicit Inputs(const std::function<T(int64_t)>& value) {
    for (int64_t i = 0; i < kItem * kBatch; ++i) batch.push_back(value(i));
    hwc.assign(batch.begin(), batch.begin() + kItem);
    // The same item with its channels as planes.
    chw.resize(kItem);
    for (int64_t y = 0; y < kH; ++y)
      for (int64_t x = 0; x < kW; ++x)
        for (int64_t c = 0; c < kC; ++c) chw[(c * kH + y) * kW + x] = hwc[(y * kW + x) * kC + c];
    hwcArrays = {NDArray<T>(hwc.data(), {1, kH, kW, kC})};
    chwArrays = {NDArray<T>(chw.data(), {1, kC, kH, kW})};
    hwcPointers = {hwc.data()};
    chwPointers = {chw.data()};
    batchPointers = {batch.data()};
  }
  std::vector<T> hwc, chw, batch;
  std::vector<NDArray<T>> hwcArrays, chwArrays;
  std::vector<T*> hwcPointers, chwPointers, batchPointers;
  Shapes hwcShapes{{1, kH, kW, kC}};
  Shapes chwShapes{{1, kC, kH, kW}};
};

// Everything one method may be handed: inputs of each element type, output
// lists of the caller's, batch parameters.
struct Request {
  // Values whose successors stay in range on the card's int8 side.
  Inputs<float> f{[](int64_t i) { return static_cast<float>(i % 61 - 30); }};
  Inputs<int8_t> i8{[](int64_t i) { return static_cast<int8_t>(i % 59 - 29); }};
  Inputs<uint8_t> u8{[](int64_t i) { return static_cast<uint8_t>(i % 83 + 100); }};
  std::vector<NDArray<float>> floatArrays;
  std::vector<NDArray<int8_t>> int8Arrays;
  std::vector<std::vector<float>> floatLists;
  std::vector<std::vector<int8_t>> int8Lists;
  std::vector<BatchParam> params{{5, 2, 1}};
};

// What a method gave back: its status, the body its element types and
// container pick, its one output as float values and its input as the NPU
// values they quantise to (scales are 1; uint8 values are shifted into
// int8).
struct Outcome {
  StatusCode status = StatusCode::InternalError;
  Body body = Body::FloatArrays;
  std::vector<float> values;
  std::vector<int> quantised;
};

template <typename In>
std::vector<int> quantised(const std::vector<In>& input) {
  std::vector<int> values;
  for (const In value : input)
    values.push_back(std::is_same_v<In, uint8_t> ? static_cast<int>(value) - 128 : static_cast<int>(value));
  return values;
}

// The outputs are the caller's list or the returned one: either way the
// values read are the ones the call left there.
template <typename In, typename Out>
Outcome arrays(StatusCode status, const std::vector<NDArray<Out>>& outputs, const std::vector<In>& input) {
  Outcome outcome{status, bodyOf<In, Out, false>(), {}, quantised(input)};
  for (const NDArray<Out>& array : outputs)
    for (int64_t i = 0; i < array.size(); ++i) outcome.values.push_back(static_cast<float>(array[i]));
  return outcome;
}

template <typename In, typename Out>
Outcome lists(StatusCode status, const std::vector<std::vector<Out>>& outputs, const std::vector<In>& input) {
  Outcome outcome{status, bodyOf<In, Out, true>(), {}, quantised(input)};
  for (const std::vector<Out>& list : outputs)
    for (const Out value : list) outcome.values.push_back(static_cast<float>(value));
  return outcome;
}

// The card program's change to NPU byte k of an item.
int8_t programOf(int8_t value, size_t k) { return static_cast<int8_t>(value + 1 + static_cast<int>(k % 5)); }

// Where the shapes a method hands on come from.
enum class ShapesFrom : uint8_t { None, Caller, Model };

struct Forwarder {
  std::string name;
  Body body;
  MemoryFormat format;
  uint32_t cacheSize;
  bool params;
  ShapesFrom shapes;
  int32_t batch;  // of the shapes a model-shaped method makes
  std::function<Outcome(Model&, Request&)> call;
};

constexpr auto HWC = MemoryFormat::HWC;
constexpr auto CHW = MemoryFormat::CHW;
constexpr auto kNone = ShapesFrom::None;
constexpr auto kCaller = ShapesFrom::Caller;
constexpr auto kModel = ShapesFrom::Model;
constexpr auto FA = Body::FloatArrays;
constexpr auto I8A = Body::Int8Arrays;
constexpr auto I8FA = Body::Int8ArraysToFloat;
constexpr auto U8A = Body::Uint8Arrays;
constexpr auto FP = Body::FloatPointers;
constexpr auto I8P = Body::Int8Pointers;
constexpr auto I8FP = Body::Int8PointersToFloat;
constexpr auto U8P = Body::Uint8Pointers;

// clang-format off
const std::vector<Forwarder> kForwarders = {
  // Arrays: float in, float out.
  {"infer(f32[],out)", FA, HWC, 0, false, kNone, 1, [](Model& m, Request& r) { return arrays(m.infer(r.f.hwcArrays, r.floatArrays), r.floatArrays, r.f.hwc); }},
  {"infer(f32[],out,cache)", FA, HWC, kCacheSize, false, kNone, 1, [](Model& m, Request& r) { return arrays(m.infer(r.f.hwcArrays, r.floatArrays, kCacheSize), r.floatArrays, r.f.hwc); }},
  {"infer(f32[],out,params)", FA, HWC, 0, true, kNone, 1, [](Model& m, Request& r) { return arrays(m.infer(r.f.hwcArrays, r.floatArrays, r.params), r.floatArrays, r.f.hwc); }},
  {"infer(f32[],sc)", FA, HWC, 0, false, kNone, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.infer(r.f.hwcArrays, sc); return arrays(sc, o, r.f.hwc); }},
  {"infer(f32[],cache,sc)", FA, HWC, kCacheSize, false, kNone, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.infer(r.f.hwcArrays, kCacheSize, sc); return arrays(sc, o, r.f.hwc); }},
  {"infer(f32[],params,sc)", FA, HWC, 0, true, kNone, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.infer(r.f.hwcArrays, r.params, sc); return arrays(sc, o, r.f.hwc); }},
  {"inferCHW(f32[],out)", FA, CHW, 0, false, kNone, 1, [](Model& m, Request& r) { return arrays(m.inferCHW(r.f.chwArrays, r.floatArrays), r.floatArrays, r.f.chw); }},
  {"inferCHW(f32[],out,cache)", FA, CHW, kCacheSize, false, kNone, 1, [](Model& m, Request& r) { return arrays(m.inferCHW(r.f.chwArrays, r.floatArrays, kCacheSize), r.floatArrays, r.f.chw); }},
  {"inferCHW(f32[],sc)", FA, CHW, 0, false, kNone, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferCHW(r.f.chwArrays, sc); return arrays(sc, o, r.f.chw); }},
  {"inferCHW(f32[],cache,sc)", FA, CHW, kCacheSize, false, kNone, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferCHW(r.f.chwArrays, kCacheSize, sc); return arrays(sc, o, r.f.chw); }},
  // Arrays: int8 in, int8 out.
  {"infer(i8[],out)", I8A, HWC, 0, false, kNone, 1, [](Model& m, Request& r) { return arrays(m.infer(r.i8.hwcArrays, r.int8Arrays), r.int8Arrays, r.i8.hwc); }},
  {"infer(i8[],out,cache)", I8A, HWC, kCacheSize, false, kNone, 1, [](Model& m, Request& r) { return arrays(m.infer(r.i8.hwcArrays, r.int8Arrays, kCacheSize), r.int8Arrays, r.i8.hwc); }},
  {"infer(i8[],out,params)", I8A, HWC, 0, true, kNone, 1, [](Model& m, Request& r) { return arrays(m.infer(r.i8.hwcArrays, r.int8Arrays, r.params), r.int8Arrays, r.i8.hwc); }},
  {"infer(i8[],sc)", I8A, HWC, 0, false, kNone, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.infer(r.i8.hwcArrays, sc); return arrays(sc, o, r.i8.hwc); }},
  {"infer(i8[],cache,sc)", I8A, HWC, kCacheSize, false, kNone, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.infer(r.i8.hwcArrays, kCacheSize, sc); return arrays(sc, o, r.i8.hwc); }},
  {"infer(i8[],params,sc)", I8A, HWC, 0, true, kNone, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.infer(r.i8.hwcArrays, r.params, sc); return arrays(sc, o, r.i8.hwc); }},
  {"inferCHW(i8[],out)", I8A, CHW, 0, false, kNone, 1, [](Model& m, Request& r) { return arrays(m.inferCHW(r.i8.chwArrays, r.int8Arrays), r.int8Arrays, r.i8.chw); }},
  {"inferCHW(i8[],out,cache)", I8A, CHW, kCacheSize, false, kNone, 1, [](Model& m, Request& r) { return arrays(m.inferCHW(r.i8.chwArrays, r.int8Arrays, kCacheSize), r.int8Arrays, r.i8.chw); }},
  {"inferCHW(i8[],sc)", I8A, CHW, 0, false, kNone, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferCHW(r.i8.chwArrays, sc); return arrays(sc, o, r.i8.chw); }},
  {"inferCHW(i8[],cache,sc)", I8A, CHW, kCacheSize, false, kNone, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferCHW(r.i8.chwArrays, kCacheSize, sc); return arrays(sc, o, r.i8.chw); }},
  // Arrays: uint8 in, float out.
  {"infer(u8[],out)", U8A, HWC, 0, false, kNone, 1, [](Model& m, Request& r) { return arrays(m.infer(r.u8.hwcArrays, r.floatArrays), r.floatArrays, r.u8.hwc); }},
  {"infer(u8[],out,cache)", U8A, HWC, kCacheSize, false, kNone, 1, [](Model& m, Request& r) { return arrays(m.infer(r.u8.hwcArrays, r.floatArrays, kCacheSize), r.floatArrays, r.u8.hwc); }},
  {"infer(u8[],out,params)", U8A, HWC, 0, true, kNone, 1, [](Model& m, Request& r) { return arrays(m.infer(r.u8.hwcArrays, r.floatArrays, r.params), r.floatArrays, r.u8.hwc); }},
  {"infer(u8[],sc)", U8A, HWC, 0, false, kNone, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.infer(r.u8.hwcArrays, sc); return arrays(sc, o, r.u8.hwc); }},
  {"infer(u8[],cache,sc)", U8A, HWC, kCacheSize, false, kNone, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.infer(r.u8.hwcArrays, kCacheSize, sc); return arrays(sc, o, r.u8.hwc); }},
  {"infer(u8[],params,sc)", U8A, HWC, 0, true, kNone, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.infer(r.u8.hwcArrays, r.params, sc); return arrays(sc, o, r.u8.hwc); }},
  {"inferCHW(u8[],out)", U8A, CHW, 0, false, kNone, 1, [](Model& m, Request& r) { return arrays(m.inferCHW(r.u8.chwArrays, r.floatArrays), r.floatArrays, r.u8.chw); }},
  {"inferCHW(u8[],out,cache)", U8A, CHW, kCacheSize, false, kNone, 1, [](Model& m, Request& r) { return arrays(m.inferCHW(r.u8.chwArrays, r.floatArrays, kCacheSize), r.floatArrays, r.u8.chw); }},
  {"inferCHW(u8[],sc)", U8A, CHW, 0, false, kNone, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferCHW(r.u8.chwArrays, sc); return arrays(sc, o, r.u8.chw); }},
  {"inferCHW(u8[],cache,sc)", U8A, CHW, kCacheSize, false, kNone, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferCHW(r.u8.chwArrays, kCacheSize, sc); return arrays(sc, o, r.u8.chw); }},
  // Arrays: int8 in, float out.
  {"inferToFloat(i8[],sc)", I8FA, HWC, 0, false, kNone, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferToFloat(r.i8.hwcArrays, sc); return arrays(sc, o, r.i8.hwc); }},
  {"inferToFloat(i8[],cache,sc)", I8FA, HWC, kCacheSize, false, kNone, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferToFloat(r.i8.hwcArrays, kCacheSize, sc); return arrays(sc, o, r.i8.hwc); }},
  {"inferCHWToFloat(i8[],sc)", I8FA, CHW, 0, false, kNone, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferCHWToFloat(r.i8.chwArrays, sc); return arrays(sc, o, r.i8.chw); }},
  {"inferCHWToFloat(i8[],cache,sc)", I8FA, CHW, kCacheSize, false, kNone, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferCHWToFloat(r.i8.chwArrays, kCacheSize, sc); return arrays(sc, o, r.i8.chw); }},

  // Pointers: float in, float out.
  {"infer(f32*,out,shapes)", FP, HWC, 0, false, kCaller, 1, [](Model& m, Request& r) { return lists(m.infer(r.f.hwcPointers, r.floatLists, r.f.hwcShapes), r.floatLists, r.f.hwc); }},
  {"infer(f32*,out,shapes,cache)", FP, HWC, kCacheSize, false, kCaller, 1, [](Model& m, Request& r) { return lists(m.infer(r.f.hwcPointers, r.floatLists, r.f.hwcShapes, kCacheSize), r.floatLists, r.f.hwc); }},
  {"infer(f32*,out,shapes,params)", FP, HWC, 0, true, kCaller, 1, [](Model& m, Request& r) { return lists(m.infer(r.f.hwcPointers, r.floatLists, r.f.hwcShapes, r.params), r.floatLists, r.f.hwc); }},
  {"infer(f32*,shapes,sc)", FP, HWC, 0, false, kCaller, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.infer(r.f.hwcPointers, r.f.hwcShapes, sc); return lists(sc, o, r.f.hwc); }},
  {"infer(f32*,shapes,cache,sc)", FP, HWC, kCacheSize, false, kCaller, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.infer(r.f.hwcPointers, r.f.hwcShapes, kCacheSize, sc); return lists(sc, o, r.f.hwc); }},
  {"infer(f32*,shapes,params,sc)", FP, HWC, 0, true, kCaller, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.infer(r.f.hwcPointers, r.f.hwcShapes, r.params, sc); return lists(sc, o, r.f.hwc); }},
  {"infer(f32*,out)", FP, HWC, 0, false, kModel, 1, [](Model& m, Request& r) { return lists(m.infer(r.f.hwcPointers, r.floatLists), r.floatLists, r.f.hwc); }},
  {"infer(f32*,sc)", FP, HWC, 0, false, kModel, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.infer(r.f.hwcPointers, sc); return lists(sc, o, r.f.hwc); }},
  {"infer(f32*,out,batch)", FP, HWC, 0, false, kModel, kBatch, [](Model& m, Request& r) { return lists(m.infer(r.f.batchPointers, r.floatLists, kBatch), r.floatLists, r.f.batch); }},
  {"infer(f32*,batch,sc)", FP, HWC, 0, false, kModel, kBatch, [](Model& m, Request& r) { StatusCode sc; auto o = m.infer(r.f.batchPointers, kBatch, sc); return lists(sc, o, r.f.batch); }},
  {"inferCHW(f32*,out,shapes)", FP, CHW, 0, false, kCaller, 1, [](Model& m, Request& r) { return lists(m.inferCHW(r.f.chwPointers, r.floatLists, r.f.chwShapes), r.floatLists, r.f.chw); }},
  {"inferCHW(f32*,out,shapes,cache)", FP, CHW, kCacheSize, false, kCaller, 1, [](Model& m, Request& r) { return lists(m.inferCHW(r.f.chwPointers, r.floatLists, r.f.chwShapes, kCacheSize), r.floatLists, r.f.chw); }},
  {"inferCHW(f32*,shapes,sc)", FP, CHW, 0, false, kCaller, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferCHW(r.f.chwPointers, r.f.chwShapes, sc); return lists(sc, o, r.f.chw); }},
  {"inferCHW(f32*,shapes,cache,sc)", FP, CHW, kCacheSize, false, kCaller, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferCHW(r.f.chwPointers, r.f.chwShapes, kCacheSize, sc); return lists(sc, o, r.f.chw); }},
  {"inferCHW(f32*,out)", FP, CHW, 0, false, kModel, 1, [](Model& m, Request& r) { return lists(m.inferCHW(r.f.chwPointers, r.floatLists), r.floatLists, r.f.chw); }},
  {"inferCHW(f32*,sc)", FP, CHW, 0, false, kModel, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferCHW(r.f.chwPointers, sc); return lists(sc, o, r.f.chw); }},
  // Pointers: int8 in, int8 out.
  {"infer(i8*,out,shapes)", I8P, HWC, 0, false, kCaller, 1, [](Model& m, Request& r) { return lists(m.infer(r.i8.hwcPointers, r.int8Lists, r.i8.hwcShapes), r.int8Lists, r.i8.hwc); }},
  {"infer(i8*,out,shapes,cache)", I8P, HWC, kCacheSize, false, kCaller, 1, [](Model& m, Request& r) { return lists(m.infer(r.i8.hwcPointers, r.int8Lists, r.i8.hwcShapes, kCacheSize), r.int8Lists, r.i8.hwc); }},
  {"infer(i8*,out,shapes,params)", I8P, HWC, 0, true, kCaller, 1, [](Model& m, Request& r) { return lists(m.infer(r.i8.hwcPointers, r.int8Lists, r.i8.hwcShapes, r.params), r.int8Lists, r.i8.hwc); }},
  {"infer(i8*,shapes,sc)", I8P, HWC, 0, false, kCaller, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.infer(r.i8.hwcPointers, r.i8.hwcShapes, sc); return lists(sc, o, r.i8.hwc); }},
  {"infer(i8*,shapes,cache,sc)", I8P, HWC, kCacheSize, false, kCaller, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.infer(r.i8.hwcPointers, r.i8.hwcShapes, kCacheSize, sc); return lists(sc, o, r.i8.hwc); }},
  {"infer(i8*,shapes,params,sc)", I8P, HWC, 0, true, kCaller, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.infer(r.i8.hwcPointers, r.i8.hwcShapes, r.params, sc); return lists(sc, o, r.i8.hwc); }},
  {"infer(i8*,out)", I8P, HWC, 0, false, kModel, 1, [](Model& m, Request& r) { return lists(m.infer(r.i8.hwcPointers, r.int8Lists), r.int8Lists, r.i8.hwc); }},
  {"infer(i8*,sc)", I8P, HWC, 0, false, kModel, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.infer(r.i8.hwcPointers, sc); return lists(sc, o, r.i8.hwc); }},
  {"inferCHW(i8*,out,shapes)", I8P, CHW, 0, false, kCaller, 1, [](Model& m, Request& r) { return lists(m.inferCHW(r.i8.chwPointers, r.int8Lists, r.i8.chwShapes), r.int8Lists, r.i8.chw); }},
  {"inferCHW(i8*,out,shapes,cache)", I8P, CHW, kCacheSize, false, kCaller, 1, [](Model& m, Request& r) { return lists(m.inferCHW(r.i8.chwPointers, r.int8Lists, r.i8.chwShapes, kCacheSize), r.int8Lists, r.i8.chw); }},
  {"inferCHW(i8*,shapes,sc)", I8P, CHW, 0, false, kCaller, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferCHW(r.i8.chwPointers, r.i8.chwShapes, sc); return lists(sc, o, r.i8.chw); }},
  {"inferCHW(i8*,shapes,cache,sc)", I8P, CHW, kCacheSize, false, kCaller, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferCHW(r.i8.chwPointers, r.i8.chwShapes, kCacheSize, sc); return lists(sc, o, r.i8.chw); }},
  {"inferCHW(i8*,out)", I8P, CHW, 0, false, kModel, 1, [](Model& m, Request& r) { return lists(m.inferCHW(r.i8.chwPointers, r.int8Lists), r.int8Lists, r.i8.chw); }},
  {"inferCHW(i8*,sc)", I8P, CHW, 0, false, kModel, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferCHW(r.i8.chwPointers, sc); return lists(sc, o, r.i8.chw); }},
  // Pointers: uint8 in, float out.
  {"infer(u8*,out,shapes)", U8P, HWC, 0, false, kCaller, 1, [](Model& m, Request& r) { return lists(m.infer(r.u8.hwcPointers, r.floatLists, r.u8.hwcShapes), r.floatLists, r.u8.hwc); }},
  {"infer(u8*,out,shapes,cache)", U8P, HWC, kCacheSize, false, kCaller, 1, [](Model& m, Request& r) { return lists(m.infer(r.u8.hwcPointers, r.floatLists, r.u8.hwcShapes, kCacheSize), r.floatLists, r.u8.hwc); }},
  {"infer(u8*,out,shapes,params)", U8P, HWC, 0, true, kCaller, 1, [](Model& m, Request& r) { return lists(m.infer(r.u8.hwcPointers, r.floatLists, r.u8.hwcShapes, r.params), r.floatLists, r.u8.hwc); }},
  {"infer(u8*,shapes,sc)", U8P, HWC, 0, false, kCaller, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.infer(r.u8.hwcPointers, r.u8.hwcShapes, sc); return lists(sc, o, r.u8.hwc); }},
  {"infer(u8*,shapes,cache,sc)", U8P, HWC, kCacheSize, false, kCaller, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.infer(r.u8.hwcPointers, r.u8.hwcShapes, kCacheSize, sc); return lists(sc, o, r.u8.hwc); }},
  {"infer(u8*,shapes,params,sc)", U8P, HWC, 0, true, kCaller, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.infer(r.u8.hwcPointers, r.u8.hwcShapes, r.params, sc); return lists(sc, o, r.u8.hwc); }},
  {"infer(u8*,out)", U8P, HWC, 0, false, kModel, 1, [](Model& m, Request& r) { return lists(m.infer(r.u8.hwcPointers, r.floatLists), r.floatLists, r.u8.hwc); }},
  {"infer(u8*,sc)", U8P, HWC, 0, false, kModel, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.infer(r.u8.hwcPointers, sc); return lists(sc, o, r.u8.hwc); }},
  {"inferCHW(u8*,out,shapes)", U8P, CHW, 0, false, kCaller, 1, [](Model& m, Request& r) { return lists(m.inferCHW(r.u8.chwPointers, r.floatLists, r.u8.chwShapes), r.floatLists, r.u8.chw); }},
  {"inferCHW(u8*,out,shapes,cache)", U8P, CHW, kCacheSize, false, kCaller, 1, [](Model& m, Request& r) { return lists(m.inferCHW(r.u8.chwPointers, r.floatLists, r.u8.chwShapes, kCacheSize), r.floatLists, r.u8.chw); }},
  {"inferCHW(u8*,shapes,sc)", U8P, CHW, 0, false, kCaller, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferCHW(r.u8.chwPointers, r.u8.chwShapes, sc); return lists(sc, o, r.u8.chw); }},
  {"inferCHW(u8*,shapes,cache,sc)", U8P, CHW, kCacheSize, false, kCaller, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferCHW(r.u8.chwPointers, r.u8.chwShapes, kCacheSize, sc); return lists(sc, o, r.u8.chw); }},
  {"inferCHW(u8*,out)", U8P, CHW, 0, false, kModel, 1, [](Model& m, Request& r) { return lists(m.inferCHW(r.u8.chwPointers, r.floatLists), r.floatLists, r.u8.chw); }},
  {"inferCHW(u8*,sc)", U8P, CHW, 0, false, kModel, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferCHW(r.u8.chwPointers, sc); return lists(sc, o, r.u8.chw); }},
  // Pointers: int8 in, float out.
  {"inferToFloat(i8*,shapes,sc)", I8FP, HWC, 0, false, kCaller, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferToFloat(r.i8.hwcPointers, r.i8.hwcShapes, sc); return lists(sc, o, r.i8.hwc); }},
  {"inferToFloat(i8*,shapes,cache,sc)", I8FP, HWC, kCacheSize, false, kCaller, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferToFloat(r.i8.hwcPointers, r.i8.hwcShapes, kCacheSize, sc); return lists(sc, o, r.i8.hwc); }},
  {"inferToFloat(i8*,sc)", I8FP, HWC, 0, false, kModel, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferToFloat(r.i8.hwcPointers, sc); return lists(sc, o, r.i8.hwc); }},
  {"inferCHWToFloat(i8*,shapes,sc)", I8FP, CHW, 0, false, kCaller, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferCHWToFloat(r.i8.chwPointers, r.i8.chwShapes, sc); return lists(sc, o, r.i8.chw); }},
  {"inferCHWToFloat(i8*,shapes,cache,sc)", I8FP, CHW, kCacheSize, false, kCaller, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferCHWToFloat(r.i8.chwPointers, r.i8.chwShapes, kCacheSize, sc); return lists(sc, o, r.i8.chw); }},
  {"inferCHWToFloat(i8*,sc)", I8FP, CHW, 0, false, kModel, 1, [](Model& m, Request& r) { StatusCode sc; auto o = m.inferCHWToFloat(r.i8.chwPointers, sc); return lists(sc, o, r.i8.chw); }},
};
// clang-format on

// The fixture's model with a word of RMEM that takes the request's cache
// size: a sequence length measured on the input's fixed height, whose
// cache word is that length times 0 plus the cached positions, in a window
// wide enough never to slide.
kpx::Model withCacheSizeWord(kpx::Model file) {
  kpx::Bundle& bundle = file.getBundles().at(0);
  bundle.setRmemIds({{kpx::RmemType::CacheWindowSize, kCacheWord, 0.0f, 0.0f}});
  kpx::SequenceLength length;
  length.type = kpx::SequenceLengthType::PatchSize;
  length.maxSeqLen = 1;
  length.maxCacheWindow = std::numeric_limits<uint32_t>::max();
  length.inputAxes[0] = {{kpx::SequenceLengthAxisType::SequenceLength, kpx::Axis::Height, 1.0f, 0.0f}};
  length.rmemsCache = {0};
  bundle.setSequenceLengths({length});
  return file;
}

// The model, of fixed addresses, launched on Core0 of an emulated tarsa-rb
// card behind its device file; the core's program reads the input buffer
// and writes the output buffer, and notes its run and the cache size it
// found in RMEM.
class ModelForwarders : public apitest::EmulatedTarsa {
 protected:
  void SetUp() override {
    EmulatedTarsa::SetUp();
    if (HasFatalFailure()) return;
    const apitest::FixedModel fixed = apitest::fixedModelOnCore0({kH, kW, kC});
    model_ = create(withCacheSizeWord(fixed.file));
    ASSERT_NE(model_, nullptr);
    ASSERT_EQ(model_->launch(*acc_), StatusCode::OK);

    const NPUOpDesc& desc = Peer::indexTables(*model_->getImpl()).operation(0);
    int64_t elements = 0;
    ASSERT_TRUE(npuElementCount(desc.inputs[0], 1, 1, 1, elements));
    const auto bytes = static_cast<size_t>(elements);
    card_->attachProgram(c00, [this, in = fixed.input, out = fixed.output, bytes](emu::ProgramContext& context) {
      const std::optional<emu::MemorySpan> rmem = context.section("RMEM");
      uint32_t cacheSize = 0;
      if (!rmem || !context.read(rmem->address + 4 * kCacheWord, &cacheSize, sizeof(cacheSize))) return false;
      cacheSizes_.push_back(cacheSize);
      std::vector<int8_t> data(bytes);
      if (!context.read(in, data.data(), bytes)) return false;
      for (size_t k = 0; k < bytes; ++k) data[k] = programOf(data[k], k);
      return context.write(out, data.data(), bytes);
    });
    hwcPositions_ = desc.inputs[0].hwcIndices;
    chwPositions_ = desc.inputs[0].chwIndices;
    ASSERT_EQ(hwcPositions_.size(), static_cast<size_t>(kItem));
  }

  // The number of requests handed to the model so far.
  uint64_t requests() const { return Peer::requestIdCounter(*model_->getImpl()).load(); }

  // What the card's run makes of the quantised input of a request in the
  // format: user element e lies at NPU position p of its item, where the
  // program changes it by p.
  std::vector<float> expected(const std::vector<int>& input, MemoryFormat format) const {
    const std::vector<int32_t>& positions = format == CHW ? chwPositions_ : hwcPositions_;
    std::vector<float> values;
    for (size_t e = 0; e < input.size(); ++e) {
      const auto p = static_cast<size_t>(positions[e % positions.size()]);
      values.push_back(programOf(static_cast<int8_t>(input[e]), p));
    }
    return values;
  }

  void TearDown() override {
    model_.reset();
    acc_.reset();
  }

  std::unique_ptr<Model> model_;
  // Per run of the core, in order: the cache size its RMEM held. One
  // request runs at a time, each to its end before the next.
  std::vector<uint32_t> cacheSizes_;
  std::vector<int32_t> hwcPositions_;
  std::vector<int32_t> chwPositions_;
};

TEST_F(ModelForwarders, EveryMethodHandsOnItsRequestAndRuns) {
  ASSERT_EQ(kForwarders.size(), 84u);
  for (const Forwarder& forwarder : kForwarders) {
    SCOPED_TRACE(forwarder.name);
    Request request;
    const uint64_t before = requests();
    cacheSizes_.clear();
    const Outcome outcome = forwarder.call(*model_, request);

    // One request reached the model, through the body of the method's
    // element types.
    EXPECT_EQ(requests(), before + 1);
    EXPECT_EQ(outcome.body, forwarder.body);
    EXPECT_EQ(outcome.status, StatusCode::OK) << statusCodeToString(outcome.status);
    // One run of the core per item: one for the caller's shapes and for the
    // model's single item, `batch` for the model's batch; each with the
    // method's cache size.
    const auto items = static_cast<size_t>(forwarder.shapes == ShapesFrom::Model ? forwarder.batch : 1);
    EXPECT_EQ(cacheSizes_, std::vector<uint32_t>(items, forwarder.cacheSize));
    // The card's run of every item, which tells the two memory formats
    // apart and fills the outputs the method hands back.
    EXPECT_EQ(outcome.values.size(), items * static_cast<size_t>(kItem));
    EXPECT_EQ(outcome.values, expected(outcome.quantised, forwarder.format));
  }
}

// The methods without shapes refuse a batch that is not positive, before
// the request reaches the model.
TEST_F(ModelForwarders, ModelShapedMethodsRefuseANonPositiveBatch) {
  Request request;
  for (const int32_t batch : {0, -2}) {
    const uint64_t before = requests();
    std::vector<std::vector<float>> outputs;
    EXPECT_EQ(model_->infer(request.f.batchPointers, outputs, batch), StatusCode::Model_ShapeMismatched);
    StatusCode sc = StatusCode::OK;
    EXPECT_TRUE(model_->infer(request.f.batchPointers, batch, sc).empty());
    EXPECT_EQ(sc, StatusCode::Model_ShapeMismatched);
    EXPECT_EQ(requests(), before);
    EXPECT_TRUE(cacheSizes_.empty());
  }
}

}  // namespace
