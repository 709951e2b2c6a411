/*
 * Checks a caller's nested buffer lists and returns copies of their records with each size set to
 * the byte count the request moves. For one direction at a time, fitBuffers compares the lists
 * with the operation's inputs or outputs, gets one byte count per list and passes each entry that
 * is really transferred to checkBuffer. The first refusal ends the work with its status, so no
 * partly fitted result comes back. The lookups beside it go from a variant index to its
 * description, and from there through a bundle index to an operation in the index tables.
 */
#include "model/buffers/raw_buffers.h"

#include <exception>
#include <new>

#include <spdlog/spdlog.h>

#include "base/exception_status.h"
#include "graph/buffer_allocation.h"

namespace quenlark {

namespace rawbuffers {

Result<const ModelDesc*> variantOf(const ModelDescription& description, int32_t index) {
  // Signed, so a negative index is compared as negative and the cast to size_t below only sees 0
  // to count - 1. With three variants, 0 to 2 pass while -1 and 3 are refused.
  const auto count = static_cast<int64_t>(description.modelDescs().size());
  if (index < 0 || index >= count) {
    SPDLOG_ERROR(
        "The specified model variant index ({}) is out of range. Please use a value between 0 and {} (inclusive).",
        index, count - 1);
    return StatusCode::Model_InvalidVariantIdx;
  }
  return &description.modelDescs()[static_cast<size_t>(index)];
}

// Creation checked that every NPU layer names one of the model's bundles.
const NPUOpDesc& firstNpuOp(const IndexTables& tables, const ModelDesc& variant) {
  return tables.operation(static_cast<size_t>(variant.getFirstSupportedOpDesc().bundleIndex));
}

const NPUOpDesc& lastNpuOp(const IndexTables& tables, const ModelDesc& variant) {
  return tables.operation(static_cast<size_t>(variant.getLastSupportedOpDesc().bundleIndex));
}

StatusCode checkBuffer(const Buffer& buffer, uint64_t bytes, const MemoryPool& pool, bool input, size_t index,
                       size_t item) {
  const char* kind = input ? "input" : "output";
  if (buffer.data == nullptr) {
    SPDLOG_ERROR("The buffer of {} {} for batch item {} has no storage.", kind, index, item);
    return StatusCode::Model_ShapeMismatched;
  }
  // An exact fit passes and so does a larger buffer, which fitBuffers then cuts down.
  if (buffer.size < bytes) {
    SPDLOG_ERROR("The buffer of {} {} for batch item {} holds {} bytes; the request needs {}.", kind, index, item,
                 buffer.size, bytes);
    return StatusCode::Model_ShapeMismatched;
  }
  // Asked with the request's bytes rather than the size in the record: the pool has to vouch for
  // the range that will be moved.
  if (!pool.holds(buffer.data, bytes)) {
    SPDLOG_ERROR("The buffer of {} {} for batch item {} is not one the model's pool has handed out.", kind, index,
                 item);
    return StatusCode::MemoryPool_BufNotFound;
  }
  return StatusCode::OK;
}

Result<std::vector<std::vector<Buffer>>> fitBuffers(const NPUOpDesc& desc, bool input,
                                                    const std::vector<std::vector<Buffer>>& lists,
                                                    const std::vector<std::vector<int32_t>>& seqlens,
                                                    const MemoryPool& pool) {
  const std::vector<BufferDescriptor>& descs = input ? desc.inputs : desc.outputs;
  const char* kind = input ? "input" : "output";
  if (lists.size() != descs.size()) {
    SPDLOG_ERROR("{} {} buffer list(s) handed over; the model has {} {}(s).", lists.size(), kind, descs.size(), kind);
    return StatusCode::Model_ShapeMismatched;
  }
  const kpx::Bundle& bundle = desc.getBundle();
  // The first list sets the batch size for the others. Zero is not refused here, so a caller that
  // needs at least one item has to test for it.
  const size_t items = lists.empty() ? 0 : lists.front().size();
  std::vector<std::vector<Buffer>> fitted(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) {
    if (lists[i].size() != items) {
      SPDLOG_ERROR("{} {} has {} buffer(s), {} 0 has {}: one per batch item is needed.", input ? "Input" : "Output",
                   i, lists[i].size(), kind, items);
      return StatusCode::Model_ShapeMismatched;
    }
    // One count serves the whole list, since it depends on the descriptor, the index and the
    // seqlens but not on the batch item.
    const Result<uint64_t> bytes = requestBufferBytes(descs[i], i, seqlens);
    if (!bytes) return bytes.status();
    const kpx::IOType ioType = input ? bundle.getInputs()[i].ioType : bundle.getOutputs()[i].ioType;
    fitted[i].reserve(items);
    for (size_t b = 0; b < items; ++b) {
      const Buffer& buffer = lists[i][b];
      // Its data stays on the card: nothing is moved through the buffer.
      if (ioType != kpx::IOType::InNPU) {
        const StatusCode checked = checkBuffer(buffer, *bytes, pool, input, i, b);
        if (checked != StatusCode::OK) return checked;
      }
      // Only the record is new; the storage stays the caller's. A 4096-byte buffer for a 3000-byte
      // request keeps its pointer and gets size 3000. Entries that skipped the check are added
      // too, possibly with a null pointer, so that [i][b] still means the same input or output and
      // batch item.
      fitted[i].push_back(Buffer{buffer.data, *bytes});
    }
  }
  return fitted;
}

StatusCode failureOfException() { return statusOfCurrentException(kBufferCall); }

}  // namespace rawbuffers

}  // namespace quenlark
