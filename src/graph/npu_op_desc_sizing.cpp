// Request sizing: from the user's input shapes (and a cache size, or one
// BatchParam per item) to the request's counts and RMEM values.

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <spdlog/spdlog.h>

#include "graph/npu_op_desc.h"
#include "graph/npu_op_desc_bounds.h"
#include "graph/request_parts.h"
#include "reposition/npu_buffer_size.h"
#include "reposition/reposition.h"

namespace quenlark {

namespace {

constexpr int64_t kCountMin = std::numeric_limits<int32_t>::min();
constexpr int64_t kCountMax = std::numeric_limits<int32_t>::max();
// v rounded half away from zero; false when v is not finite or its integer
// lies outside int64_t.
bool roundToInteger(float v, int64_t& out) {
  if (!std::isfinite(v)) return false;
  const float r = std::round(v);
  if (r < -0x1p63f || r >= 0x1p63f) return false;
  out = static_cast<int64_t>(r);
  return true;
}

// A comparison of the unsigned 32-bit kind: a negative value, or one beyond
// 32 bits, is above every maximum.
bool aboveUnsigned(int64_t v, uint64_t max) { return v < 0 || static_cast<uint64_t>(v) > max; }

bool isCache(kpx::SequenceLengthAxisType type) { return type == kpx::SequenceLengthAxisType::Cache; }

// Every input and output the request moves fits what the card holds for
// it (Model_ShapeMismatched, logged, otherwise): checked before any buffer
// is taken, so that a request the model's memory cannot take leaves the
// model as it was. A recurrent request moves the buffers it splits by part
// one slice a part.
StatusCode fitsTheCard(const NPUOpDesc& desc, const InferInfo& info) {
  const kpx::Bundle& bundle = desc.getBundle();
  const int32_t parts = requestParts(bundle.getInferenceScenario(), info.inputSeqlensHwc);
  // A buffer the descriptor holds no room or counts for has none.
  const auto fits = [parts](const auto& list, const std::vector<BufferDescriptor>& descs,
                            const std::vector<uint64_t>& rooms, const std::vector<std::vector<int32_t>>& counts,
                            bool input, const char* name) {
    static const std::vector<int32_t> kNoCounts;
    for (size_t i = 0; i < descs.size() && i < list.size(); ++i) {
      if (list[i].ioType == kpx::IOType::InNPU) continue;
      const StatusCode status =
          checkRequestBytes(descs[i], i < counts.size() ? counts[i] : kNoCounts,
                            movesBySlice(list[i].ioType, input) ? parts : 1, i < rooms.size() ? rooms[i] : 0, name, i);
      if (status != StatusCode::OK) return status;
    }
    return StatusCode::OK;
  };
  StatusCode status = fits(bundle.getInputs(), desc.inputs, desc.inputRooms, info.inputSeqlensHwc, true, "Inputs");
  if (status == StatusCode::OK)
    status = fits(bundle.getOutputs(), desc.outputs, desc.outputRooms, info.outputSeqlensHwc, false, "Outputs");
  return status;
}

InferInfo freshInferInfo(const kpx::Bundle& bundle, MemoryFormat format, size_t valueSets) {
  InferInfo info;
  info.format = format;
  info.outputSeqlensHwc.assign(bundle.getOutputs().size(), {1, 1, 1});
  info.rmemValues.assign(valueSets, std::vector<uint32_t>(bundle.getRmemIds().size(), 0));
  return info;
}

std::vector<std::vector<int64_t>> shapesOf(const std::vector<kestrel::Tensor>& tensors) {
  std::vector<std::vector<int64_t>> shapes;
  shapes.reserve(tensors.size());
  for (const kestrel::Tensor& t : tensors) shapes.push_back(t.sizes().vec());
  return shapes;
}

// The steps shared by both sizing forms, on one request's InferInfo.
class Sizer {
 public:
  Sizer(const NPUOpDesc& desc, InferInfo& info) : desc_(desc), bundle_(desc.getBundle()), info_(info) {}

