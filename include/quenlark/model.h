#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quenlark/accelerator.h"
#include "quenlark/export.h"
#include "quenlark/future.h"
#include "quenlark/model_config.h"
#include "quenlark/model_variant_handle.h"
#include "quenlark/ndarray.h"
#include "quenlark/npu_data.h"
#include "quenlark/pinned_memory.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"

namespace quenlark {

class ModelImpl;

// A compiled model read from a kpx file, to be launched on an Accelerator
// and run. Movable, not copyable. A handle without a model (default-made or
// moved from) answers every call with empty results, and every call that
// reports a status with Model_NotLaunched.
//
// Questions about one model variant are answered for variant 0.
//
// The synchronous inference methods come in four families: `infer` and
// `inferToFloat` take inputs in HWC order (height, width, channel),
// `inferCHW` and `inferCHWToFloat` in CHW order. Each input is a host array,
// or a raw pointer beside its shape ([N, H, W, C] or [H, W, C]; CHW orders
// alike), or a raw pointer whose shape the model gives ([1, H, W, C], or
// `batch` items). Outputs are written into the list the caller passes
// (arrays of the expected shape are written in place, others replaced) or
// returned, in which case `sc` says whether they are valid. A `cache_size`
// is the number of cached positions a language model already holds;
// `params` carry one record per batch item.
//
// Threads. One Model may be used from several threads at once:
// - Inference calls may run at the same time as each other and as any
//   other call below. Each runs on its caller's thread and returns once its
//   outputs are written; the caller's inputs and outputs must stay as they
//   are until then, so two calls at once must not share an output list.
// - launch and dispose may be called from any thread at any time. Each
//   waits until the inference calls already running on the model have
//   returned, and an inference call that comes meanwhile waits for it: it
//   then runs on the launched model, or returns Model_NotLaunched once the
//   model is disposed. Launches and disposes of one model run one after
//   the other (a second launch returns Model_AlreadyLaunched).
// - The getters may run alongside any call. getTargetCores, isTarget and
//   getCacheInfos answer from the launch and wait for a launch or dispose
//   in progress; every other answer is fixed when the model is created,
//   and the lists returned by reference stay valid as long as the model.
// - The inferAsync family runs like the inference calls, but returns once
//   the request is queued. launch and dispose wait for a hand-over in
//   progress. dispose (and so a later launch's dispose, and the model's
//   destruction) stops the asynchronous pipeline: it refuses further
//   requests and returns once every request already queued has left the
//   pipeline, each within the device time-out of its work; a request that
//   had not finished by the time dispose began reads
//   Model_AsyncPipelineNotAlive from its Future. Futures may outlive the
//   model (future.h).
// - The buffer calls (acquire, release, reposition) may run beside any
//   call; they wait for a launch or dispose in progress, as those getters
//   do. A buffer handed to an inference call must not be touched, nor
//   released, until the call returns.
// - The KV-cache calls run like inference calls (launch and dispose wait
//   for them, they for a launch or dispose in progress); nothing orders
//   them against requests that use the same caches, which is the
//   caller's business.
// - getModelVariantHandle may run beside any call; the handles it gives
//   follow model_variant_handle.h.
// - A Model must not be destroyed, moved or assigned to while another
//   thread calls it. Destroying it disposes it.
class ZK_API Model {
 public:
  // Reads and checks the model file at `path` for `config`. Null, with the
  // reason in `sc`, when it cannot.
  static std::unique_ptr<Model> create(const std::string& path, const ModelConfig& config, StatusCode& sc);
  // The same with the default configuration.
  static std::unique_ptr<Model> create(const std::string& path, StatusCode& sc);

  Model();
  explicit Model(std::unique_ptr<ModelImpl> impl);
  // Disposes a launched model first.
  ~Model();
  Model(Model&& other) noexcept;
  // Takes over `other`'s model, then disposes and destroys the one this
  // handle held.
  Model& operator=(Model&& other) noexcept;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Places the model on the accelerator's card; it stays there until
  // dispose, the handle's destruction or the accelerator's. Waits for the
  // model's running inference calls, as dispose does.
  StatusCode launch(Accelerator& acc);
  // Takes the model off its card once its running inference calls have
  // returned; OK at once for a model that is not launched. From the call
  // on, the model's task scheduler locks no further core for them: their
  // work that still waits for a core fails, and a lock already waiting
  // for one that another user holds ends within the card's lock time-out.
  StatusCode dispose();

