/*
 * Builds OpDesc objects from JSON layer descriptors and checks three results together: the fields
 * that were filled in, the StatusCode handed back through a reference, and the messages logged on
 * the way. A table with one row per layer type drives the largest test, which parses the type
 * name, builds the complete descriptor, then rebuilds it with one key removed or given the wrong
 * kind. The remaining tests cover unknown names, unsupported values, keys common to all layers,
 * number conversion, constant shapes and the views into an object's lists. Descriptors start from
 * the graphtest builders and are varied with `with`, while LogCapture collects what a build logs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "graph/op_desc.h"
#include "graph/op_desc_type.h"
#include "graph/tensor_utils.h"
#include "layer_documents.h"
#include "log_capture.h"

namespace {

using namespace quenlark;
using nlohmann::json;
using spdlog::level::err;
using spdlog::level::warn;

// A failed conversion is recorded as a test failure but does not stop the test; the caller then
// compares whatever the vector holds, so one bad tensor can show up as two failures.
std::vector<float> valuesOf(const kestrel::Tensor& tensor) {
  std::vector<float> values;
  EXPECT_EQ(tensorToVector(tensor, values), StatusCode::OK);
  return values;
}

// Returns a vector of its own, so the result can be compared with a braced std::vector and does
// not depend on the tensor staying alive.
std::vector<int64_t> shapeOf(const kestrel::Tensor& tensor) { return tensor.sizes().vec(); }

using graphtest::with;

// Layers of the given type with the common keys.
json hostLayer(const std::string& type) { return graphtest::hostLayer("L", type, {"a", "b"}, {1, 2, 3, 4}); }

// The layer is called N, which is why messages about NPU layers name "layer N" and those about
// host layers "layer L". A removeActList is put in because an NPU layer without one logs a
// warning, and several tests demand an empty log.
json npuLayer(const std::string& type) {
  return with(graphtest::npuLayer("N", {"a"}, {"b", "c"}), {{"layerType", type}, {"removeActList", {"act0"}}});
}

// The status is an output: the caller passes it in and reads it after the build. Tests usually
// preset it to a value other than the expected one, so a constructor that left it untouched would
// be noticed. The default bundle comes last here, unlike in the constructor, so that most calls
// can leave it out.
OpDesc build(const json& descriptor, StatusCode& sc, int32_t defaultBundle = 0) {
  return OpDesc(descriptor, defaultBundle, sc);
}

// `constant` comes with a shape and `constant2` without one, so both ways of forming a tensor are
// covered. The flags go true, false, true, so that reading the second flag from a neighbour's key
// gives a wrong value.
const json kConstants = {{"constant", {1, 2, 3, 4}}, {"constant_shape", {2, 2}}, {"constant2", {7}},
                         {"is_const_first", true},     {"is_const_second", false}, {"is_const_third", true}};

// Expects exactly what kConstants describes. The JSON integers must arrive as 32-bit floats, and
// `constant2`, having no shape key, must become a one-dimensional tensor of one element.
void expectConstants(const OpDesc& op) {
  EXPECT_EQ(op.constant.dtype(), kestrel::kF32);
  EXPECT_EQ(shapeOf(op.constant), (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(valuesOf(op.constant), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(shapeOf(op.constant2), (std::vector<int64_t>{1}));
  EXPECT_EQ(valuesOf(op.constant2), (std::vector<float>{7}));
  EXPECT_TRUE(op.is_const_first);
  EXPECT_FALSE(op.is_const_second);
  EXPECT_TRUE(op.is_const_third);
}

// Scale and bias hold different values, so exchanging the two tensors would fail the check.
const json kNormalization = {{"scale", {1, 2}}, {"scale_shape", {2}}, {"bias", {3, 4}}, {"bias_shape", {2}},
                             {"epsilon", 1e-3}};
// Must name the same keys as kNormalization: the table test expects a build to fail when one of
// these is removed, and to succeed when a key outside the list is.
const std::vector<std::string> kNormalizationKeys = {"scale", "scale_shape", "bias", "bias_shape", "epsilon"};

// Holds for the three normalization types; what GroupNormalization and LayerNormalization read in
// addition is checked in their own rows.
void expectNormalization(const OpDesc& op) {
  EXPECT_EQ(valuesOf(op.scale), (std::vector<float>{1, 2}));
  EXPECT_EQ(valuesOf(op.bias), (std::vector<float>{3, 4}));
  EXPECT_DOUBLE_EQ(op.epsilon, 1e-3);
}

// Takes the first list by value, so appending to it leaves the shared kNormalizationKeys
// unchanged.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One row of the table. Keys in `attributes` that are not in `required` count as optional, and the
// test then expects the layer to be accepted without them.
struct TypeCase {
  const char* name;  // as models spell it
  OpDescType::Value value;
  json attributes;                    // every key the type reads
  std::vector<std::string> required;  // the keys it cannot do without
  // Called only when `status` is OK, on an object built with all of `attributes` present.
  std::function<void(const OpDesc&)> check;
  // Comes last with a default, so rows for accepted types can leave it out.
  StatusCode status = StatusCode::OK;
};

// Gives one row for each type before Unknown. A new type needs a row here, or the count check in
// the table test fails. The order of rows is free, because the test collects the values in a set.
// The lambdas below make the rows for types that read the same keys.
std::vector<TypeCase> typeCases() {
  using T = OpDescType;
  // With no attributes, the loop over keys has nothing to do for these types. The check makes sure
  // that fields used by other types stay at their empty defaults.
  const auto none = [](const char* name, T::Value value) {
    return TypeCase{name, value, json::object(), {}, [](const OpDesc& op) {
                      EXPECT_FALSE(op.constant.defined());
                      EXPECT_TRUE(op.axes.empty());
                    }};
  };
  // The required list is empty, so dropping any one key must still give an accepted layer. Without
  // `constant_shape`, for instance, the four values are still a usable constant, and without
  // `constant` the shape left behind is not read.
  const auto constants = [](const char* name, T::Value value) {
    return TypeCase{name, value, kConstants, {}, expectConstants};
  };
  const auto axisOnly = [](const char* name, T::Value value) {
    return TypeCase{name, value, {{"axis", 2}}, {"axis"}, [](const OpDesc& op) { EXPECT_EQ(op.axis, 2); }};
  };
  // The JSON names differ from the fields: `keep_dims` fills `keepdims` and `reduce_axes` fills
  // `axes`. ArgMax fills the same `keepdims` field from a key spelled `keepdims`.
  const auto reduce = [](const char* name, T::Value value) {
    return TypeCase{name,
                    value,
                    {{"keep_dims", true}, {"noop_with_empty_axes", true}, {"reduce_axes", {1, 2}}},
                    {"keep_dims", "noop_with_empty_axes", "reduce_axes"},
                    [](const OpDesc& op) {
                      EXPECT_TRUE(op.keepdims);
                      EXPECT_TRUE(op.noop_with_empty_axes);
                      EXPECT_EQ(op.axes, (std::vector<int32_t>{1, 2}));
                    }};
  };
  // The constants are optional here while `axis` is required, so the two groups of keys are
  // expected to react differently when one is removed.
  const auto gatherLike = [](const char* name, T::Value value) {
    return TypeCase{name, value, with(kConstants, {{"axis", 1}}), {"axis"}, [](const OpDesc& op) {
                      expectConstants(op);
                      EXPECT_EQ(op.axis, 1);
                    }};
  };
  // As in gatherLike, the constants may be missing; the three keys added to them may not.
  const auto topk = [](const char* name, T::Value value) {
    return TypeCase{name, value, with(kConstants, {{"axis", 1}, {"largest", true}, {"sorted", true}}),
                    {"axis", "largest", "sorted"}, [](const OpDesc& op) {
                      expectConstants(op);
                      EXPECT_EQ(op.axis, 1);
                      EXPECT_TRUE(op.largest);
                      EXPECT_TRUE(op.sorted);
                    }};
  };
  // The -1 must come through unchanged: a negative axis is stored as written and not converted to
  // a position counted from the front.
  const auto axesOnly = [](const char* name, T::Value value) {
    return TypeCase{name, value, {{"axes", {0, -1}}}, {"axes"}, [](const OpDesc& op) {
                      EXPECT_EQ(op.axes, (std::vector<int32_t>{0, -1}));
                    }};
  };
  // No key is read for a refused type, so none is needed.
  const auto refused = [](const char* name, T::Value value) {
    // The empty check is a placeholder that is not called, since the status differs from OK.
    return TypeCase{name, value, json::object(), {}, [](const OpDesc&) {}, StatusCode::NotImplemented};
  };

  // A name need not have the enumerator's exact spelling, as `inputConstant` for InputConstant
  // shows: names are matched without regard to case.
  return {
      none("Adding", T::Adding),
      none("Abs", T::Abs),
      constants("And", T::And),
      none("Div", T::Div),
      none("Exp", T::Exp),
      refused("Floor", T::Floor),
      none("Input", T::Input),
      none("MatMul", T::MatMul),
      refused("Minimum", T::Minimum),
      none("Multiply", T::Multiply),
      none("NonZero", T::NonZero),
      none("Not", T::Not),
      none("Relu", T::Relu),
      refused("Rsqrt", T::Rsqrt),
      none("Sqrt", T::Sqrt),
      none("Sigmoid", T::Sigmoid),
      none("Softplus", T::Softplus),
      none("Sub", T::Sub),
      none("Tanh", T::Tanh),
      refused("Erf", T::Erf),
      refused("HardSwish", T::HardSwish),
      refused("AddPartial", T::AddPartial),
      constants("AddingConstant", T::AddingConstant),
      {"GridSample", T::GridSample,
       with(kConstants, {{"align_corner", 1}, {"grid_mode", "bilinear"}, {"grid_padding_mode", "zeros"}}),
       {"align_corner", "grid_mode", "grid_padding_mode"},
       [](const OpDesc& op) {
         EXPECT_EQ(op.align_corner, 1);
         EXPECT_EQ(op.grid_mode, "bilinear");
         EXPECT_EQ(op.grid_padding_mode, "zeros");
         expectConstants(op);
       }},
      {"ArgMax", T::ArgMax, {{"axis", -1}, {"keepdims", true}}, {"axis", "keepdims"},
       [](const OpDesc& op) {
         // A negative axis is kept as written here too.
         EXPECT_EQ(op.axis, -1);
         EXPECT_TRUE(op.keepdims);
       }},
      {"Cast", T::Cast, {{"data_type", "int64"}}, {"data_type"},
       [](const OpDesc& op) { EXPECT_EQ(op.data_type, kestrel::kI64); }},
      axisOnly("Concatenate", T::Concatenate),
      {"Clip", T::Clip, {{"clip_min_value", -1.5}, {"clip_max_value", 6}}, {"clip_min_value", "clip_max_value"},
       [](const OpDesc& op) {
         // Both limits can be represented exactly in a float, so an exact comparison is enough;
         // the 6 is written as an integer in the JSON and converted.
         EXPECT_EQ(op.clip_min_value, -1.5f);
         EXPECT_EQ(op.clip_max_value, 6.0f);
       }},
      refused("DeviceBridge", T::DeviceBridge),
      constants("DivConstant", T::DivConstant),
      constants("Equal", T::Equal),
      axisOnly("Flatten", T::Flatten),
      {"GatherND", T::GatherND, with(kConstants, {{"batch_dims", 1}}), {"batch_dims"},
       [](const OpDesc& op) {
         expectConstants(op);
         EXPECT_EQ(op.batch_dims, 1);
       }},
      gatherLike("Gather", T::Gather),
      gatherLike("GatherConstant", T::GatherConstant),
      axisOnly("GatherElements", T::GatherElements),
      refused("GemmConstant", T::GemmConstant),
      {"InstanceNormalization", T::InstanceNormalization, kNormalization, kNormalizationKeys, expectNormalization},
      constants("Greater", T::Greater),
      {"GroupNormalization", T::GroupNormalization, with(kNormalization, {{"num_group", 2}}),
       plus(kNormalizationKeys, {"num_group"}),
       [](const OpDesc& op) {
         expectNormalization(op);
         EXPECT_EQ(op.num_group, 2);
       }},
      {"LayerNormalization", T::LayerNormalization, with(kNormalization, {{"normalized_shape", {2}}}),
       plus(kNormalizationKeys, {"normalized_shape"}),
       [](const OpDesc& op) {
         expectNormalization(op);
         EXPECT_EQ(op.normalized_shape, (std::vector<int64_t>{2}));
       }},
      constants("Less", T::Less),
      {"Mod", T::Mod, with(kConstants, {{"fmod", 1}}), {"fmod"},
       [](const OpDesc& op) {
         EXPECT_EQ(op.fmod, 1);
         expectConstants(op);
       }},
      constants("MultiplyConstant", T::MultiplyConstant),
      refused("NonMaxSuppression", T::NonMaxSuppression),
      constants("Or", T::Or),
      {"Pow", T::Pow, {{"pow", {2, 3}}, {"pow_shape", {1, 2}}}, {"pow", "pow_shape"},
       [](const OpDesc& op) {
         // The shape {1, 2} holds 1 * 2 = 2 elements and differs from the flat {2}, so ignoring
         // `pow_shape` would be noticed.
         EXPECT_EQ(shapeOf(op.pow), (std::vector<int64_t>{1, 2}));
         EXPECT_EQ(valuesOf(op.pow), (std::vector<float>{2, 3}));
       }},
      {"Pooling", T::Pooling,
       {{"pad_mode", "constant"},
        {"pool_mode", "average"},
        {"kernel_height", 3},
        {"kernel_width", 4},
        {"stride_height", 1},
        {"stride_width", 2},
        {"pad_west", 5},
        {"pad_east", 6},
        {"pad_north", 7},
        {"pad_south", 8},
        {"is_include_pad", true}},
       {"pad_mode", "pool_mode", "kernel_height", "kernel_width", "stride_height", "stride_width", "pad_west",
        "pad_east", "pad_north", "pad_south", "is_include_pad"},
       [](const OpDesc& op) {
         EXPECT_EQ(op.pad_mode, "constant");
         EXPECT_EQ(op.pool_mode, "average");
         // Kernel sides, strides and the four pads have different values within their groups, so a
         // field filled from a neighbouring key fails here.
         EXPECT_EQ(op.kernel_height, 3);
         EXPECT_EQ(op.kernel_width, 4);
         EXPECT_EQ(op.stride_height, 1);
         EXPECT_EQ(op.stride_width, 2);
         EXPECT_EQ(op.pad_west, 5);
         EXPECT_EQ(op.pad_east, 6);
         EXPECT_EQ(op.pad_north, 7);
         EXPECT_EQ(op.pad_south, 8);
         EXPECT_TRUE(op.is_include_pad);
       }},
      reduce("ReduceMax", T::ReduceMax),
      reduce("ReduceMean", T::ReduceMean),
      reduce("ReduceProd", T::ReduceProd),
      reduce("ReduceSum", T::ReduceSum),
      {"Reshape", T::Reshape, with(kConstants, {{"allowzero", true}, {"newShape", {4, -1}}}), {"allowzero"},
       [](const OpDesc& op) {
         EXPECT_TRUE(op.allowzero);
         // `newShape` is left out of the required keys because the source shape takes its place
         // when it is missing. The -1 is stored as it is, not worked out from the number of
         // elements.
         EXPECT_EQ(op.newShape, (std::vector<int64_t>{4, -1}));
         expectConstants(op);
       }},
      {"Resize", T::Resize, {{"resize_mode", "linear"}}, {"resize_mode"},
       [](const OpDesc& op) { EXPECT_EQ(op.resize_mode, "linear"); }},
      {"ScatterND", T::ScatterND, with(kConstants, {{"reduction", "none"}}), {"reduction"},
       [](const OpDesc& op) {
         expectConstants(op);
         EXPECT_EQ(op.reduction, "none");
       }},
      {"Slice", T::Slice, {{"axes", {1}}, {"starts", {0}}, {"ends", {2}}, {"steps", {1}}},
       {"axes", "starts", "ends", "steps"},
       [](const OpDesc& op) {
         EXPECT_EQ(op.axes, (std::vector<int32_t>{1}));
         EXPECT_EQ(op.starts, (std::vector<int32_t>{0}));
         EXPECT_EQ(op.ends, (std::vector<int32_t>{2}));
         EXPECT_EQ(op.steps, (std::vector<int32_t>{1}));
       }},
      axisOnly("Softmax", T::Softmax),
      axesOnly("Squeeze", T::Squeeze),
      refused("StridedSlice", T::StridedSlice),
      constants("SubConstant", T::SubConstant),
      {"Tile", T::Tile, {{"repeats", {1, 2}}}, {"repeats"},
       [](const OpDesc& op) {
         EXPECT_EQ(op.repeats, (std::vector<int64_t>{1, 2}));
         EXPECT_EQ(op.repeatsView(), kestrel::IntArrayView(op.repeats));
       }},
      topk("TopKIndices", T::TopKIndices),
      topk("TopKValues", T::TopKValues),
      {"Transpose", T::Transpose, {{"perm", {0, 2, 1}}}, {"perm"},
       [](const OpDesc& op) {
         EXPECT_EQ(op.perm, (std::vector<int64_t>{0, 2, 1}));
         // Comparing addresses instead of contents shows that the view refers to the object's own
         // `perm` list and not to a copy.
         EXPECT_EQ(op.permView().data(), op.perm.data());
       }},
      refused("Unpack", T::Unpack),
      axesOnly("Unsqueeze", T::Unsqueeze),
      constants("Where", T::Where),
      constants("Xor", T::Xor),
      none("Log", T::Log),
      {"Split", T::Split, {{"split", {2, 2}}, {"axis", 1}, {"split_index", 1}}, {"split", "axis", "split_index"},
       [](const OpDesc& op) {
         EXPECT_EQ(op.split, (std::vector<int64_t>{2, 2}));
         EXPECT_EQ(op.splitView().size(), 2);
         EXPECT_EQ(op.axis, 1);
         EXPECT_EQ(op.split_index, 1);
       }},
      constants("Expand", T::Expand),
      constants("Range", T::Range),
      constants("inputConstant", T::InputConstant),
      reduce("ReduceMin", T::ReduceMin),
      {"NMS", T::NMS, {{"max_output", 10}, {"iou_thres", 0.5}, {"score_thres", 0.25}, {"is_center", true}},
       {"max_output", "iou_thres", "score_thres", "is_center"},
       [](const OpDesc& op) {
         EXPECT_EQ(op.max_output, 10);
         // 0.5 and 0.25 have exact binary forms, so no rounding enters the comparison.
         EXPECT_DOUBLE_EQ(op.iou_thres, 0.5);
         EXPECT_DOUBLE_EQ(op.score_thres, 0.25);
         EXPECT_TRUE(op.is_center);
       }},
      {"Shape", T::Shape, {{"start", 1}, {"end", -1}}, {"start", "end"},
       [](const OpDesc& op) {
         EXPECT_EQ(op.start, 1);
         EXPECT_EQ(op.end, -1);
       }},
      {"ConstantOfShape", T::ConstantOfShape, {{"value", 0.5}}, {"value"},
       [](const OpDesc& op) { EXPECT_EQ(op.value, 0.5f); }},
      {"Bridge", T::Bridge, {{"squeeze_axes", {0}}, {"unsqueeze_axes", {1}}, {"permute_axes", {1, 0}}},
       {"squeeze_axes", "unsqueeze_axes", "permute_axes"},
       [](const OpDesc& op) {
         // Two of the three keys end up in fields with other names: `squeeze_axes` in `axes`,
         // which Squeeze and Slice use too, and `permute_axes` in `perm`, shared with Transpose.
         EXPECT_EQ(op.axes, (std::vector<int32_t>{0}));
         EXPECT_EQ(op.unsqueeze_axes, (std::vector<int32_t>{1}));
         EXPECT_EQ(op.perm, (std::vector<int64_t>{1, 0}));
       }},
      {"Reverse", T::Reverse, {{"reverse_axes", {1}}}, {"reverse_axes"},
       [](const OpDesc& op) { EXPECT_EQ(op.reverse_axes, (std::vector<int64_t>{1})); }},
      none("HeaderView", T::HeaderView),
      axesOnly("Flip", T::Flip),
      {"MeloTTSPiecewiseRationalQuadraticTransform", T::MeloTTSPiecewiseRationalQuadraticTransform,
       {{"filter_channels", 192}, {"num_bins", 10}, {"tail_bound", 5.0}}, {"filter_channels", "num_bins", "tail_bound"},
       [](const OpDesc& op) {
         EXPECT_EQ(op.filter_channels, 192);
         EXPECT_EQ(op.num_bins, 10);
         EXPECT_EQ(op.tail_bound, 5.0f);
       }},
      none("DeepLearning", T::DeepLearning),
  };
}

// The cast to unsigned char matters because std::tolower is undefined for negative values, which a
// plain char can hold where it is signed. The text is a copy, so the caller's string is unchanged.
std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Needs the same cast as lowerCase, for the same reason.
std::string upperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Every layer type: its name in any case, the keys its descriptor is read
// for (each required one missing, or of the wrong kind, refuses the layer;
// the optional ones may be left out), and the types the host refuses.
TEST(OpDescTypes, EveryTypeItsNameKeysAndRefusal) {
  const std::vector<TypeCase> cases = typeCases();
  // Unknown follows the real types, so its numeric value is their count. Adding a type without a
  // row stops the test here.
  ASSERT_EQ(cases.size(), size_t{OpDescType::Unknown});
  std::set<int> seen;
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A repeated value fails. Without this, a row duplicated by mistake could make up for a
    // missing one and the count above would still be right.
    EXPECT_TRUE(seen.insert(c.value).second);
    {
      // The block ends this capture before the next one begins, so messages from parsing names are
      // kept apart from those of the build below.
      zktest::LogCapture log;
      EXPECT_EQ(OpDescType::fromString(c.name), c.value);
      EXPECT_EQ(OpDescType::fromString(lowerCase(c.name)), c.value);
      EXPECT_EQ(OpDescType::fromString(upperCase(c.name)), c.value);
      EXPECT_TRUE(log.records().empty());
    }

    zktest::LogCapture log;
    // InternalError is not an outcome any row expects, so a constructor that does not set the
    // status fails the next check.
    StatusCode sc = StatusCode::InternalError;
    const OpDesc op = build(with(hostLayer(c.name), c.attributes), sc);
    EXPECT_EQ(sc, c.status);
    if (c.status == StatusCode::OK) {
      EXPECT_TRUE(log.records().empty());
      c.check(op);
    } else {
      // Refused before any attribute is read, NPU layers included.
      ASSERT_EQ(log.messages(err), std::vector<std::string>{"Layer " + std::string(c.name) + " is not implemented yet in cpp."});
      // Index 0 exists because the ASSERT above leaves the test unless there is exactly one error
      // message.
      EXPECT_EQ(log.records()[0].function, "OpDesc");
      build(with(npuLayer(c.name), {{"axis", "not read"}}), sc);
      EXPECT_EQ(sc, StatusCode::NotImplemented);
    }

    // Takes the keys one at a time with the others left in place, so a failure can be traced to
    // the key in the scope message. Rows without attributes skip the loop.
    for (const auto& [key, value] : c.attributes.items()) {
      SCOPED_TRACE(key);
      json without = with(hostLayer(c.name), c.attributes);
      without.erase(key);
      const bool required = std::find(c.required.begin(), c.required.end(), key) != c.required.end();
      // Removes the messages of earlier builds; otherwise the exact comparison below would also
      // see the errors from the previous key.
      log.clear();
      build(without, sc);
      EXPECT_EQ(sc, required ? StatusCode::Model_BrokenKPX : StatusCode::OK);
      if (required) {
        // The whole list is compared, so a missing key must be reported once, by its name, and
        // with no further errors after it.
        EXPECT_EQ(log.messages(err),
                  std::vector<std::string>{"Broken model description metadata: \"" + key + "\" of layer L is missing"});
      }

      json wrongKind = with(hostLayer(c.name), c.attributes);
      // Picks a value that the field cannot convert: a key holding text gets the number 1, the
      // others get "x". So `grid_mode` becomes 1 and `axis` becomes "x". A boolean would not do
      // for the numbers, since 32-bit fields accept true as 1.
      wrongKind[key] = value.is_string() ? json(1) : json("x");
      // Only the status is checked, because the wording depends on the kind of value the key
      // should have; BrokenDescriptors compares those messages in full.
      build(wrongKind, sc);
      EXPECT_EQ(sc, StatusCode::Model_BrokenKPX);
    }
    // A misspelled name in `required` would match no attribute in the loop above and so go
    // untested; this check exposes it.
    for (const std::string& key : c.required) EXPECT_TRUE(c.attributes.contains(key)) << key;
  }
}

// Several of these are near misses of real names. Apart from case, the match is exact: an inner
// space, an added digit or a trailing space makes the name unknown, as nothing is trimmed and no
// prefix is accepted.
TEST(OpDescTypes, UnknownNames) {
  for (const std::string name : {"Output", "", "soft max", "Softmax2", "deeplearning "}) {
    zktest::LogCapture log;
    EXPECT_EQ(OpDescType::fromString(name), OpDescType::Unknown);
    EXPECT_EQ(log.messages(err), std::vector<std::string>{"Unknown string representation of OpDescType: " + name});
    EXPECT_EQ(log.records()[0].function, "fromString");
  }
  // A layer of an unknown type is refused like one the host cannot run.
  zktest::LogCapture log;
  StatusCode sc = StatusCode::OK;
  build(hostLayer("Output"), sc);
  EXPECT_EQ(sc, StatusCode::NotImplemented);
  // The order matters: parsing the name logs first and yields Unknown, then the constructor
  // refuses the layer with its own message.
  EXPECT_EQ(log.messages(err), (std::vector<std::string>{"Unknown string representation of OpDescType: Output",
                                                          "Layer Output is not implemented yet in cpp."}));
}

// Here the key is present and holds a string, but the string names something the host does not
// support. That gives NotImplemented, while a missing key or a wrong kind gives Model_BrokenKPX.
TEST(OpDescTypes, RefusedAttributeValues) {
  struct Case {
    json attributes;
    const char* type;
    std::string message;
  };
  // Unlike type names, these values are case-sensitive: "Float32" and "Nearest" are refused
  // although "float32" and "nearest" are accepted below.
  const Case cases[] = {
      {{{"data_type", "float16"}}, "Cast", "Unsupported cast: float16"},
      {{{"data_type", "int16"}}, "Cast", "Unsupported cast: int16"},
      {{{"data_type", "Float32"}}, "Cast", "Unsupported cast: Float32"},
      {{{"resize_mode", "cubic"}}, "Resize", "Unsupported Resize Mode: cubic"},
      {{{"resize_mode", "Nearest"}}, "Resize", "Unsupported Resize Mode: Nearest"},
  };
  for (const Case& c : cases) {
    zktest::LogCapture log;
    StatusCode sc = StatusCode::OK;
    build(with(hostLayer(c.type), c.attributes), sc);
    EXPECT_EQ(sc, StatusCode::NotImplemented) << c.message;
    EXPECT_EQ(log.messages(err), std::vector<std::string>{c.message});
  }
  // Names accepted by Cast, with the scalar type each must select.
  const std::pair<const char*, kestrel::ScalarType> targets[] = {
      {"uint8", kestrel::kU8},     {"int8", kestrel::kI8},       {"int32", kestrel::kI32}, {"int64", kestrel::kI64},
      {"float32", kestrel::kF32}, {"float64", kestrel::kF64}, {"bool", kestrel::kBool},
  };
  for (const auto& [name, type] : targets) {
    StatusCode sc = StatusCode::InternalError;
    const OpDesc op = build(with(hostLayer("Cast"), {{"data_type", name}}), sc);
    EXPECT_EQ(sc, StatusCode::OK) << name;
    EXPECT_EQ(op.data_type, type) << name;
  }
  StatusCode sc = StatusCode::InternalError;
  // "linear" is covered by the Resize row of the table, so "nearest" is the mode left to accept
  // here.
  EXPECT_EQ(build(with(hostLayer("Resize"), {{"resize_mode", "nearest"}}), sc).resize_mode, "nearest");
  EXPECT_EQ(sc, StatusCode::OK);
}

TEST(OpDescCommonKeys, HostAndNpuLayers) {
  zktest::LogCapture log;
  StatusCode sc = StatusCode::InternalError;
  // Offers two bundle numbers, 3 in the descriptor and 5 as the default, so the -1 expected below
  // can have come from neither.
  const OpDesc host = build(with(hostLayer("Relu"), {{"bundleIndex", 3}}), sc, 5);
  EXPECT_EQ(sc, StatusCode::OK);
  EXPECT_EQ(host.layerName, "L");
  EXPECT_EQ(host.layerType, "Relu");
  EXPECT_EQ(host.inputList, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(host.outputList, std::vector<std::string>{"L"});
  EXPECT_TRUE(host.isUnsupported);
  EXPECT_EQ(host.srcShape, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(host.dataformats, std::vector<std::string>{"NCHW"});
  // A host layer is bound to no bundle, whatever its descriptor says.
  EXPECT_EQ(host.bundleIndex, -1);
  EXPECT_EQ(host.dtype, kestrel::kF32);
  EXPECT_EQ(host.score_thres, -99999.0);
  // lowest() is the most negative finite float, whereas min() would be the smallest positive
  // normal one. Together with max() it gives a default range that leaves finite values unclipped.
  EXPECT_EQ(host.clip_min_value, std::numeric_limits<float>::lowest());
  EXPECT_EQ(host.clip_max_value, std::numeric_limits<float>::max());
  EXPECT_FALSE(host.constant.defined());

  EXPECT_EQ(build(with(hostLayer("Relu"), {{"dataformats", {"NHWC", "NCHW"}}}), sc).dataformats,
            (std::vector<std::string>{"NHWC", "NCHW"}));

  const OpDesc npu = build(npuLayer("DeepLearning"), sc, 5);
  EXPECT_EQ(sc, StatusCode::OK);
  EXPECT_FALSE(npu.isUnsupported);
  // The same default of 5 that the host layer ignored is used for an NPU layer.
  EXPECT_EQ(npu.bundleIndex, 5);
  EXPECT_TRUE(npu.srcShape.empty());
  EXPECT_TRUE(npu.dataformats.empty());
  EXPECT_EQ(npu.removeActList, std::vector<std::string>{"act0"});
  // The descriptor's own index 2 takes precedence over the default 5.
  EXPECT_EQ(build(with(npuLayer("DeepLearning"), {{"bundleIndex", 2}}), sc, 5).bundleIndex, 2);
  // Covers all builds so far, and so has to stand before the layer without a removeActList, which
  // logs a warning.
  EXPECT_TRUE(log.records().empty());

  // Without a removeActList: a warning, and the layer is accepted.
  json noList = npuLayer("DeepLearning");
  noList.erase("removeActList");
  EXPECT_TRUE(build(noList, sc).removeActList.empty());
  EXPECT_EQ(sc, StatusCode::OK);
  EXPECT_EQ(log.messages(warn), std::vector<std::string>{"No removeActList on \"N\""});
  // Counts errors only, because the log now holds the expected warning and is no longer empty.
  EXPECT_EQ(log.count(err), 0u);

  // A reshape without a new shape of its own keeps the source shape.
  EXPECT_EQ(build(with(hostLayer("Reshape"), {{"allowzero", false}, {"newShape", nullptr}}), sc).newShape,
            (std::vector<int64_t>{1, 2, 3, 4}));
  // Leaving the key out must act like the null above; a real `newShape` replaces the source shape,
  // as the Reshape row of the table shows.
  EXPECT_EQ(build(with(hostLayer("Reshape"), {{"allowzero", false}}), sc).newShape,
            (std::vector<int64_t>{1, 2, 3, 4}));
}

// Descriptors come from files: whatever they lack or hold of the wrong kind
// refuses the layer with a status and a message, never an exception.
TEST(OpDescCommonKeys, BrokenDescriptors) {
  struct Case {
    json descriptor;
    std::string message;
  };
  // Works on its own copy, so it can be applied directly to a freshly built descriptor inside the
  // table.
  const auto without = [](json descriptor, const char* key) {
    descriptor.erase(key);
    return descriptor;
  };
  // What follows this prefix depends on how far reading got: until a valid `layerName` has been
  // read, the message speaks of "a layer descriptor", afterwards of the layer by name. List
  // elements are counted from 0.
  const std::string broken = "Broken model description metadata: ";
  // Each row holds one defect. The numeric rows lie just outside or well beyond their field:
  // 4294967296 is 2^32 and would wrap to 0, a plausible bundle index; 2147483648 is one above the
  // largest 32-bit integer; -1e39 exceeds the float range of about 3.4e38; and 1e19 exceeds the
  // 64-bit maximum of about 9.2e18. The booleans show that 64-bit integers and double fields do
  // not accept them, although 32-bit fields do.
  const Case cases[] = {
      {json::array({1, 2}), broken + "a layer descriptor is not a map"},
      {nullptr, broken + "a layer descriptor is not a map"},
      {without(hostLayer("Relu"), "layerName"), broken + "\"layerName\" of a layer descriptor is missing"},
      {with(hostLayer("Relu"), {{"layerName", 7}}), broken + "\"layerName\" of a layer descriptor is not a string"},
      {without(hostLayer("Relu"), "layerType"), broken + "\"layerType\" of layer L is missing"},
      {without(hostLayer("Relu"), "inputList"), broken + "\"inputList\" of layer L is missing"},
      {with(hostLayer("Relu"), {{"inputList", {"a", 1}}}),
       broken + "element 1 of \"inputList\" of layer L is not a string"},
      {with(hostLayer("Relu"), {{"outputList", "L"}}), broken + "\"outputList\" of layer L is not an array"},
      {without(hostLayer("Relu"), "isUnsupported"), broken + "\"isUnsupported\" of layer L is missing"},
      {with(hostLayer("Relu"), {{"isUnsupported", 1}}), broken + "\"isUnsupported\" of layer L is not a boolean"},
      {without(hostLayer("Relu"), "srcShape"), broken + "\"srcShape\" of layer L is missing"},
      {with(hostLayer("Relu"), {{"srcShape", {1, true}}}),
       broken + "element 1 of \"srcShape\" of layer L is not a 64-bit integer"},
      {with(hostLayer("Relu"), {{"dataformats", "NCHW"}}), broken + "\"dataformats\" of layer L is not an array"},
      {with(hostLayer("Relu"), {{"removeActList", json::object()}}),
       broken + "\"removeActList\" of layer L is not an array"},
      {with(npuLayer("Relu"), {{"bundleIndex", "0"}}), broken + "\"bundleIndex\" of layer N is not a 32-bit integer"},
      {with(npuLayer("Relu"), {{"bundleIndex", 4294967296}}),
       broken + "\"bundleIndex\" of layer N is not a 32-bit integer"},
      // Numbers that do not fit their field are refused, not wrapped.
      {with(hostLayer("Softmax"), {{"axis", 2147483648.0}}), broken + "\"axis\" of layer L is not a 32-bit integer"},
      {with(hostLayer("Softmax"), {{"axis", std::nan("")}}), broken + "\"axis\" of layer L is not a 32-bit integer"},
      {with(hostLayer("Clip"), {{"clip_min_value", -1e39}, {"clip_max_value", 1}}),
       broken + "\"clip_min_value\" of layer L is not a 32-bit float"},
      {with(hostLayer("Transpose"), {{"perm", {0, 1e19}}}),
       broken + "element 1 of \"perm\" of layer L is not a 64-bit integer"},
      {with(hostLayer("Transpose"), {{"perm", {false}}}),
       broken + "element 0 of \"perm\" of layer L is not a 64-bit integer"},
      {with(hostLayer("NMS"), {{"max_output", 1}, {"iou_thres", true}, {"score_thres", 0}, {"is_center", true}}),
       broken + "\"iou_thres\" of layer L is not a number"},
      {with(hostLayer("AddingConstant"), {{"constant", {1, "2"}}}),
       broken + "element 1 of \"constant\" of layer L is not a number"},
      {with(hostLayer("AddingConstant"), {{"constant", {1}}, {"constant_shape", 1}}),
       broken + "\"constant_shape\" of layer L is not an array"},
  };
  for (const Case& c : cases) {
    zktest::LogCapture log;
    StatusCode sc = StatusCode::OK;
    build(c.descriptor, sc);
    EXPECT_EQ(sc, StatusCode::Model_BrokenKPX) << c.message;
    EXPECT_EQ(log.messages(err), std::vector<std::string>{c.message});
  }
}

// What the document's numbers become in fields of each kind.
TEST(OpDescCommonKeys, NumberConversions) {
  StatusCode sc = StatusCode::InternalError;
  // Floating values truncate toward zero; 32-bit fields take booleans.
  EXPECT_EQ(build(with(hostLayer("Softmax"), {{"axis", -1.9}}), sc).axis, -1);
  EXPECT_EQ(build(with(hostLayer("Softmax"), {{"axis", true}}), sc).axis, 1);
  // The lower limit itself still fits. On the other side 2147483648 is already too large, which
  // BrokenDescriptors checks.
  EXPECT_EQ(build(with(hostLayer("Softmax"), {{"axis", -2147483648}}), sc).axis, INT32_MIN);
  // List elements convert by the same rules as single values: false becomes 0, 2.7 is cut to 2 and
  // -3 stays.
  EXPECT_EQ(build(with(hostLayer("Squeeze"), {{"axes", {false, 2.7, -3}}}), sc).axes,
            (std::vector<int32_t>{0, 2, -3}));
  // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold. Reading it by
  // way of a double would give 9007199254740992, so integers must be taken directly; 1.5 is still
  // cut to 1.
  EXPECT_EQ(build(with(hostLayer("Tile"), {{"repeats", {9007199254740993, 1.5}}}), sc).repeats,
            (std::vector<int64_t>{9007199254740993, 1}));
  // A float field takes a boolean, unlike the double field `iou_thres`, which refuses true.
  EXPECT_EQ(build(with(hostLayer("ConstantOfShape"), {{"value", false}}), sc).value, 0.0f);
  EXPECT_EQ(build(with(hostLayer("ConstantOfShape"), {{"value", 3}}), sc).value, 3.0f);
  EXPECT_EQ(sc, StatusCode::OK);
}

// A constant whose values do not fit its shape is not a broken descriptor: the error is logged,
// the constant stays undefined and the layer is still accepted.
TEST(OpDescConstants, ShapesAndFlags) {
  struct Case {
    json attributes;
    std::vector<int64_t> shape;  // empty: no constant
    std::vector<float> values;
    bool reshapeError;
  };
  // Without a shape, {2.5} becomes one-dimensional with shape {1}. In {-1, 1} the -1 is worked out
  // from the four values, 4 / 1 = 4, giving {4, 1}. The last row has three values for 2 * 2 = 4
  // places, which cannot be reshaped.
  const Case cases[] = {
      {json::object(), {}, {}, false},
      {{{"constant", json::array()}}, {}, {}, false},
      {{{"constant", {2.5}}}, {1}, {2.5f}, false},
      {{{"constant", {1, 2, 3, 4}}, {"constant_shape", {2, 2}}}, {2, 2}, {1, 2, 3, 4}, false},
      {{{"constant", {1, 2, 3, 4}}, {"constant_shape", {-1, 1}}}, {4, 1}, {1, 2, 3, 4}, false},
      // A shape without dimensions holds one element.
      {{{"constant", {6}}, {"constant_shape", json::array()}}, {}, {6}, false},
      // The shape alone is not read.
      {{{"constant_shape", "not read"}}, {}, {}, false},
      {{{"constant", {1, 2, 3}}, {"constant_shape", {2, 2}}}, {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes.dump());
    zktest::LogCapture log;
    StatusCode sc = StatusCode::InternalError;
    const OpDesc op = build(with(hostLayer("AddingConstant"), c.attributes), sc);
    EXPECT_EQ(sc, StatusCode::OK);
    EXPECT_EQ(log.count(err), c.reshapeError ? 1u : 0u);
    // The values decide, not the shape: the row with {6} has an empty shape too, yet its constant
    // exists and holds one element.
    if (c.values.empty()) {
      EXPECT_FALSE(op.constant.defined());
    } else {
      EXPECT_EQ(op.constant.dtype(), kestrel::kF32);
      EXPECT_EQ(shapeOf(op.constant), c.shape);
      EXPECT_EQ(valuesOf(op.constant), c.values);
    }
  }

  StatusCode sc = StatusCode::InternalError;
  // Sets one flag without giving any constant: the flags are read independently of the tensors,
  // and those not mentioned stay false.
  const OpDesc second = build(with(hostLayer("SubConstant"), {{"is_const_second", true}}), sc);
  EXPECT_FALSE(second.is_const_first);
  EXPECT_TRUE(second.is_const_second);
  EXPECT_FALSE(second.is_const_third);

  // A scale whose shape does not fit its values holds no elements; the layer
  // is still accepted.
  zktest::LogCapture log;
  // The inner `with` replaces the scale by three values for a shape of two and keeps the other
  // normalization keys, so the mismatch is the one defect.
  const OpDesc norm = build(
      with(hostLayer("InstanceNormalization"), with(kNormalization, {{"scale", {1, 2, 3}}, {"scale_shape", {2}}})), sc);
  EXPECT_EQ(sc, StatusCode::OK);
  // Differs from `constant`, which stays undefined after a failed reshape: the scale can still be
  // asked for its element count.
  EXPECT_EQ(norm.scale.numel(), 0);
  // Reading goes on after the failed scale, so the bias is complete.
  EXPECT_EQ(valuesOf(norm.bias), (std::vector<float>{3, 4}));
  EXPECT_EQ(log.count(err), 1u);
}

// The views describe the lists of the object they are taken from, also
// after it is copied or moved.
TEST(OpDescCopies, ViewsFollowTheirObject) {
  StatusCode sc = StatusCode::InternalError;
  std::vector<OpDesc> layers;
  layers.push_back(build(with(hostLayer("Transpose"), {{"perm", {2, 0, 1}}}), sc));
  // Passing a reference to the vector's own first element is allowed even when push_back
  // reallocates, because the standard requires the new element to be made correctly in that case.
  for (int i = 0; i < 8; ++i) layers.push_back(layers.front());  // the list grows and moves its elements
  const OpDesc copy = layers.back();
  // Takes an element that has been through the reallocations, one copied from it, and a copy
  // outside the vector. Pointers are listed so that the loop looks at these very objects; a list
  // of OpDesc values would copy them again.
  for (const OpDesc* op : std::initializer_list<const OpDesc*>{&layers.front(), &layers.back(), &copy}) {
    // A view kept as a member and copied along with the object would still point at the source's
    // list. Equal addresses show that the view belongs to the object it was asked from.
    EXPECT_EQ(op->permView().data(), op->perm.data());
    EXPECT_EQ(op->permView().size(), 3);
    EXPECT_EQ(op->permView()[0], 2);
  }
}

}  // namespace