  // Per input the counts of its original dimensions in the user's shape.
  StatusCode inputCounts(const std::vector<std::vector<int64_t>>& shapes, MemoryFormat format) {
    const auto& inputs = bundle_.getInputs();
    if (shapes.size() != inputs.size()) {
      SPDLOG_ERROR("The request gives {} input shapes for {} inputs.", shapes.size(), inputs.size());
      return StatusCode::Model_ShapeMismatched;
    }
    for (size_t k = 0; k < inputs.size(); ++k) {
      const std::vector<int64_t>& shape = shapes[k];
      if (shape.size() != 3 && shape.size() != 4) {
        SPDLOG_ERROR("The shape of inputs[{}] has {} dimensions instead of 3 or 4.", k, shape.size());
        return StatusCode::Model_ShapeMismatched;
      }
      const auto& original = inputs[k].originalShape;
      if (original[0] == 0 || original[1] == 0 || original[2] == 0) {
        SPDLOG_ERROR("inputs[{}] has an original shape ({}, {}, {}) with a dimension of 0.", k, original[0],
                     original[1], original[2]);
        return StatusCode::Model_BrokenKPX;
      }
      const size_t first = shape.size() == 3 ? 0 : 1;
      const int64_t d0 = shape[first], d1 = shape[first + 1], d2 = shape[first + 2];
      const int64_t counts[3] = {format == MemoryFormat::HWC ? d0 : d1, format == MemoryFormat::HWC ? d1 : d2,
                                 format == MemoryFormat::HWC ? d2 : d0};
      std::vector<int32_t>& entry = info_.inputSeqlensHwc.emplace_back(3);
      for (size_t a = 0; a < 3; ++a) {
        const int64_t count = counts[a] / int64_t{original[a]};
        if (count < kCountMin || count > kCountMax) {
          SPDLOG_ERROR("Sequence length of inputs[{}] is out of range ({}).", k, count);
          return StatusCode::Model_ShapeMismatched;
        }
        entry[a] = static_cast<int32_t>(count);
      }
    }
    return StatusCode::OK;
  }

  static StatusCode hasInputAxes(size_t i, const kpx::SequenceLength& s) {
    if (!s.inputAxes.empty()) return StatusCode::OK;
    SPDLOG_ERROR("SequenceLength[{}] has no input axes.", i);
    return StatusCode::Model_BrokenKPX;
  }

  // The first axis entry of the sequence length, which names the input that
  // sets its length.
  static StatusCode firstAxis(size_t i, const kpx::SequenceLength& s, uint32_t& key,
                              const kpx::SequenceLengthAxis*& axis) {
    if (s.inputAxes.empty() || s.inputAxes.begin()->second.empty()) {
      SPDLOG_ERROR("SequenceLength[{}] has no input axis entry.", i);
      return StatusCode::Model_BrokenKPX;
    }
    key = s.inputAxes.begin()->first;
    axis = &s.inputAxes.begin()->second.front();
    return StatusCode::OK;
  }

  // round((count - bias) / multiplier) for the input's count along the axis.
  StatusCode length(uint32_t input, const kpx::SequenceLengthAxis& axis, int64_t& out) const {
    const int32_t count = countOf(input, axis);
    if (roundToInteger((static_cast<float>(count) - axis.bias) / axis.multiplier, out)) return StatusCode::OK;
    SPDLOG_ERROR("Sequence length of inputs[{}] cannot be derived from {} with multiplier {} and bias {}.", input,
                 count, axis.multiplier, axis.bias);
    return StatusCode::Model_ShapeMismatched;
  }

  int32_t countOf(uint32_t input, const kpx::SequenceLengthAxis& axis) const {
    return info_.inputSeqlensHwc[input][static_cast<size_t>(axis.axis)];
  }

