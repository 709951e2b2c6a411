#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quenlark/export.h"

namespace quenlark {

// Cluster values fill the upper half of a 32-bit word and core values the
// lower half, so a core id packs into one word by OR and splits by masking
// with 0x7fff0000 and 0xffff (the model file stores core ids that way).
enum class Cluster : uint32_t {
  Cluster0 = 0x10000,
  Cluster1 = 0x20000,
  Error = 0x7fff0000,
};

enum class Core : uint32_t {
  Core0 = 1,
  Core1 = 2,
  Core2 = 3,
  Core3 = 4,
  All = 0xfffc,         // every core of a cluster; not an ordinary core
  GlobalCore = 0xfffe,  // the cluster's global core; not an ordinary core
  Error = 0xffff,
};

enum class CoreMode : uint8_t {
  Single = 0,
  Multi = 1,
  Global = 2,
  Global4 = 3,
  Global8 = 4,
  Auto = 14,
  Error = 15,
};

enum class CoreAllocationPolicy : uint32_t {
  Auto = 0,
  Manual = 1,
};

enum class DataType : uint8_t {
  Float32 = 0,
  Float16 = 1,
  Int8 = 2,
  Uint8 = 3,
  BInt16 = 4,
  Error = 15,
};

enum class CacheType : uint8_t {
  Default = 0,
  Batch = 1,
  FixedTailCache = 2,
  Error = 15,
};

struct CoreId {
  Cluster cluster;
  Core core;

  friend bool operator==(const CoreId& a, const CoreId& b) {
    return a.cluster == b.cluster && a.core == b.core;
  }
  // Cluster first, then core, both as signed 32-bit numbers: the order in
  // which ModelConfig keeps its core ids.
  friend bool operator<(const CoreId& a, const CoreId& b) {
    const auto ac = static_cast<int32_t>(a.cluster), bc = static_cast<int32_t>(b.cluster);
    if (ac != bc) return ac < bc;
    return static_cast<int32_t>(a.core) < static_cast<int32_t>(b.core);
  }
};

// Quantisation parameters of one input or output.
struct Scale {
  std::vector<float> scale_list;  // one per channel
  float scale = 0.0f;
  bool is_uniform = false;  // `scale` applies to every channel
  std::vector<int8_t> zero_points;
  int8_t zero_point = 0;
  bool is_asymmetric = false;

  // Not bounds-checked: the caller keeps `channel` below scale_list's size
  // unless the scale is uniform.
  float operator[](int32_t channel) const { return is_uniform ? scale : scale_list[channel]; }
};

// Geometry of one NPU buffer. The size products are 32-bit on purpose: they
// wrap exactly as the model compiler's do.
struct BufferInfo {
  uint32_t original_height = 0;
  uint32_t original_width = 0;
  uint32_t original_channel = 0;
  uint32_t reshaped_height = 0;
  uint32_t reshaped_width = 0;
  uint32_t reshaped_channel = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  uint32_t channel = 0;
  uint32_t max_height = 0;
  uint32_t max_width = 0;
  uint32_t max_channel = 0;
  uint32_t max_cache_size = 0;

  uint32_t original_size() const { return original_height * original_width * original_channel; }
  uint32_t reshaped_size() const { return reshaped_height * reshaped_width * reshaped_channel; }
  uint32_t size() const { return height * width * channel; }
};

// One host buffer in the NPU's layout. The record owns nothing: buffers handed
// out by a model go back through the model's release operations.
struct Buffer {
  int8_t* data = nullptr;
  uint64_t size = 0;
};

struct BatchParam {
  int32_t sequence_length = 0;
  int32_t cache_size = 0;
  int32_t cache_id = 0;
};

struct CacheInfo {
  CacheType cache_type = CacheType::Default;
  std::string name;
  std::string layer_hash;
  uint64_t size = 0;
  uint64_t num_batches = 0;
};

}  // namespace quenlark
