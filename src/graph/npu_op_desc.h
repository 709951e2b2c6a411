#pragma once

// The host-side description of one NPU program of a loaded model (one
// kpx::Bundle): how each input and output maps between the user tensor and
// the NPU buffer, which data types a user may hand over or ask for, the
// register and RMEM word addresses of each core, and the bundle's KV-cache
// areas. Built once per bundle while the model is created; afterwards read by
// any number of threads without a lock. The index tables and runs of the
// inputs and outputs of the Default layout are the exception: they grow with
// the buffers the file describes, so construction only checks that they can
// be built, and buildIndexTables builds them once the owner holds memory in
// proportion (see its comment).

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "graph/infer_info.h"
#include "kestrel/tensor.h"
#include "kpx/bundle.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"
#include "reposition/buffer_descriptor.h"

namespace quenlark {

class Platform;

// The device addresses of one core's registers and of its DDR window.
struct CoreRegisters {
  uint64_t statusRegister = 0;
  uint64_t controlRegister = 0;
  uint64_t ddr = 0;
};

// One RMEM word of a core: what it holds, its index, and its device address.
struct RmemWord {
  kpx::RmemType type = kpx::RmemType::Error;
  uint32_t index = 0;
  uint64_t address = 0;
};

class NPUOpDesc {
 public:
  // Describes the bundle for the model's target hardware. status is OK, or
  // the code of the first failure; a descriptor that failed is partly filled
  // and must be discarded. The bundle is not copied and must outlive the
  // descriptor.
  NPUOpDesc(const kpx::Bundle& bundle, const Platform& platform, StatusCode& status);

  // Fills the hwcIndices, chwIndices and runs of every input and output of
  // the Default layout; no reader may run meanwhile. They cost about as much
  // as the buffers they describe, which the file alone cannot vouch for: the
  // owner builds them once the buffers are held (a launch that claimed the
  // card memory, or a caller's data), and keeps the record of which are
  // built. Throws on an allocation that fails, and may then be called again.
  void buildIndexTables();

  // Points the descriptor at a relocated copy of its bundle and rebuilds the
  // cache designations from it; everything else keeps what construction
  // computed.
  StatusCode setBundle(const kpx::Bundle& bundle);
  const kpx::Bundle& getBundle() const { return *bundle_; }

  // The quantisation record of a scale list: uniform (one value) or one per
  // channel, inverted when invert is set (the factor from user value to NPU
  // value).
  static Scale readScale(const std::vector<float>& scales, bool channelWise, bool invert,
                         const std::vector<int8_t>& zeroPoints, bool asymmetric, StatusCode& status);
  // Fills cacheDesignations from the bundle: its own, else one default area
  // between the inputs and the outputs of each core when some sequence length
  // is cached.
  StatusCode updateCacheDesignations(const kpx::Bundle& bundle);
  static std::set<kpx::DataType> makeDataTypeSet(const std::vector<kpx::DataType>& values, kpx::DataType extra);

  // Sizes a request from the shapes of its inputs, one per bundle input,
  // each of three dimensions in the user layout or four with the batch first.
  // cacheSize counts the cached positions already held. On failure (status
  // not OK, logged) the result is incomplete and must be discarded.
  InferInfo acquireInferInfo(const std::vector<std::vector<int64_t>>& inputShapes, MemoryFormat format,
                             int32_t cacheSize, StatusCode& status) const;
  InferInfo acquireInferInfo(const std::vector<kestrel::Tensor>& tensors, MemoryFormat format, int32_t cacheSize,
                             StatusCode& status) const;
  // The same for a batched language-model request, one BatchParam per item.
  InferInfo acquireInferInfo(const std::vector<std::vector<int64_t>>& inputShapes, MemoryFormat format,
                             const std::vector<BatchParam>& batchParams, StatusCode& status) const;
  InferInfo acquireInferInfo(const std::vector<kestrel::Tensor>& tensors, MemoryFormat format,
                             const std::vector<BatchParam>& batchParams, StatusCode& status) const;
  // Model_ShapeMismatched, logged, when some count of the request is not
  // positive.
  static StatusCode validateInferInfoSeqlens(const InferInfo& info);
  // checkUserLayout (reposition.h) of every input (with takesInputs) and
  // every output (with givesOutputs) whose data a request of user data
  // converts, all but those kept on the card: OK, or the first refusal. A
  // road asks it once the request is sized, before it allocates anything
  // for it.
  StatusCode checkUserLayouts(bool takesInputs, bool givesOutputs) const;
  // Per output the user's shape ((h, w, c) for HWC, (c, h, w) for CHW)
  // scaled by the output's counts, in shapes, and the same with the batch in
  // front, in batchedShapes. Model_UnexpectedMemoryFormat for another format.
  StatusCode calcUserOutputShapes(int32_t batch, MemoryFormat format,
                                  const std::vector<std::vector<int32_t>>& outputSeqlensHwc,
                                  std::vector<std::vector<int64_t>>& shapes,
                                  std::vector<std::vector<int64_t>>& batchedShapes) const;

  std::vector<BufferDescriptor> inputs;
  std::vector<BufferDescriptor> outputs;
  // Per input and per output, the bytes of card memory a request may move
  // through it from its device address on (boundBufferRoom): the rest of
  // its relocation block, or where the addresses are fixed (or the buffer
  // is placed nowhere) its extent at its largest request, which the launch
  // claims. Every request is sized within them, and every transfer stays
  // within them.
  std::vector<uint64_t> inputRooms;
  std::vector<uint64_t> outputRooms;
  std::vector<std::set<kpx::DataType>> inputDataTypes;
  std::vector<std::set<kpx::DataType>> outputDataTypes;
  // The layer's tensor names and the source shape of each output tensor,
  // filled by the model description.
  std::vector<std::vector<int64_t>> outputSrcShapes;
  std::vector<std::string> inputNames;
  std::vector<std::string> outputNames;
  std::map<CoreId, CoreRegisters> coreRegisters;
  std::map<CoreId, std::vector<RmemWord>> coreRmemWords;
  std::vector<kpx::CacheDesignation> cacheDesignations;

 private:
  StatusCode describeCores(const Platform& platform);
  StatusCode describeRmemWords(const Platform& platform);

  const kpx::Bundle* bundle_;
};

}  // namespace quenlark