  // The positions the request's input holds for the items of a batch, at
  // least 1: the length each sequence length that reads the input derives
  // from its first axis entry, the longest; where none does, the longest
  // count of any input along any axis. Every item that brings positions
  // takes one of the input.
  int64_t batchPositions() const {
    int64_t positions = 0;
    bool derived = false;
    for (const kpx::SequenceLength& s : bundle_.getSequenceLengths()) {
      if (s.type != kpx::SequenceLengthType::Default && s.type != kpx::SequenceLengthType::Batch) continue;
      if (s.inputAxes.empty() || s.inputAxes.begin()->second.empty()) continue;
      const kpx::SequenceLengthAxis& axis = s.inputAxes.begin()->second.front();
      const int32_t count = countOf(s.inputAxes.begin()->first, axis);
      int64_t length = 0;
      // A length that cannot be derived is refused with its reason later.
      if (!roundToInteger((static_cast<float>(count) - axis.bias) / axis.multiplier, length)) continue;
      positions = std::max(positions, length);
      derived = true;
    }
    if (!derived)
      for (const std::vector<int32_t>& counts : info_.inputSeqlensHwc)
        for (const int32_t count : counts) positions = std::max<int64_t>(positions, count);
    return std::max<int64_t>(positions, 1);
  }

  // The product of a patch-size sequence length: per axis entry of its first
  // input the count along that axis, or the maximum of the constant sequence
  // length that governs that axis.
  StatusCode patchSize(const kpx::SequenceLength& s, int64_t& x) const {
    x = 1;
    const uint32_t key = s.inputAxes.begin()->first;
    const auto& seqLens = bundle_.getSequenceLengths();
    for (const kpx::SequenceLengthAxis& axis : s.inputAxes.begin()->second) {
      const int32_t g = bundle_.getInputs()[key].seqLenIndex[static_cast<size_t>(axis.axis)];
      const bool constant = g >= 0 && static_cast<size_t>(g) < seqLens.size() &&
                            seqLens[static_cast<size_t>(g)].type == kpx::SequenceLengthType::Constant;
      const int64_t factor = constant ? int64_t{seqLens[static_cast<size_t>(g)].maxSeqLen} : countOf(key, axis);
      if (__builtin_mul_overflow(x, factor, &x)) {
        SPDLOG_ERROR("The patch size of inputs[{}] exceeds 63 bits.", key);
        return StatusCode::Model_ShapeMismatched;
      }
    }
    return StatusCode::OK;
  }

  // The counts of the outputs the sequence length governs: round(fma(base;
  // multiplier; bias)), base being x, plus cacheSize for cache entries.
  StatusCode outputCounts(size_t i, const kpx::SequenceLength& s, int64_t x, int64_t cacheSize) {
    for (const auto& [output, axes] : s.outputAxes) {
      for (const kpx::SequenceLengthAxis& axis : axes) {
        const int64_t base = isCache(axis.type) ? x + cacheSize : x;
        int64_t count = 0;
        if (output >= info_.outputSeqlensHwc.size() || static_cast<size_t>(axis.axis) > 2) {
          SPDLOG_ERROR("SequenceLength[{}] names output {}, axis {}, which the bundle does not have.", i, output,
                       static_cast<int>(axis.axis));
          return StatusCode::Model_BrokenKPX;
        }
        if (!roundToInteger(std::fmaf(static_cast<float>(base), axis.multiplier, axis.bias), count) ||
            count < kCountMin || count > kCountMax) {
          SPDLOG_ERROR("Sequence length of outputs[{}] is out of range ({} x {} + {}).", output, base,
                       axis.multiplier, axis.bias);
          return StatusCode::Model_ShapeMismatched;
        }
        info_.outputSeqlensHwc[output][static_cast<size_t>(axis.axis)] = static_cast<int32_t>(count);
      }
    }
    return StatusCode::OK;
  }

