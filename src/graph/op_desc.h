#pragma once

// One layer of a model description: its name, type and tensors, whether the
// NPU runs it (then it names a bundle) or the host, and the attributes the
// host operator of its type needs.

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kestrel/int_array_view.h"
#include "kestrel/scalar_type.h"
#include "kestrel/tensor.h"
#include "quenlark/status_code.h"

namespace quenlark {

class OpDesc {
 public:
  // Reads the layer's descriptor object. On return sc is OK, NotImplemented
  // for a layer type the host cannot run (an unknown type, a cast to a type
  // without a name, an unknown resize mode), or Model_BrokenKPX for a
  // descriptor that lacks a key its type needs or holds a value of the wrong
  // kind; the caller discards the object unless sc is OK. NPU layers without
  // a "bundleIndex" take defaultBundleIndex.
  OpDesc(const nlohmann::json& descriptor, int32_t defaultBundleIndex, StatusCode& sc);

  // Runs the layer on the host (isUnsupported set) over its inputs, in the
  // order of inputList; defined beside the host operators.
  kestrel::Tensor runCPU(const std::vector<kestrel::Tensor>& inputs, StatusCode& sc) const;

  // The host operators' operands: the inputs, with constant operands in the
  // positions the is_const_* flags name. A count that does not fit is logged
  // and leaves the positions without a source undefined.
  std::pair<kestrel::Tensor, kestrel::Tensor> prepareInputs2(const std::vector<kestrel::Tensor>& inputs) const;
  std::array<kestrel::Tensor, 3> prepareInputs3(const std::vector<kestrel::Tensor>& inputs) const;

  // Host operators with a status of their own; each writes its result into
  // output.
  StatusCode predictReshape(const std::vector<kestrel::Tensor>& inputs, kestrel::Tensor& output) const;
  StatusCode predictGatherND(const kestrel::Tensor& data, const kestrel::Tensor& indices, int32_t batchDims,
                             kestrel::Tensor& output) const;
  StatusCode predictBridge(const std::vector<kestrel::Tensor>& inputs, kestrel::Tensor& output) const;
  StatusCode updateScatterNDtensor(kestrel::Tensor& data, const kestrel::Tensor& updates,
                                   const kestrel::Tensor& indices, const std::vector<int64_t>& gridShape) const;
  StatusCode predictReduce(const std::vector<kestrel::Tensor>& inputs, kestrel::Tensor& output) const;
  StatusCode predictResize(const std::vector<kestrel::Tensor>& inputs, kestrel::Tensor& output) const;

  // The lists as the tensor library takes them; always over this object's
  // own lists, copies and moves included.
  kestrel::IntArrayView permView() const { return perm; }
  kestrel::IntArrayView splitView() const { return split; }
  kestrel::IntArrayView repeatsView() const { return repeats; }

  std::string layerName;
  std::string layerType;
  std::vector<std::string> inputList;
  std::vector<std::string> outputList;
  std::vector<int64_t> srcShape;  // host layers
  std::vector<std::string> removeActList;
  bool isUnsupported = false;  // runs on the host
  int32_t bundleIndex = -1;    // NPU layers: the bundle that runs the layer
  kestrel::ScalarType dtype = kestrel::kF32;  // of every tensor below
  std::vector<int64_t> perm;
  std::vector<int64_t> split;
  std::vector<int64_t> repeats;
  bool allowzero = false;
  int32_t axis = 0;
  int32_t batch_dims = 0;
  bool keepdims = false;
  std::vector<int32_t> axes;
  std::vector<int32_t> unsqueeze_axes;
  std::vector<int32_t> starts;
  std::vector<int32_t> ends;
  std::vector<int32_t> steps;
  std::vector<int64_t> reverse_axes;
  bool noop_with_empty_axes = false;
  int32_t split_index = 0;
  kestrel::Tensor pow;
  kestrel::Tensor constant;
  kestrel::Tensor constant2;
  kestrel::Tensor scale;
  kestrel::Tensor bias;
  bool is_const_first = false;
  bool is_const_second = false;
  bool is_const_third = false;
  int32_t max_output = 0;
  double iou_thres = 0;
  double score_thres = -99999.0;
  bool is_center = false;
  double epsilon = 0;
  int32_t num_group = 0;
  std::vector<int64_t> normalized_shape;
  bool largest = false;
  bool sorted = false;
  std::string reduction;
  int32_t fmod = 0;
  int32_t start = 0;
  int32_t end = 0;
  float value = 0;
  kestrel::ScalarType data_type = kestrel::kUndefined;
  std::string resize_mode;
  std::vector<std::string> dataformats;  // host layers; ["NCHW"] unless given
  float clip_min_value = std::numeric_limits<float>::lowest();
  float clip_max_value = std::numeric_limits<float>::max();
  int32_t align_corner = 0;
  std::string grid_mode;
  std::string grid_padding_mode;
  std::string pool_mode;
  int32_t kernel_width = 0;
  int32_t kernel_height = 0;
  int32_t stride_width = 0;
  int32_t stride_height = 0;
  std::string pad_mode;
  int32_t pad_west = 0;
  int32_t pad_east = 0;
  int32_t pad_north = 0;
  int32_t pad_south = 0;
  bool is_include_pad = false;
  std::vector<int64_t> newShape;
  int32_t filter_channels = 0;
  int32_t num_bins = 0;
  float tail_bound = 0;
};

}  // namespace quenlark
