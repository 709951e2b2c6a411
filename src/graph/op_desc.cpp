/*
 * Turns the JSON object of one layer into a filled OpDesc and reports through a status code
 * whether the layer can be used. The constructor first reads the keys common to all layers, then
 * those for the host or the NPU, then switches on the layer type to read the attributes that type
 * needs. The helpers above it build operand tensors from number lists and look up cast targets.
 * Readers throw when a required key is missing or malformed, and a single handler at the end turns
 * that into a broken-model status, while types and modes that are known but not runnable only set
 * NotImplemented.
 */
#include "graph/op_desc.h"

#include <map>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "graph/detail/json_fields.h"
#include "graph/op_desc_type.h"
#include "graph/tensor_utils.h"

namespace quenlark {
namespace {

using metadata::ObjectFields;

// Cast targets by their exact names; int16 has none.
bool castTarget(const std::string& name, kestrel::ScalarType& type) {
  // Built once, on the first call, and shared by later calls. The lookup is case-sensitive, so
  // "Float32" finds nothing.
  static const std::map<std::string, kestrel::ScalarType> kTargets = {
      {"uint8", kestrel::kU8},     {"int8", kestrel::kI8},       {"int32", kestrel::kI32}, {"int64", kestrel::kI64},
      {"float32", kestrel::kF32}, {"float64", kestrel::kF64}, {"bool", kestrel::kBool},
  };
  const auto found = kTargets.find(name);
  // On a miss the output argument is left as it was, so a refused cast keeps data_type at
  // kUndefined.
  if (found == kTargets.end()) return false;
  type = found->second;
  return true;
}

// The constant operand under key, shaped by key + "_shape" when the
// descriptor has it; the undefined tensor when the descriptor lacks the key
// (its shape is then not read) or when the shape does not fit the values
// (the tensor library logs that).
kestrel::Tensor constantTensor(const ObjectFields& fields, const std::string& key, kestrel::ScalarType dtype) {
  if (!fields.has(key.c_str())) return kestrel::Tensor();
  // Values are read as doubles whatever the target type, then converted. The conversion comes
  // before the reshape, so nothing is called on the undefined tensor that a failed reshape gives.
  kestrel::Tensor tensor = tensorFromVector(fields.float64List(key.c_str())).to(dtype);
  const std::string shapeKey = key + "_shape";
  if (!fields.has(shapeKey.c_str())) return tensor;
  // The shape is read as 32-bit numbers and widened element by element, because reshape takes
  // 64-bit sizes. Six values with a shape of [2, 3] become two rows of three; with a shape of [4]
  // they do not fit and the result is undefined.
  const std::vector<int32_t> shape32 = fields.int32List(shapeKey.c_str());
  const std::vector<int64_t> shape(shape32.begin(), shape32.end());
  return tensor.reshape(shape);
}

// The scale, bias or pow operand: both keys are required.
kestrel::Tensor shapedTensor(const ObjectFields& fields, const std::string& key, kestrel::ScalarType dtype) {
  const std::vector<int64_t> shape = fields.int64List((key + "_shape").c_str());
  // The reshape runs first here, so its result must be tested before the conversion below.
  const kestrel::Tensor tensor = tensorFromVector(fields.float64List(key.c_str())).reshape(shape);
  // A shape that does not fit leaves the operand without elements.
  return tensor.defined() ? tensor.to(dtype) : tensor;
}

}  // namespace

// Fills the members in stages and writes sc on the way. Members whose keys are not read keep their
// defaults from the class, and dtype is one of them: it is already kF32 when the body starts, so
// the operand tensors are built as 32-bit floats.
OpDesc::OpDesc(const nlohmann::json& descriptor, int32_t defaultBundleIndex, StatusCode& sc) {
  // The descriptor comes from the model file: a missing key or a value of
  // the wrong kind refuses the layer instead of reading what is not there.
  try {
    // The name is read through a temporary reader with a general label, since the layer cannot be
    // named yet. The second reader carries the name, so errors from the remaining keys say which
    // layer they belong to.
    layerName = ObjectFields(descriptor, "a layer descriptor").string("layerName");
    const ObjectFields fields(descriptor, "layer " + layerName);
    layerType = fields.string("layerType");
    inputList = fields.stringList("inputList");
    outputList = fields.stringList("outputList");
    isUnsupported = fields.boolean("isUnsupported");

    // The two kinds of layer fill different members: a host layer keeps bundleIndex at -1, an NPU
    // layer keeps srcShape and dataformats empty.
    if (isUnsupported) {
      // Must be read before the switch, because Reshape may fall back on it.
      srcShape = fields.int64List("srcShape");
      dataformats = fields.has("dataformats") ? fields.stringList("dataformats") : std::vector<std::string>{"NCHW"};
    } else {
      // NPU layers without an index take the bundles in order.
      bundleIndex = fields.has("bundleIndex") ? fields.int32("bundleIndex") : defaultBundleIndex;
    }
    if (fields.has("removeActList")) {
      removeActList = fields.stringList("removeActList");
    } else {
      // A missing list is tolerated: the member stays empty and loading goes on.
      SPDLOG_WARN("No removeActList on \"{}\"", layerName);
    }

    // Operands that may stand in for an input, and which positions they take.
    const auto readConstantInputs = [&] {
      // Only a tensor with at least one element replaces the member, so a missing key, an empty
      // list or a misfitting shape all leave the operand undefined.
      if (kestrel::Tensor c = constantTensor(fields, "constant", dtype); c.numel() >= 1) constant = c;
      if (kestrel::Tensor c = constantTensor(fields, "constant2", dtype); c.numel() >= 1) constant2 = c;
      // Each flag is optional and stays false when its key is absent.
      if (fields.has("is_const_first")) is_const_first = fields.boolean("is_const_first");
      if (fields.has("is_const_second")) is_const_second = fields.boolean("is_const_second");
      if (fields.has("is_const_third")) is_const_third = fields.boolean("is_const_third");
    };
    const auto readNormalization = [&] {
      // Unlike the constants above, these are assigned even when they come out undefined; a
      // missing key refuses the layer.
      scale = shapedTensor(fields, "scale", dtype);
      bias = shapedTensor(fields, "bias", dtype);
      epsilon = fields.float64("epsilon");
    };
    // Set before the switch, so the cases below only have to write sc when they refuse something.
    sc = StatusCode::OK;
    // NPU layers are checked too: a type the runtime refuses is refused
    // wherever it would run.
    switch (OpDescType::fromString(layerType)) {
      // These types need nothing beyond the common keys.
      case OpDescType::Adding:
      case OpDescType::Abs:
      case OpDescType::Div:
      case OpDescType::Exp:
      case OpDescType::Input:
      case OpDescType::MatMul:
      case OpDescType::Multiply:
      case OpDescType::NonZero:
      case OpDescType::Not:
      case OpDescType::Relu:
      case OpDescType::Sqrt:
      case OpDescType::Sigmoid:
      case OpDescType::Softplus:
      case OpDescType::Sub:
      case OpDescType::Tanh:
      case OpDescType::Log:
      case OpDescType::HeaderView:
      case OpDescType::DeepLearning:
        break;
      // Constants are optional for this group: a descriptor with none of their keys still ends
      // with OK.
      case OpDescType::And:
      case OpDescType::AddingConstant:
      case OpDescType::DivConstant:
      case OpDescType::Equal:
      case OpDescType::Greater:
      case OpDescType::Less:
      case OpDescType::MultiplyConstant:
      case OpDescType::Or:
      case OpDescType::SubConstant:
      case OpDescType::Where:
      case OpDescType::Xor:
      case OpDescType::Expand:
      case OpDescType::Range:
      case OpDescType::InputConstant:
        readConstantInputs();
        break;
      case OpDescType::GridSample:
        align_corner = fields.int32("align_corner");
        grid_mode = fields.string("grid_mode");
        grid_padding_mode = fields.string("grid_padding_mode");
        readConstantInputs();
        break;
      case OpDescType::ArgMax:
        axis = fields.int32("axis");
        keepdims = fields.boolean("keepdims");
        break;
      case OpDescType::Cast: {
        const std::string target = fields.string("data_type");
        if (!castTarget(target, data_type)) {
          SPDLOG_ERROR("Unsupported cast: {}", target);
          sc = StatusCode::NotImplemented;
        }
        break;
      }
      case OpDescType::Concatenate:
      case OpDescType::Flatten:
      case OpDescType::GatherElements:
      case OpDescType::Softmax:
        axis = fields.int32("axis");
        break;
      case OpDescType::Clip:
        // Both limits are required here, so the class defaults, the full float range, hold only
        // for layers of other types.
        clip_min_value = fields.float32("clip_min_value");
        clip_max_value = fields.float32("clip_max_value");
        break;
      case OpDescType::GatherND:
        readConstantInputs();
        batch_dims = fields.int32("batch_dims");
        break;
      case OpDescType::Gather:
      case OpDescType::GatherConstant:
        readConstantInputs();
        axis = fields.int32("axis");
        break;
      case OpDescType::InstanceNormalization:
        readNormalization();
        break;
      case OpDescType::GroupNormalization:
        readNormalization();
        num_group = fields.int32("num_group");
        break;
      case OpDescType::LayerNormalization:
        readNormalization();
        normalized_shape = fields.int64List("normalized_shape");
        break;
      case OpDescType::Mod:
        fmod = fields.int32("fmod");
        readConstantInputs();
        break;
      case OpDescType::Pow:
        pow = shapedTensor(fields, "pow", dtype);
        break;
      case OpDescType::Pooling:
        pad_mode = fields.string("pad_mode");
        // Every pooling key is required, including all four pads; none falls back to its zero
        // default.
        pool_mode = fields.string("pool_mode");
        kernel_height = fields.int32("kernel_height");
        kernel_width = fields.int32("kernel_width");
        stride_height = fields.int32("stride_height");
        stride_width = fields.int32("stride_width");
        pad_west = fields.int32("pad_west");
        pad_east = fields.int32("pad_east");
        pad_north = fields.int32("pad_north");
        pad_south = fields.int32("pad_south");
        is_include_pad = fields.boolean("is_include_pad");
        break;
      case OpDescType::ReduceMax:
      case OpDescType::ReduceMean:
      case OpDescType::ReduceProd:
      case OpDescType::ReduceSum:
      case OpDescType::ReduceMin:
        // The key is spelled "keep_dims" here but "keepdims" for ArgMax; both fill the same
        // member. Likewise "reduce_axes" lands in axes.
        keepdims = fields.boolean("keep_dims");
        noop_with_empty_axes = fields.boolean("noop_with_empty_axes");
        axes = fields.int32List("reduce_axes");
        break;
      case OpDescType::Reshape:
        allowzero = fields.boolean("allowzero");
        // The presence test must come first, as it guards the null test. An absent or null
        // "newShape" takes srcShape: with srcShape [1, 6] and null the result is [1, 6], with
        // "newShape" [2, 3] it is [2, 3]. On an NPU layer srcShape was not read, so the fallback
        // is an empty list.
        newShape = fields.has("newShape") && !fields.at("newShape").is_null() ? fields.int64List("newShape") : srcShape;
        readConstantInputs();
        break;
      case OpDescType::Resize:
        resize_mode = fields.string("resize_mode");
        // The mode is stored even when it is refused; only sc tells the caller.
        if (resize_mode != "nearest" && resize_mode != "linear") {
          SPDLOG_ERROR("Unsupported Resize Mode: {}", resize_mode);
          sc = StatusCode::NotImplemented;
        }
        break;
      case OpDescType::ScatterND:
        readConstantInputs();
        reduction = fields.string("reduction");
        break;
      case OpDescType::Slice:
        axes = fields.int32List("axes");
        starts = fields.int32List("starts");
        ends = fields.int32List("ends");
        steps = fields.int32List("steps");
        break;
      case OpDescType::Squeeze:
      case OpDescType::Unsqueeze:
      case OpDescType::Flip:
        axes = fields.int32List("axes");
        break;
      case OpDescType::Tile:
        repeats = fields.int64List("repeats");
        break;
      case OpDescType::TopKIndices:
      case OpDescType::TopKValues:
        readConstantInputs();
        axis = fields.int32("axis");
        largest = fields.boolean("largest");
        sorted = fields.boolean("sorted");
        break;
      case OpDescType::Transpose:
        perm = fields.int64List("perm");
        break;
      case OpDescType::Split:
        split = fields.int64List("split");
        axis = fields.int32("axis");
        split_index = fields.int32("split_index");
        break;
      case OpDescType::NMS:
        max_output = fields.int32("max_output");
        iou_thres = fields.float64("iou_thres");
        score_thres = fields.float64("score_thres");
        is_center = fields.boolean("is_center");
        break;
      case OpDescType::Shape:
        start = fields.int32("start");
        end = fields.int32("end");
        break;
      case OpDescType::ConstantOfShape:
        value = fields.float32("value");
        break;
      case OpDescType::Bridge:
        // Shares members with other types under different keys: "squeeze_axes" fills axes, as for
        // Squeeze, and "permute_axes" fills perm, as for Transpose.
        axes = fields.int32List("squeeze_axes");
        unsqueeze_axes = fields.int32List("unsqueeze_axes");
        perm = fields.int64List("permute_axes");
        break;
      case OpDescType::Reverse:
        reverse_axes = fields.int64List("reverse_axes");
        break;
      case OpDescType::MeloTTSPiecewiseRationalQuadraticTransform:
        filter_channels = fields.int32("filter_channels");
        num_bins = fields.int32("num_bins");
        tail_bound = fields.float32("tail_bound");
        break;
      // Types that have an enumerator but are refused, together with Unknown. The switch has no
      // default label, so a new enumerator that is not listed would pass with OK; add it to one of
      // the groups.
      case OpDescType::Floor:
      case OpDescType::Minimum:
      case OpDescType::Rsqrt:
      case OpDescType::Erf:
      case OpDescType::HardSwish:
      case OpDescType::AddPartial:
      case OpDescType::DeviceBridge:
      case OpDescType::GemmConstant:
      case OpDescType::NonMaxSuppression:
      case OpDescType::StridedSlice:
      case OpDescType::Unpack:
      case OpDescType::Unknown:
        SPDLOG_ERROR("Layer {} is not implemented yet in cpp.", layerType);
        sc = StatusCode::NotImplemented;
        break;
    }
  } catch (const metadata::MetadataError& e) {
    SPDLOG_ERROR("Broken model description metadata: {}", e.what());
    // Overwrites the OK or NotImplemented that may already be set. A GridSample layer with
    // "align_corner" but no "grid_mode" passes the common keys with OK, then ends here, with the
    // members read so far still filled.
    sc = StatusCode::Model_BrokenKPX;
  }
}

}  // namespace quenlark