  // The RMEM words of the sequence length for a length x and cacheSize
  // cached positions, into one value set.
  StatusCode rmemWords(const kpx::SequenceLength& s, int64_t x, int64_t cacheSize, std::vector<uint32_t>& values) {
    const auto& ids = bundle_.getRmemIds();
    for (uint32_t r : s.rmemsSeqLen) {
      if (r >= ids.size() || ids[r].type != kpx::RmemType::SequenceLength) {
        SPDLOG_ERROR("RmemId[{}] is not a SequenceLength", r);
        return StatusCode::Model_BrokenKPX;
      }
      int64_t v = 0;
      if (!roundToInteger(std::fmaf(static_cast<float>(x), ids[r].multiplier, ids[r].bias), v))
        return badRmemValue(r, x, ids[r]);
      values[r] = static_cast<uint32_t>(v);
    }
    for (uint32_t r : s.rmemsCache) {
      if (r >= ids.size()) {
        SPDLOG_ERROR("RmemId[{}] is not related to cache", r);
        return StatusCode::Model_BrokenKPX;
      }
      const kpx::RmemId& id = ids[r];
      const float sum = std::fmaf(static_cast<float>(x), id.multiplier, id.bias) + static_cast<float>(cacheSize);
      if (!std::isfinite(sum) || std::trunc(sum) < -0x1p63f || std::trunc(sum) >= 0x1p63f)
        return badRmemValue(r, x, id);
      int64_t v = static_cast<int64_t>(std::trunc(sum));
      if (id.type == kpx::RmemType::CacheSize) {
        if (s.cache && aboveUnsigned(v, s.maxCache)) {
          SPDLOG_ERROR("Sum of sequence length and cache size exceeds max cache size ({} > {})", v, s.maxCache);
          return StatusCode::Model_CacheOverflow;
        }
      } else if (id.type == kpx::RmemType::CacheWindowSize) {
        // Past the window the cache slides by whole PE blocks.
        const int64_t excess = cacheSize + 1 - int64_t{s.maxCacheWindow};
        const int64_t block = desc_.inputs.empty() ? 0 : desc_.inputs.front().sizePE;
        if (excess > 0 && block > 0) v -= block * (excess / block);
      } else if (id.type < kpx::RmemType::CacheTailStart || id.type > kpx::RmemType::CacheClearSize) {
        SPDLOG_ERROR("RmemId[{}] is not related to cache", r);
        return StatusCode::Model_BrokenKPX;
      }
      values[r] = static_cast<uint32_t>(v);
    }
    return StatusCode::OK;
  }

 private:
  static StatusCode badRmemValue(uint32_t r, int64_t x, const kpx::RmemId& id) {
    SPDLOG_ERROR("RmemId[{}] has no value for sequence length {} (multiplier {}, bias {}).", r, x, id.multiplier,
                 id.bias);
    return StatusCode::Model_ShapeMismatched;
  }

  const NPUOpDesc& desc_;
  const kpx::Bundle& bundle_;
  InferInfo& info_;
};

// The steps of sizing a request of BatchParams, one per item, in order.
class BatchSizer {
 public:
  BatchSizer(const NPUOpDesc& desc, InferInfo& info, const std::vector<BatchParam>& params)
      : sizer_(desc, info),
        bundle_(desc.getBundle()),
        info_(info),
        params_(params),
        n_(static_cast<int64_t>(params.size())),
        collective_(bundle_.getInferenceScenario() == kpx::InferenceScenario::CollectiveNormal) {}

  // The input counts, and a list no longer than the model is sized for,
  // before anything is done per item: every item costs a value set here and
  // a Task or a program image later.
  StatusCode listBounded(const std::vector<std::vector<int64_t>>& shapes, MemoryFormat format) {
    if (params_.empty()) {
      SPDLOG_ERROR("A batched request needs at least one BatchParam.");
      return StatusCode::Model_InvalidBatchParam;
    }
    const StatusCode status = sizer_.inputCounts(shapes, format);
    if (status != StatusCode::OK) return status;
    // Items that bring positions and items of none (which read what is
    // held, a cache each where there is one) are counted apart, each
    // against what the model is sized for.
    const int64_t most = itemBound();
    const auto empty = static_cast<int64_t>(
        std::count_if(params_.begin(), params_.end(), [](const BatchParam& p) { return p.sequence_length == 0; }));
    const std::pair<int64_t, const char*> kinds[] = {{n_ - empty, "of new positions"}, {empty, "of no new positions"}};
    for (const auto& [items, kind] : kinds) {
      if (items <= most) continue;
      SPDLOG_ERROR("The request gives {} BatchParams {}, more than the {} the model is sized for.", items, kind, most);
      return StatusCode::Model_InvalidBatchParam;
    }
    return StatusCode::OK;
  }

