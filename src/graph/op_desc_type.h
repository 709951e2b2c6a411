#pragma once

// The closed list of layer types the runtime knows. A layer's type decides
// which attribute keys its descriptor is read for, and whether the host can
// run it at all.

#include <cstdint>
#include <string>

namespace quenlark {

struct OpDescType {
  // The numbers follow the order of the names; Unknown stands for a name
  // that is not in the list.
  enum Value : uint8_t {
    Adding = 0,
    Abs = 1,
    And = 2,
    Div = 3,
    Exp = 4,
    Floor = 5,
    Input = 6,
    MatMul = 7,
    Minimum = 8,
    Multiply = 9,
    NonZero = 10,
    Not = 11,
    Relu = 12,
    Rsqrt = 13,
    Sqrt = 14,
    Sigmoid = 15,
    Softplus = 16,
    Sub = 17,
    Tanh = 18,
    Erf = 19,
    HardSwish = 20,
    AddPartial = 21,
    AddingConstant = 22,
    GridSample = 23,
    ArgMax = 24,
    Cast = 25,
    Concatenate = 26,
    Clip = 27,
    DeviceBridge = 28,
    DivConstant = 29,
    Equal = 30,
    Flatten = 31,
    GatherND = 32,
    Gather = 33,
    GatherConstant = 34,
    GatherElements = 35,
    GemmConstant = 36,
    InstanceNormalization = 37,
    Greater = 38,
    GroupNormalization = 39,
    LayerNormalization = 40,
    Less = 41,
    Mod = 42,
    MultiplyConstant = 43,
    NonMaxSuppression = 44,
    Or = 45,
    Pow = 46,
    Pooling = 47,
    ReduceMax = 48,
    ReduceMean = 49,
    ReduceProd = 50,
    ReduceSum = 51,
    Reshape = 52,
    Resize = 53,
    ScatterND = 54,
    Slice = 55,
    Softmax = 56,
    Squeeze = 57,
    StridedSlice = 58,
    SubConstant = 59,
    Tile = 60,
    TopKIndices = 61,
    TopKValues = 62,
    Transpose = 63,
    Unpack = 64,
    Unsqueeze = 65,
    Where = 66,
    Xor = 67,
    Log = 68,
    Split = 69,
    Expand = 70,
    Range = 71,
    InputConstant = 72,
    ReduceMin = 73,
    NMS = 74,
    Shape = 75,
    ConstantOfShape = 76,
    Bridge = 77,
    Reverse = 78,
    HeaderView = 79,
    Flip = 80,
    MeloTTSPiecewiseRationalQuadraticTransform = 81,
    DeepLearning = 82,
    Unknown = 83,
  };

  // The type named by a layer type string, ignoring the case of ASCII
  // letters; an unknown name is logged and gives Unknown. Safe to call from
  // several threads at once.
  static Value fromString(const std::string& name);
};

}  // namespace quenlark