  int32_t getNumModelVariants() const;
  // A handle that answers for variant `index` (0 to getNumModelVariants() -
  // 1) what this handle answers for variant 0; null and
  // Model_InvalidVariantIdx for another index. It does not keep the model
  // alive (model_variant_handle.h).
  std::unique_ptr<ModelVariantHandle> getModelVariantHandle(int32_t index, StatusCode& sc) const;
  // Per model input (output), its shape without the batch dimension. The
  // lists are the model's own and live as long as it does.
  const std::vector<std::vector<int64_t>>& getModelInputShape() const;
  const std::vector<std::vector<int64_t>>& getModelOutputShape() const;
  std::vector<Scale> getInputScale() const;
  std::vector<Scale> getOutputScale() const;
  // The element types a user hands inputs over in and gets outputs in.
  DataType getModelInputDataType() const;
  DataType getModelOutputDataType() const;
  std::string getModelPath() const;
  // The names of the devices that can run the model.
  std::vector<std::string> getDeviceNames() const;
  const std::vector<BufferInfo>& getInputBufferInfo() const;
  const std::vector<BufferInfo>& getOutputBufferInfo() const;
  // A number unique to the model within the process.
  int32_t getIdentifier() const;
  std::vector<CacheInfo> getCacheInfos() const;
  bool isTarget(CoreId core) const;
  std::vector<CoreId> getTargetCores() const;
  CoreMode getCoreMode() const;