  StatusCode cachesDistinct() const {
    std::set<int32_t> cacheIds;
    for (const BatchParam& p : params_) {
      if (!cacheIds.insert(p.cache_id).second) {
        SPDLOG_ERROR(
            "Duplicated `cache_id` is detected (`cache_id` = {}). Please ensure that no duplicate `cache_id` exist "
            "across batches.",
            p.cache_id);
        return StatusCode::Model_InvalidBatchParam;
      }
    }
    return StatusCode::OK;
  }

  // No negative field; the items' lengths add up to the request's.
  StatusCode fieldsValid() {
    for (size_t i = 0; i < params_.size(); ++i) {
      const BatchParam& p = params_[i];
      if (p.sequence_length < 0 || p.cache_size < 0 || p.cache_id < 0) {
        SPDLOG_ERROR("BatchParam[{}] has a negative field (sequence_length {}, cache_size {}, cache_id {}).", i,
                     p.sequence_length, p.cache_size, p.cache_id);
        return StatusCode::Model_InvalidBatchParam;
      }
      total_ += p.sequence_length;
    }
    return StatusCode::OK;
  }

  // One value set per item; a collective bundle runs the batch as one.
  void makeValueSets() {
    info_.rmemValues.assign(collective_ ? 1 : params_.size(),
                            std::vector<uint32_t>(bundle_.getRmemIds().size(), 0));
  }

  // Sequence length i: its length, the inputs it governs, the outputs it
  // sets and each item's words.
  StatusCode sequenceLength(size_t i, const kpx::SequenceLength& s) {
    int64_t x = 0;
    StatusCode status = StatusCode::OK;
    if (s.type == kpx::SequenceLengthType::Default) {
      status = defaultLength(i, s, x);
    } else if (s.type == kpx::SequenceLengthType::Batch) {
      hasBatch_ = true;
      x = n_;
    } else {
      SPDLOG_ERROR("SequenceLength[{}] of type {} cannot size a request with BatchParams.", i,
                   static_cast<int>(s.type));
      status = StatusCode::Model_BrokenKPX;
    }
    if (status == StatusCode::OK) status = governedInputsCarry(s, x);
    if (status == StatusCode::OK) status = sizer_.outputCounts(i, s, x, 0);
    if (status == StatusCode::OK) status = itemWords(s, x);
    return status;
  }

  // Where each item's data starts in the batched input and output, and the
  // batch's own words.
  void batchWords() {
    const auto& ids = bundle_.getRmemIds();
    uint32_t inputOffset = 0, outputOffset = 0;
    for (size_t item = 0; item < info_.rmemValues.size(); ++item) {
      const BatchParam& p = params_[item];
      std::vector<uint32_t>& values = info_.rmemValues[item];
      for (size_t r = 0; r < ids.size(); ++r) {
        switch (ids[r].type) {
          case kpx::RmemType::BatchId:
            values[r] = static_cast<uint32_t>(p.cache_id);
            break;
          case kpx::RmemType::BatchLen:
            values[r] = static_cast<uint32_t>(n_);
            break;
          case kpx::RmemType::BatchSeqLen:
            values[r] = static_cast<uint32_t>(hasBatch_ ? n_ : total_);
            break;
          case kpx::RmemType::BatchInputOffset:
            values[r] = inputOffset;
            inputOffset += static_cast<uint32_t>(p.sequence_length);
            break;
          case kpx::RmemType::BatchOutputOffset:
            values[r] = outputOffset;
            outputOffset += hasBatch_ ? 1u : static_cast<uint32_t>(p.sequence_length);
            break;
          default:
            break;
        }
      }
    }
  }

 private:
  // The most items of either kind the model is sized for: the positions
  // its input holds, or what a sequence length allows of items where it
  // counts them or holds a cache each.
  int64_t itemBound() const {
    int64_t most = sizer_.batchPositions();
    for (const kpx::SequenceLength& s : bundle_.getSequenceLengths())
      most = std::max(most, static_cast<int64_t>(batchItemLimit(s)));
    return most;
  }

