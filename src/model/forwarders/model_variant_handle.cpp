// The exported handle of one model variant, and Model's way of making one.
// Each call reaches the model through the record the model cuts when it
// ends, and hands its request on for the handle's variant.
#include "quenlark/model_variant_handle.h"

#include <cstddef>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/thread_annotations.h"
#include "model/forwarders/forwarding.h"
#include "model/forwarders/variant_handle_link.h"
#include "model/model_impl.h"
#include "model/npu_data/npu_data_impl.h"
#include "quenlark/model.h"

namespace quenlark {

namespace {

using Seqlens = std::vector<std::vector<int32_t>>;
using Shapes = std::vector<std::vector<int64_t>>;
using forwarding::asRequest;

// Empty lists for the getters that return by reference. They have static storage, so the reference
// stays valid after the call, where a local list would be gone.
const Shapes kNoShapes;
const std::vector<BufferInfo> kNoBufferInfos;

// One message covers both ways withModel can miss the model: a null record pointer and a record
// already cut. The return value is left to the caller.
void logGone() {
  SPDLOG_ERROR("This variant handle reaches no model: its Model has gone, or the handle was moved from.");
}

// `use` on the model while the record holds it, else `otherwise` once the
// missing model is logged. The model cannot end while `use` runs.
template <typename Use, typename Otherwise>
decltype(auto) withModel(const std::shared_ptr<ModelLink>& link, Use&& use, Otherwise&& otherwise) {
  // A moved-from handle has a null shared_ptr, and link->mutex() would dereference it, so this
  // test must precede the lock.
  if (link == nullptr) {
    logGone();
    // All returns feed one deduced type, so `use` and `otherwise` must return exactly the same
    // type, reference or not. decltype(auto) keeps a reference a reference; plain auto would copy
    // the list.
    return otherwise();
  }
  // Taken before the model pointer is read and held until the return, so the null test still holds
  // while `use` runs. A call takes this mutex once, so `use` must not call back into a method of
  // the handle.
  SharedLockGuard hold(link->mutex());
  ModelImpl* model = link->model();
  if (model == nullptr) {
    logGone();
    return otherwise();
  }
  return use(*model);
}

// The handle's variant within the per-variant lists, which hold one entry
// per variant; a handle made by hand for another index finds none.
template <typename List>
const typename List::value_type* entryOf(const List& list, int32_t variant) {
  // With 3 variants, 0 to 2 give a pointer into the list, while -1 and 3 are logged and give
  // nullptr. The sign is tested first, so the cast to size_t sees no negative value.
  if (variant < 0 || static_cast<size_t>(variant) >= list.size()) {
    SPDLOG_ERROR("The model has no variant {}.", variant);
    return nullptr;
  }
  return &list[static_cast<size_t>(variant)];
}

}  // namespace

std::unique_ptr<ModelVariantHandle> Model::getModelVariantHandle(int32_t index, StatusCode& sc) const {
  // An empty Model is refused here, as the call below would go through a null pointer. Otherwise
  // sc is left to the implementation.
  if (impl_ == nullptr) {
    sc = forwarding::emptyHandle();
    return nullptr;
  }
  return impl_->getModelVariantHandle(index, sc);
}

// Takes the model's shared record and keeps no reference to the model, so a handle does not
// prolong the model's life. The index is stored unchecked: the description getters test it through
// entryOf, the acquiring and repositioning calls pass it to the model.
ModelVariantHandle::ModelVariantHandle(int32_t variant, const ModelImpl& model)
    : variant_(variant), model_(model.handleLink()) {}
ModelVariantHandle::~ModelVariantHandle() = default;
// A copy shares the record, so when the model cuts it, the original and its copies lose the model
// together.
ModelVariantHandle::ModelVariantHandle(const ModelVariantHandle&) = default;
ModelVariantHandle& ModelVariantHandle::operator=(const ModelVariantHandle&) = default;
// The move empties the source's record pointer but leaves its variant number as it was. Later
// calls on the source that need the model take the same way out as for a model that has gone.
ModelVariantHandle::ModelVariantHandle(ModelVariantHandle&&) noexcept = default;
ModelVariantHandle& ModelVariantHandle::operator=(ModelVariantHandle&&) noexcept = default;

// Needs neither the model nor the lock, so it still answers after the model has gone.
int32_t ModelVariantHandle::getVariantIdx() const { return variant_; }

const Shapes& ModelVariantHandle::getModelInputShape() const {
  // Both lambdas spell out their reference return type. Left to deduction they would return
  // copies, and this method would hand out a reference to a temporary.
  return withModel(
      model_,
      [&](ModelImpl& model) -> const Shapes& {
        const ModelDesc* desc = entryOf(model.description().modelDescs(), variant_);
        // An unknown variant gives the same empty list as a missing model; the log line tells the
        // two apart.
        return desc != nullptr ? desc->getInputShapes() : kNoShapes;
      },
      []() -> const Shapes& { return kNoShapes; });
}

const Shapes& ModelVariantHandle::getModelOutputShape() const {
  return withModel(
      model_,
      [&](ModelImpl& model) -> const Shapes& {
        const ModelDesc* desc = entryOf(model.description().modelDescs(), variant_);
        return desc != nullptr ? desc->getOutputShapes() : kNoShapes;
      },
      []() -> const Shapes& { return kNoShapes; });
}

const std::vector<BufferInfo>& ModelVariantHandle::getInputBufferInfo() const {
  return withModel(
      model_,
      [&](ModelImpl& model) -> const std::vector<BufferInfo>& {
        const std::vector<BufferInfo>* infos = entryOf(model.description().inputBufferInfos(), variant_);
        // Both arms are const lvalues of one type, so the conditional yields a reference to one of
        // them. A freshly made empty vector as an arm would turn the result into a temporary.
        return infos != nullptr ? *infos : kNoBufferInfos;
      },
      []() -> const std::vector<BufferInfo>& { return kNoBufferInfos; });
}

const std::vector<BufferInfo>& ModelVariantHandle::getOutputBufferInfo() const {
  return withModel(
      model_,
      [&](ModelImpl& model) -> const std::vector<BufferInfo>& {
        const std::vector<BufferInfo>* infos = entryOf(model.description().outputBufferInfos(), variant_);
        return infos != nullptr ? *infos : kNoBufferInfos;
      },
      []() -> const std::vector<BufferInfo>& { return kNoBufferInfos; });
}

std::vector<Scale> ModelVariantHandle::getInputScale() const {
  return withModel(
      model_,
      [&](ModelImpl& model) {
        // The entry is not used: looking it up tests the index, so the cast below gets neither a
        // negative nor a too large one. The empty list names its type because the lambda's return
        // type is deduced from both returns.
        if (entryOf(model.description().modelDescs(), variant_) == nullptr) return std::vector<Scale>{};
        return model.description().getInputScale(static_cast<size_t>(variant_));
      },
      [] { return std::vector<Scale>{}; });
}

std::vector<Scale> ModelVariantHandle::getOutputScale() const {
  return withModel(
      model_,
      [&](ModelImpl& model) {
        if (entryOf(model.description().modelDescs(), variant_) == nullptr) return std::vector<Scale>{};
        return model.description().getOutputScale(static_cast<size_t>(variant_));
      },
      [] { return std::vector<Scale>{}; });
}

DataType ModelVariantHandle::getModelInputDataType() const {
  return withModel(
      model_,
      [&](ModelImpl& model) {
        const DataType* type = entryOf(model.description().inputDataTypes(), variant_);
        // Returned by value, so the result no longer depends on the model once the lock is
        // released. Error stands for a missing variant and a missing model alike.
        return type != nullptr ? *type : DataType::Error;
      },
      [] { return DataType::Error; });
}

DataType ModelVariantHandle::getModelOutputDataType() const {
  return withModel(
      model_,
      [&](ModelImpl& model) {
        const DataType* type = entryOf(model.description().outputDataTypes(), variant_);
        return type != nullptr ? *type : DataType::Error;
      },
      [] { return DataType::Error; });
}

std::vector<Buffer> ModelVariantHandle::acquireInputBuffer(const Seqlens& seqlens) const {
  // There is no status parameter, so a missing model shows as an empty list and a log line.
  return withModel(
      model_, [&](ModelImpl& model) { return model.acquireInputBuffer(variant_, seqlens); },
      [] { return std::vector<Buffer>{}; });
}

std::vector<Buffer> ModelVariantHandle::acquireOutputBuffer(const Seqlens& seqlens) const {
  return withModel(
      model_, [&](ModelImpl& model) { return model.acquireOutputBuffer(variant_, seqlens); },
      [] { return std::vector<Buffer>{}; });
}

std::vector<std::vector<Buffer>> ModelVariantHandle::acquireInputBuffers(int32_t count, const Seqlens& seqlens) const {
  // When the model has gone the outer list itself is empty, not filled with `count` empty lists,
  // so a caller must check its size before indexing.
  return withModel(
      model_, [&](ModelImpl& model) { return model.acquireInputBuffers(variant_, count, seqlens); },
      [] { return std::vector<std::vector<Buffer>>{}; });
}

std::vector<std::vector<Buffer>> ModelVariantHandle::acquireOutputBuffers(int32_t count,
                                                                          const Seqlens& seqlens) const {
  return withModel(
      model_, [&](ModelImpl& model) { return model.acquireOutputBuffers(variant_, count, seqlens); },
      [] { return std::vector<std::vector<Buffer>>{}; });
}

// The pool is the model's, whichever handle the buffers came from.
StatusCode ModelVariantHandle::releaseBuffer(std::vector<Buffer>& buffers) const {
  // Without a model, `buffers` stays as it was and the status is the caller's only sign that
  // nothing was released.
  return withModel(
      model_, [&](ModelImpl& model) { return model.releaseBuffer(buffers); },
      [] { return StatusCode::Model_NotAlive; });
}

StatusCode ModelVariantHandle::releaseBuffers(std::vector<std::vector<Buffer>>& buffers) const {
  return withModel(
      model_, [&](ModelImpl& model) { return model.releaseBuffers(buffers); },
      [] { return StatusCode::Model_NotAlive; });
}

StatusCode ModelVariantHandle::repositionInputs(const std::vector<float*>& inputs,
                                                std::vector<std::vector<Buffer>>& buffers,
                                                const Seqlens& seqlens) const {
  // The overload for a single list of buffers wraps its argument and ends up here, so the lock and
  // the fallback status are written once for float inputs.
  return withModel(
      model_, [&](ModelImpl& model) { return model.repositionInputs(variant_, inputs, buffers, seqlens); },
      [] { return StatusCode::Model_NotAlive; });
}

StatusCode ModelVariantHandle::repositionInputs(const std::vector<uint8_t*>& inputs,
                                                std::vector<std::vector<Buffer>>& buffers,
                                                const Seqlens& seqlens) const {
  return withModel(
      model_, [&](ModelImpl& model) { return model.repositionInputs(variant_, inputs, buffers, seqlens); },
      [] { return StatusCode::Model_NotAlive; });
}

StatusCode ModelVariantHandle::repositionOutputs(const std::vector<std::vector<Buffer>>& buffers,
                                                 std::vector<float*>& outputs, const Seqlens& seqlens) const {
  return withModel(
      model_, [&](ModelImpl& model) { return model.repositionOutputs(variant_, buffers, outputs, seqlens); },
      [] { return StatusCode::Model_NotAlive; });
}

StatusCode ModelVariantHandle::repositionOutputs(const std::vector<std::vector<Buffer>>& buffers,
                                                 std::vector<std::vector<float>>& outputs,
                                                 const Seqlens& seqlens) const {
  return withModel(
      model_, [&](ModelImpl& model) { return model.repositionOutputs(variant_, buffers, outputs, seqlens); },
      [] { return StatusCode::Model_NotAlive; });
}

StatusCode ModelVariantHandle::repositionInputs(const std::vector<float*>& inputs, std::vector<Buffer>& buffers,
                                                const Seqlens& seqlens) const {
  // A named variable, because the overload called next takes a non-const reference, to which a
  // temporary cannot bind. withModel is left to that overload; using it here as well would take
  // the record's mutex twice.
  std::vector<std::vector<Buffer>> lists = asRequest(buffers);
  return repositionInputs(inputs, lists, seqlens);
}

StatusCode ModelVariantHandle::repositionInputs(const std::vector<uint8_t*>& inputs, std::vector<Buffer>& buffers,
                                                const Seqlens& seqlens) const {
  std::vector<std::vector<Buffer>> lists = asRequest(buffers);
  return repositionInputs(inputs, lists, seqlens);
}

StatusCode ModelVariantHandle::repositionOutputs(const std::vector<Buffer>& buffers, std::vector<float*>& outputs,
                                                 const Seqlens& seqlens) const {
  // The wrapped argument is a list of lists, which selects the overload above instead of this one
  // again. That overload takes it as const, so a temporary will do.
  return repositionOutputs(asRequest(buffers), outputs, seqlens);
}

StatusCode ModelVariantHandle::repositionOutputs(const std::vector<Buffer>& buffers,
                                                 std::vector<std::vector<float>>& outputs,
                                                 const Seqlens& seqlens) const {
  return repositionOutputs(asRequest(buffers), outputs, seqlens);
}

NPUData ModelVariantHandle::acquireInputNPUData(const std::vector<int64_t>& shape, int32_t index, bool npuResident,
                                                DataType dtype, StatusCode& sc) const {
  return withModel(
      model_,
      [&](ModelImpl& model) {
        // The `true` asks for an input; acquireOutputNPUData passes false and is otherwise the
        // same call. A null result would make an empty NPUData, whose methods refuse, so a caller
        // should look at sc first.
        return NPUData(model.acquireNPUData(variant_, shape, true, index, npuResident, dtype, sc));
      },
      [&] {
        // The model is not reached on this path, so nobody else would set sc.
        sc = StatusCode::Model_NotAlive;
        return NPUData();
      });
}

NPUData ModelVariantHandle::acquireOutputNPUData(const std::vector<int64_t>& shape, int32_t index, bool npuResident,
                                                 DataType dtype, StatusCode& sc) const {
  return withModel(
      model_,
      [&](ModelImpl& model) {
        return NPUData(model.acquireNPUData(variant_, shape, false, index, npuResident, dtype, sc));
      },
      [&] {
        sc = StatusCode::Model_NotAlive;
        return NPUData();
      });
}

}  // namespace quenlark