  // ---- float arrays in, float arrays out ----
  StatusCode infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs);
  StatusCode infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs,
                   uint32_t cache_size);
  StatusCode infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs,
                   const std::vector<BatchParam>& params);
  std::vector<NDArray<float>> infer(const std::vector<NDArray<float>>& inputs, StatusCode& sc);
  std::vector<NDArray<float>> infer(const std::vector<NDArray<float>>& inputs, uint32_t cache_size,
                                    StatusCode& sc);
  std::vector<NDArray<float>> infer(const std::vector<NDArray<float>>& inputs,
                                    const std::vector<BatchParam>& params, StatusCode& sc);
  StatusCode inferCHW(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs);
  StatusCode inferCHW(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs,
                      uint32_t cache_size);
  std::vector<NDArray<float>> inferCHW(const std::vector<NDArray<float>>& inputs, StatusCode& sc);
  std::vector<NDArray<float>> inferCHW(const std::vector<NDArray<float>>& inputs, uint32_t cache_size,
                                       StatusCode& sc);

  // ---- int8 arrays in, int8 arrays out ----
  StatusCode infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs);
  StatusCode infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs,
                   uint32_t cache_size);
  StatusCode infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs,
                   const std::vector<BatchParam>& params);
  std::vector<NDArray<int8_t>> infer(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc);
  std::vector<NDArray<int8_t>> infer(const std::vector<NDArray<int8_t>>& inputs, uint32_t cache_size,
                                     StatusCode& sc);
  std::vector<NDArray<int8_t>> infer(const std::vector<NDArray<int8_t>>& inputs,
                                     const std::vector<BatchParam>& params, StatusCode& sc);
  StatusCode inferCHW(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs);
  StatusCode inferCHW(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs,
                      uint32_t cache_size);
  std::vector<NDArray<int8_t>> inferCHW(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc);
  std::vector<NDArray<int8_t>> inferCHW(const std::vector<NDArray<int8_t>>& inputs, uint32_t cache_size,
                                        StatusCode& sc);

  // ---- uint8 arrays in, float arrays out ----
  StatusCode infer(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs);
  StatusCode infer(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs,
                   uint32_t cache_size);
  StatusCode infer(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs,
                   const std::vector<BatchParam>& params);
  std::vector<NDArray<float>> infer(const std::vector<NDArray<uint8_t>>& inputs, StatusCode& sc);
  std::vector<NDArray<float>> infer(const std::vector<NDArray<uint8_t>>& inputs, uint32_t cache_size,
                                    StatusCode& sc);
  std::vector<NDArray<float>> infer(const std::vector<NDArray<uint8_t>>& inputs,
                                    const std::vector<BatchParam>& params, StatusCode& sc);
  StatusCode inferCHW(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs);
  StatusCode inferCHW(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs,
                      uint32_t cache_size);
  std::vector<NDArray<float>> inferCHW(const std::vector<NDArray<uint8_t>>& inputs, StatusCode& sc);
  std::vector<NDArray<float>> inferCHW(const std::vector<NDArray<uint8_t>>& inputs, uint32_t cache_size,
                                       StatusCode& sc);

  // ---- int8 arrays in, float arrays out ----
  std::vector<NDArray<float>> inferToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc);
  std::vector<NDArray<float>> inferToFloat(const std::vector<NDArray<int8_t>>& inputs, uint32_t cache_size,
                                           StatusCode& sc);
  std::vector<NDArray<float>> inferCHWToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc);
  std::vector<NDArray<float>> inferCHWToFloat(const std::vector<NDArray<int8_t>>& inputs, uint32_t cache_size,
                                              StatusCode& sc);

  // ---- float pointers in, float lists out ----
  StatusCode infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes);
  StatusCode infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size);
  StatusCode infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes, const std::vector<BatchParam>& params);
  std::vector<std::vector<float>> infer(const std::vector<float*>& inputs,
                                        const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc);
  std::vector<std::vector<float>> infer(const std::vector<float*>& inputs,
                                        const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size,
                                        StatusCode& sc);
  std::vector<std::vector<float>> infer(const std::vector<float*>& inputs,
                                        const std::vector<std::vector<int64_t>>& shapes,
                                        const std::vector<BatchParam>& params, StatusCode& sc);
  StatusCode infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs);
  std::vector<std::vector<float>> infer(const std::vector<float*>& inputs, StatusCode& sc);
  StatusCode infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs, int32_t batch);
  std::vector<std::vector<float>> infer(const std::vector<float*>& inputs, int32_t batch, StatusCode& sc);
  StatusCode inferCHW(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                      const std::vector<std::vector<int64_t>>& shapes);
  StatusCode inferCHW(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                      const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size);
  std::vector<std::vector<float>> inferCHW(const std::vector<float*>& inputs,
                                           const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc);
  std::vector<std::vector<float>> inferCHW(const std::vector<float*>& inputs,
                                           const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size,
                                           StatusCode& sc);
  StatusCode inferCHW(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs);
  std::vector<std::vector<float>> inferCHW(const std::vector<float*>& inputs, StatusCode& sc);

  // ---- int8 pointers in, int8 lists out ----
  StatusCode infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes);
  StatusCode infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size);
  StatusCode infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes, const std::vector<BatchParam>& params);
  std::vector<std::vector<int8_t>> infer(const std::vector<int8_t*>& inputs,
                                         const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc);
  std::vector<std::vector<int8_t>> infer(const std::vector<int8_t*>& inputs,
                                         const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size,
                                         StatusCode& sc);
  std::vector<std::vector<int8_t>> infer(const std::vector<int8_t*>& inputs,
                                         const std::vector<std::vector<int64_t>>& shapes,
                                         const std::vector<BatchParam>& params, StatusCode& sc);
  StatusCode infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs);
  std::vector<std::vector<int8_t>> infer(const std::vector<int8_t*>& inputs, StatusCode& sc);
  StatusCode inferCHW(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                      const std::vector<std::vector<int64_t>>& shapes);
  StatusCode inferCHW(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                      const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size);
  std::vector<std::vector<int8_t>> inferCHW(const std::vector<int8_t*>& inputs,
                                            const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc);
  std::vector<std::vector<int8_t>> inferCHW(const std::vector<int8_t*>& inputs,
                                            const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size,
                                            StatusCode& sc);
  StatusCode inferCHW(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs);
  std::vector<std::vector<int8_t>> inferCHW(const std::vector<int8_t*>& inputs, StatusCode& sc);

  // ---- uint8 pointers in, float lists out ----
  StatusCode infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes);
  StatusCode infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size);
  StatusCode infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes, const std::vector<BatchParam>& params);
  std::vector<std::vector<float>> infer(const std::vector<uint8_t*>& inputs,
                                        const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc);
  std::vector<std::vector<float>> infer(const std::vector<uint8_t*>& inputs,
                                        const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size,
                                        StatusCode& sc);
  std::vector<std::vector<float>> infer(const std::vector<uint8_t*>& inputs,
                                        const std::vector<std::vector<int64_t>>& shapes,
                                        const std::vector<BatchParam>& params, StatusCode& sc);
  StatusCode infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs);
  std::vector<std::vector<float>> infer(const std::vector<uint8_t*>& inputs, StatusCode& sc);
  StatusCode inferCHW(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                      const std::vector<std::vector<int64_t>>& shapes);
  StatusCode inferCHW(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                      const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size);
  std::vector<std::vector<float>> inferCHW(const std::vector<uint8_t*>& inputs,
                                           const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc);
  std::vector<std::vector<float>> inferCHW(const std::vector<uint8_t*>& inputs,
                                           const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size,
                                           StatusCode& sc);
  StatusCode inferCHW(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs);
  std::vector<std::vector<float>> inferCHW(const std::vector<uint8_t*>& inputs, StatusCode& sc);

  // ---- int8 pointers in, float lists out ----
  std::vector<std::vector<float>> inferToFloat(const std::vector<int8_t*>& inputs,
                                               const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc);
  std::vector<std::vector<float>> inferToFloat(const std::vector<int8_t*>& inputs,
                                               const std::vector<std::vector<int64_t>>& shapes, uint32_t cache_size,
                                               StatusCode& sc);
  std::vector<std::vector<float>> inferToFloat(const std::vector<int8_t*>& inputs, StatusCode& sc);
  std::vector<std::vector<float>> inferCHWToFloat(const std::vector<int8_t*>& inputs,
                                                  const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc);
  std::vector<std::vector<float>> inferCHWToFloat(const std::vector<int8_t*>& inputs,
                                                  const std::vector<std::vector<int64_t>>& shapes,
                                                  uint32_t cache_size, StatusCode& sc);
  std::vector<std::vector<float>> inferCHWToFloat(const std::vector<int8_t*>& inputs, StatusCode& sc);

  // ---- asynchronous inference ----
  // One request of a single item ([1, H, W, C] or [H, W, C]; CHW orders for
  // the CHW forms) on a model created with the asynchronous pipeline enabled
  // in its ModelConfig. Once the request is queued (the call waits only
  // while the pipeline's first queue is full), a valid Future and OK in
  // `sc`; otherwise an empty Future and the reason in `sc`. Float and uint8
  // inputs, and int8 inputs of the ToFloat forms, give float outputs; the
  // other int8 forms give the NPU's int8 outputs. A model whose layer graph
  // has layers the host runs takes float HWC inputs only (as infer does)
  // and gives the outputs infer gives for them. The input arrays must stay
  // as they are until the Future has answered.
  Future<float> inferAsync(const std::vector<NDArray<float>>& inputs, StatusCode& sc);
  Future<float> inferAsyncCHW(const std::vector<NDArray<float>>& inputs, StatusCode& sc);
  Future<int8_t> inferAsync(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc);
  Future<int8_t> inferAsyncCHW(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc);
  Future<float> inferAsyncToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc);
  Future<float> inferAsyncCHWToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc);
  Future<float> inferAsync(const std::vector<NDArray<uint8_t>>& inputs, StatusCode& sc);
  Future<float> inferAsyncCHW(const std::vector<NDArray<uint8_t>>& inputs, StatusCode& sc);

  // ---- NPU-resident data ----
  // Data that fit input (output) `index` of variant 0, of the shape ([H, W,
  // C] or [C, H, W], with or without a batch of 1) and data type (by default
  // the model's): on the card the model is launched on when `npuResident`,
  // else on the host. An empty NPUData, with the reason in `sc`, when it
  // cannot be had; data on the card need a launched model.
  NPUData acquireInputNPUData(const std::vector<int64_t>& shape, int32_t index, bool npuResident, DataType dtype,
                              StatusCode& sc);
  NPUData acquireOutputNPUData(const std::vector<int64_t>& shape, int32_t index, bool npuResident, DataType dtype,
                               StatusCode& sc);
  NPUData acquireInputNPUData(const std::vector<int64_t>& shape, int32_t index, bool npuResident, StatusCode& sc);
  NPUData acquireOutputNPUData(const std::vector<int64_t>& shape, int32_t index, bool npuResident, StatusCode& sc);
  // One request on NPUData, all on the host or all on the card the model
  // runs on, in HWC (infer) or CHW (inferCHW) layout; the model must be one
  // that can be placed anywhere on the card. Data on the card are read and
  // written there, on the caller's thread, without a copy; the outputs
  // then hold the results on the card until moved, and may be the inputs of
  // the next request; data on the card with less memory than the request
  // reads or writes there are refused (21). The second pair acquires
  // the outputs and returns them (none when `sc` is not OK). Like every
  // inference call, these wait for a launch or dispose in progress; a move
  // of one of the data waits for them, and they for it.
  StatusCode infer(std::vector<NPUData>& inputs, std::vector<NPUData>& outputs, uint32_t cache_size = 0);
  StatusCode inferCHW(std::vector<NPUData>& inputs, std::vector<NPUData>& outputs, uint32_t cache_size = 0);
  std::vector<NPUData> infer(std::vector<NPUData>& inputs, StatusCode& sc, uint32_t cache_size = 0);
  std::vector<NPUData> inferCHW(std::vector<NPUData>& inputs, StatusCode& sc, uint32_t cache_size = 0);
  // ---- NPU-layout buffers, for callers who prepare the NPU's data themselves ----
  // `seqlens` holds one (height, width, channel) multiplier triple per input
  // (output), or nothing for (1, 1, 1) everywhere. Buffer lists are
  // [input or output][batch item]; a list of single Buffers is one request
  // (buffer j is input or output j). The buffers come from the model's
  // pool (inputs zeroed) and go back with releaseBuffer(s); a failure gives
  // an empty list. An input or output that stays on the card gets a
  // Buffer without data. Acquire and release may run beside any call.
  std::vector<Buffer> acquireInputBuffer(const std::vector<std::vector<int32_t>>& seqlens = {}) const;
  std::vector<Buffer> acquireOutputBuffer(const std::vector<std::vector<int32_t>>& seqlens = {}) const;
  std::vector<std::vector<Buffer>> acquireInputBuffers(int32_t count,
                                                       const std::vector<std::vector<int32_t>>& seqlens = {}) const;
  std::vector<std::vector<Buffer>> acquireOutputBuffers(int32_t count,
                                                        const std::vector<std::vector<int32_t>>& seqlens = {}) const;
  // Empties the list; Model_NotLaunched for a model never launched.
  StatusCode releaseBuffer(std::vector<Buffer>& buffers) const;
  StatusCode releaseBuffers(std::vector<std::vector<Buffer>>& buffers) const;

  // User data in HWC order, batch item after batch item, into NPU-layout
  // input buffers, and NPU-layout output buffers back into float data.
  // Nothing runs. Every buffer must be one the launched model's pool has
  // handed out and not taken back, of at least the size the conversion
  // needs (MemoryPool_BufNotFound otherwise); the user memory behind each
  // pointer must hold every batch item the buffers stand for.
  StatusCode repositionInputs(const std::vector<float*>& inputs, std::vector<std::vector<Buffer>>& buffers,
                              const std::vector<std::vector<int32_t>>& seqlens = {}) const;
  StatusCode repositionInputs(const std::vector<uint8_t*>& inputs, std::vector<std::vector<Buffer>>& buffers,
                              const std::vector<std::vector<int32_t>>& seqlens = {}) const;
  StatusCode repositionOutputs(const std::vector<std::vector<Buffer>>& buffers, std::vector<float*>& outputs,
                               const std::vector<std::vector<int32_t>>& seqlens = {}) const;
  StatusCode repositionOutputs(const std::vector<std::vector<Buffer>>& buffers,
                               std::vector<std::vector<float>>& outputs,
                               const std::vector<std::vector<int32_t>>& seqlens = {}) const;
  StatusCode repositionInputs(const std::vector<float*>& inputs, std::vector<Buffer>& buffers,
                              const std::vector<std::vector<int32_t>>& seqlens = {}) const;
  StatusCode repositionInputs(const std::vector<uint8_t*>& inputs, std::vector<Buffer>& buffers,
                              const std::vector<std::vector<int32_t>>& seqlens = {}) const;
  StatusCode repositionOutputs(const std::vector<Buffer>& buffers, std::vector<float*>& outputs,
                               const std::vector<std::vector<int32_t>>& seqlens = {}) const;
  StatusCode repositionOutputs(const std::vector<Buffer>& buffers, std::vector<std::vector<float>>& outputs,
                               const std::vector<std::vector<int32_t>>& seqlens = {}) const;

  // ---- NPU-layout buffers in: inference of a model that runs on the NPU alone ----
  // `shapes` select the variant as the inputs of infer do (HWC); none:
  // variant 0 at its own shapes. Every buffer must hold at least what the
  // request needs (the sizes acquire gives), else Model_ShapeMismatched.
  // Like every inference call, these return only once the card is done
  // with the caller's buffers, also when the request fails. inferBuffer
  // leaves the outputs in NPU layout; inferBufferToFloat converts them.
  StatusCode inferBuffer(const std::vector<std::vector<Buffer>>& inputs, std::vector<std::vector<Buffer>>& outputs,
                         const std::vector<std::vector<int64_t>>& shapes = {}, uint32_t cache_size = 0);
  StatusCode inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs,
                                std::vector<std::vector<float>>& outputs,
                                const std::vector<std::vector<int64_t>>& shapes = {}, uint32_t cache_size = 0);
  StatusCode inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs, std::vector<NDArray<float>>& outputs,
                                const std::vector<std::vector<int64_t>>& shapes = {}, uint32_t cache_size = 0);
  // One request. With no input buffers, a speed run of variant 0 that
  // reads its outputs into `outputs`.
  StatusCode inferBuffer(const std::vector<Buffer>& inputs, std::vector<Buffer>& outputs,
                         const std::vector<std::vector<int64_t>>& shapes = {}, uint32_t cache_size = 0);
  StatusCode inferBufferToFloat(const std::vector<Buffer>& inputs, std::vector<std::vector<float>>& outputs,
                                const std::vector<std::vector<int64_t>>& shapes = {}, uint32_t cache_size = 0);
  StatusCode inferBufferToFloat(const std::vector<Buffer>& inputs, std::vector<NDArray<float>>& outputs,
                                const std::vector<std::vector<int64_t>>& shapes = {}, uint32_t cache_size = 0);
  // Runs the variant's NPU program once on whatever its inputs' device
  // memory holds, writing no input: the bare speed of the program, for the
  // caller to time. An inference call, as above.
  StatusCode inferSpeedrun(int32_t variant = 0);

  // ---- pinned memory: inference in place on the card's mapped memory ----
  // One request of one item on pinned inputs of T (float or uint8_t, as the
  // model's NPU takes them; [1, H, W, C] or [H, W, C]) into float pinned
  // outputs, which the card reads and writes in place: nothing is converted
  // or copied on the host. Only on bellmir-ra and bellmir-rb cards
  // (Model_IsNotSupportedHardware elsewhere), for a model that can be
  // placed anywhere on the card and runs on the NPU alone
  // (Model_NotSupported otherwise, also for inputs or outputs the card
  // cannot use in place). An empty `outputs` is filled with outputs
  // allocated on the model's accelerator; a list given must hold one
  // buffer per output, of the shape the request gives ([H, W, C], or four
  // dimensions with those last) and of the model's accelerator or the
  // caller's, and every buffer at least the bytes the card moves there
  // (Model_ShapeMismatched otherwise). A buffer no longer available gives
  // PinnedMemory_NotAvailable. The returning form acquires the outputs and
  // returns them whatever `sc` says. An inference call like the others:
  // several may run at once, also on the same buffers, and a buffer's
  // release waits for the calls that use it.
  template <typename T>
  StatusCode inferPinnedMemory(const std::vector<PinnedMemory<T>>& inputs, std::vector<PinnedMemory<float>>& outputs,
                               uint32_t cache_size = 0);
  template <typename T>
  std::vector<PinnedMemory<float>> inferPinnedMemory(const std::vector<PinnedMemory<T>>& inputs, uint32_t cache_size,
                                                     StatusCode& sc);
  // ---- KV caches of a launched language model ----
  // `cache_id` is the batch slot. The caches of the slot, in the order of
  // getCacheInfos, as byte vectors (an empty list is filled, a list of
  // another count or sizes refused) or as files, one per cache,
  // "cache_<layer hash>.bin" in the directory (made, one level, by a dump;
  // each file written whole under a temporary name before it takes its
  // own). The returning forms give what was read, whatever `sc` says.
  StatusCode dumpCacheMemory(std::vector<std::vector<int8_t>>& buffers, int32_t cache_id = 0);
  std::vector<std::vector<int8_t>> dumpCacheMemory(StatusCode& sc);
  std::vector<std::vector<int8_t>> dumpCacheMemory(int32_t cache_id, StatusCode& sc);
  StatusCode dumpCacheMemory(const std::string& dir, int32_t cache_id = 0);
  StatusCode loadCacheMemory(const std::string& dir, int32_t cache_id = 0);
  StatusCode loadCacheMemory(const std::vector<std::vector<int8_t>>& buffers, int32_t cache_id = 0);
  // One cache, by its name or its layer hash (the first of several that
  // share it).
  StatusCode dumpCacheMemoryByName(std::vector<int8_t>& buffer, const std::string& name, int32_t cache_id = 0);
  std::vector<int8_t> dumpCacheMemoryByName(const std::string& name, StatusCode& sc, int32_t cache_id = 0);
  StatusCode dumpCacheMemoryByLayerHash(std::vector<int8_t>& buffer, const std::string& layer_hash,
                                        int32_t cache_id = 0);
  std::vector<int8_t> dumpCacheMemoryByLayerHash(const std::string& layer_hash, StatusCode& sc,
                                                 int32_t cache_id = 0);
  StatusCode loadCacheMemoryByName(const std::vector<int8_t>& buffer, const std::string& name, int32_t cache_id = 0);
  StatusCode loadCacheMemoryByLayerHash(const std::vector<int8_t>& buffer, const std::string& layer_hash,
                                        int32_t cache_id = 0);
  // Zeroes the slot's fixed-tail caches.
  StatusCode resetFixedTailCacheMemory(int32_t cache_id = 0);
  // Rearrangements on the card, which block until a core has run them: keep
  // those of the last tail_size positions (at most 32) of a cache of
  // cache_size whose mask entry is set, or move the last num_tail positions
  // to just behind the first num_head. Each gives the cache's new size
  // (cache_size when `sc` is not OK).
  int32_t filterCacheTail(int32_t cache_size, int32_t tail_size, const std::vector<bool>& mask, StatusCode& sc);
  int32_t moveCacheTail(int32_t num_head, int32_t num_tail, int32_t cache_size, StatusCode& sc);

  // The runtime's own access to the implementation.
  ModelImpl* getImpl() const noexcept { return impl_.get(); }

 private:
  std::unique_ptr<ModelImpl> impl_;
};

extern template StatusCode Model::inferPinnedMemory<float>(const std::vector<PinnedMemory<float>>&,
                                                           std::vector<PinnedMemory<float>>&, uint32_t);
extern template StatusCode Model::inferPinnedMemory<uint8_t>(const std::vector<PinnedMemory<uint8_t>>&,
                                                             std::vector<PinnedMemory<float>>&, uint32_t);
extern template std::vector<PinnedMemory<float>> Model::inferPinnedMemory<float>(
    const std::vector<PinnedMemory<float>>&, uint32_t, StatusCode&);
extern template std::vector<PinnedMemory<float>> Model::inferPinnedMemory<uint8_t>(
    const std::vector<PinnedMemory<uint8_t>>&, uint32_t, StatusCode&);

}  // namespace quenlark