  // A Default sequence length: the input's length is the items' sum, each
  // item within the maximum and, where it is cached, the batch within the
  // caches.
  StatusCode defaultLength(size_t i, const kpx::SequenceLength& s, int64_t& x) {
    uint32_t key = 0;
    const kpx::SequenceLengthAxis* first = nullptr;
    int64_t x0 = 0;
    StatusCode status = Sizer::firstAxis(i, s, key, first);
    if (status == StatusCode::OK) status = sizer_.length(key, *first, x0);
    if (status != StatusCode::OK) return status;
    if (x0 != total_) {
      SPDLOG_ERROR("Sequence Length is mismatched between input and `BatchParam` (expected: {}, actual: {})", x0,
                   total_);
      return StatusCode::Model_InvalidBatchParam;
    }
    for (const BatchParam& p : params_) {
      if (aboveUnsigned(p.sequence_length, s.maxSeqLen)) {
        SPDLOG_ERROR("Sequence length of exceeds maximum value ({} > {})", p.sequence_length, s.maxSeqLen);
        return StatusCode::Model_ShapeMismatched;
      }
    }
    if (s.cache) {
      if (aboveUnsigned(n_, s.maxCacheBatchSize)) {
        SPDLOG_ERROR("Batch size exceeds maximum value ({} > {})", n_, s.maxCacheBatchSize);
        return StatusCode::Model_InvalidBatchParam;
      }
      for (const BatchParam& p : params_) {
        if (static_cast<uint32_t>(p.cache_id) >= s.maxCacheBatchSize) {
          SPDLOG_ERROR("Cache Id exceeds maximum value ({} > {})", p.cache_id, int64_t{s.maxCacheBatchSize} - 1);
          return StatusCode::Model_InvalidBatchParam;
        }
      }
    }
    x = total_;
    return StatusCode::OK;
  }

  // Each governed input must carry the whole request, within its limit.
  StatusCode governedInputsCarry(const kpx::SequenceLength& s, int64_t x) const {
    for (const auto& [input, axes] : s.inputAxes) {
      for (const kpx::SequenceLengthAxis& axis : axes) {
        int64_t m = 0;
        const StatusCode status = sizer_.length(input, axis, m);
        if (status != StatusCode::OK) return status;
        const uint32_t max = bundle_.getInputs()[input].maxBatchDataSize;
        if (aboveUnsigned(m, max)) {
          SPDLOG_ERROR("Sequence length of inputs[{}] exceeds maximum value ({} > {})", input, m, max);
          return StatusCode::Model_ShapeMismatched;
        }
        if (m != x) {
          SPDLOG_ERROR("Sequence length of inputs[{}] violates the dependency ({}*{}+{} != {})", input, x,
                       axis.multiplier, axis.bias, sizer_.countOf(input, axis));
          return StatusCode::Model_ShapeMismatched;
        }
      }
    }
    return StatusCode::OK;
  }

  // The sequence length's words of each item: the whole request's length
  // for a collective bundle, else the item's own, with its cache.
  StatusCode itemWords(const kpx::SequenceLength& s, int64_t x) {
    for (size_t item = 0; item < info_.rmemValues.size(); ++item) {
      const int64_t v = collective_ ? x : params_[item].sequence_length;
      const StatusCode status = sizer_.rmemWords(s, v, params_[item].cache_size, info_.rmemValues[item]);
      if (status != StatusCode::OK) return status;
    }
    return StatusCode::OK;
  }

  Sizer sizer_;
  const kpx::Bundle& bundle_;
  InferInfo& info_;
  const std::vector<BatchParam>& params_;
  const int64_t n_;
  const bool collective_;
  int64_t total_ = 0;
  bool hasBatch_ = false;
};

}  // namespace

InferInfo NPUOpDesc::acquireInferInfo(const std::vector<std::vector<int64_t>>& inputShapes, MemoryFormat format,
                                      int32_t cacheSize, StatusCode& status) const {
  InferInfo info = freshInferInfo(*bundle_, format, 1);
  Sizer sizer(*this, info);
  if (cacheSize < 0) {
    SPDLOG_ERROR("A cache size of {} cannot be negative.", cacheSize);
    status = StatusCode::Model_ShapeMismatched;
    return info;
  }
  status = sizer.inputCounts(inputShapes, format);
  if (status != StatusCode::OK) return info;
  const auto& seqLens = bundle_->getSequenceLengths();
  for (size_t i = 0; i < seqLens.size(); ++i) {
    const kpx::SequenceLength& s = seqLens[i];
    status = Sizer::hasInputAxes(i, s);
    if (status != StatusCode::OK) return info;
    int64_t x = 0;
    if (s.type == kpx::SequenceLengthType::Constant) {
      x = s.maxSeqLen;
    } else if (s.type == kpx::SequenceLengthType::PatchSize) {
      status = sizer.patchSize(s, x);
      if (status != StatusCode::OK) return info;
    } else if (s.type == kpx::SequenceLengthType::Default) {
      uint32_t key = 0;
      const kpx::SequenceLengthAxis* first = nullptr;
      status = Sizer::firstAxis(i, s, key, first);
      if (status == StatusCode::OK) status = sizer.length(key, *first, x);
      if (status != StatusCode::OK) return info;
      if (isCache(first->type)) x -= cacheSize;
      // Every input the sequence length governs must imply the same length.
      for (const auto& [input, axes] : s.inputAxes) {
        for (const kpx::SequenceLengthAxis& axis : axes) {
          int64_t m = 0;
          status = sizer.length(input, axis, m);
          if (status != StatusCode::OK) return info;
          const uint32_t max = isCache(axis.type) ? s.maxCache : s.maxSeqLen;
          const int64_t held = isCache(axis.type) ? cacheSize : 0;
          if (aboveUnsigned(m, max)) {
            SPDLOG_ERROR("Sequence length of inputs[{}] exceeds maximum value ({} > {})", input, m, max);
            status = StatusCode::Model_ShapeMismatched;
            return info;
          }
          if (x != m - held) {
            SPDLOG_ERROR("Sequence length of inputs[{}] violates the dependency (({}+{})*{}+{} != {})", input, x,
                         held, axis.multiplier, axis.bias, sizer.countOf(input, axis));
            status = StatusCode::Model_ShapeMismatched;
            return info;
          }
        }
      }
      status = sizer.outputCounts(i, s, x, cacheSize);
      if (status != StatusCode::OK) return info;
    } else {
      SPDLOG_ERROR("SequenceLength[{}] of type {} cannot size a request without BatchParams.", i,
                   static_cast<int>(s.type));
      status = StatusCode::Model_BrokenKPX;
      return info;
    }
    status = sizer.rmemWords(s, x, cacheSize, info.rmemValues[0]);
    if (status != StatusCode::OK) return info;
  }
  status = validateInferInfoSeqlens(info);
  if (status == StatusCode::OK) status = fitsTheCard(*this, info);
  return info;
}

InferInfo NPUOpDesc::acquireInferInfo(const std::vector<kestrel::Tensor>& tensors, MemoryFormat format,
                                      int32_t cacheSize, StatusCode& status) const {
  return acquireInferInfo(shapesOf(tensors), format, cacheSize, status);
}

InferInfo NPUOpDesc::acquireInferInfo(const std::vector<std::vector<int64_t>>& inputShapes, MemoryFormat format,
                                      const std::vector<BatchParam>& batchParams, StatusCode& status) const {
  // The value sets are made once the list is known to be bounded.
  InferInfo info = freshInferInfo(*bundle_, format, 0);
  BatchSizer batch(*this, info, batchParams);
  if ((status = batch.listBounded(inputShapes, format)) != StatusCode::OK) return info;
  if ((status = batch.cachesDistinct()) != StatusCode::OK) return InferInfo{};
  if ((status = batch.fieldsValid()) != StatusCode::OK) return info;
  batch.makeValueSets();
  const auto& seqLens = bundle_->getSequenceLengths();
  for (size_t i = 0; i < seqLens.size(); ++i)
    if ((status = batch.sequenceLength(i, seqLens[i])) != StatusCode::OK) return info;
  batch.batchWords();
  status = validateInferInfoSeqlens(info);
  if (status == StatusCode::OK) status = fitsTheCard(*this, info);
  return info;
}

InferInfo NPUOpDesc::acquireInferInfo(const std::vector<kestrel::Tensor>& tensors, MemoryFormat format,
                                      const std::vector<BatchParam>& batchParams, StatusCode& status) const {
  return acquireInferInfo(shapesOf(tensors), format, batchParams, status);
}

StatusCode NPUOpDesc::validateInferInfoSeqlens(const InferInfo& info) {
  const std::pair<const char*, const std::vector<std::vector<int32_t>>*> lists[] = {
      {"inputs", &info.inputSeqlensHwc}, {"outputs", &info.outputSeqlensHwc}};
  for (const auto& [name, list] : lists) {
    for (size_t i = 0; i < list->size(); ++i) {
      for (int32_t count : (*list)[i]) {
        if (count <= 0) {
          SPDLOG_ERROR("Sequence length of {}[{}] must be positive", name, i);
          return StatusCode::Model_ShapeMismatched;
        }
      }
    }
  }
  return StatusCode::OK;
}

StatusCode NPUOpDesc::checkUserLayouts(bool takesInputs, bool givesOutputs) const {
  const auto check = [](const auto& list, const std::vector<BufferDescriptor>& descs) {
    for (size_t i = 0; i < descs.size() && i < list.size(); ++i) {
      if (list[i].ioType == kpx::IOType::InNPU) continue;
      if (const StatusCode status = checkUserLayout(descs[i]); status != StatusCode::OK) return status;
    }
    return StatusCode::OK;
  };
  StatusCode status = takesInputs ? check(bundle_->getInputs(), inputs) : StatusCode::OK;
  if (status == StatusCode::OK && givesOutputs) status = check(bundle_->getOutputs(), outputs);
  return status;
}

StatusCode NPUOpDesc::calcUserOutputShapes(int32_t batch, MemoryFormat format,
                                           const std::vector<std::vector<int32_t>>& outputSeqlensHwc,
                                           std::vector<std::vector<int64_t>>& shapes,
                                           std::vector<std::vector<int64_t>>& batchedShapes) const {
  shapes.clear();
  batchedShapes.clear();
  const auto& bundleOutputs = bundle_->getOutputs();
  if (bundleOutputs.empty()) return StatusCode::OK;
  if (format != MemoryFormat::HWC && format != MemoryFormat::CHW) {
    SPDLOG_ERROR("Invalid memory format: 0x{:x}", static_cast<int>(format));
    return StatusCode::Model_UnexpectedMemoryFormat;
  }
  if (outputSeqlensHwc.size() != bundleOutputs.size()) {
    SPDLOG_ERROR("The request gives {} output sequence lengths for {} outputs.", outputSeqlensHwc.size(),
                 bundleOutputs.size());
    return StatusCode::Model_ShapeMismatched;
  }
  for (size_t o = 0; o < bundleOutputs.size(); ++o) {
    const std::vector<int32_t>& counts = outputSeqlensHwc[o];
    if (counts.size() != 3) {
      SPDLOG_ERROR("outputSeqlensHwc[{}] holds {} values instead of 3.", o, counts.size());
      shapes.clear();
      batchedShapes.clear();
      return StatusCode::Model_ShapeMismatched;
    }
    const auto& original = bundleOutputs[o].originalShape;
    const int64_t h = int64_t{original[0]} * counts[0], w = int64_t{original[1]} * counts[1],
                  c = int64_t{original[2]} * counts[2];
    if (format == MemoryFormat::HWC) {
      shapes.push_back({h, w, c});
      batchedShapes.push_back({batch, h, w, c});
    } else {
      shapes.push_back({c, h, w});
      batchedShapes.push_back({batch, c, h, w});
    }
  }
  return StatusCode::OK;
}

}  // namespace quenlark
