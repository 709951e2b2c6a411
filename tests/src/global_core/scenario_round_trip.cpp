/*
 * Compares an op list with what was decoded from its image and reports the first difference as
 * text. The list is first reduced to the ops that leave a trace, with the trailing sync added if
 * there is one, and then matched op by op. Batches and size announcements do not show in the
 * decoded op list, so they are counted separately in the scenario ops. The expected values are
 * worked out here from the list alone, without calling the lowering code, so that a mistake there
 * is not repeated in the expectation.
 */
#include "scenario_round_trip.h"

#include <algorithm>
#include <optional>
#include <sstream>

namespace gc_test {

namespace {

using emu::gc::DecodedOp;
using emu::gc::DecodedScenario;
using gcs::HLOp;
using Kind = HLOp::Kind;

// Leaves 0 at 0, which is why the callers take at least 64 for a slot.
size_t align64(size_t n) { return (n + 63) / 64 * 64; }

// These kinds depend on SET_IMEM_DMA_SIZE, while a RunLocal carries its image size in its
// start-info block.
bool isImageRun(Kind kind) {
  return kind == Kind::RunLocalOnCore || kind == Kind::RunGlobal || kind == Kind::ClusterRun;
}

// The ops that leave a trace in the image: size-0 copies and unknown kinds
// are dropped by the builder without ending a batch.
std::vector<const HLOp*> effectiveOps(const std::vector<HLOp>& original) {
  // The result points into the given list, which must stay alive and unchanged while it is used.
  std::vector<const HLOp*> kept;
  for (const HLOp& op : original) {
    // Relies on CopyData having the highest known value. A new kind numbered above it would be
    // skipped here as unknown until this line is changed.
    if (static_cast<uint32_t>(op.kind) > static_cast<uint32_t>(Kind::CopyData)) continue;
    if (op.kind == Kind::CopyData && op.size == 0) continue;
    kept.push_back(&op);
  }
  return kept;
}

std::string describeOp(size_t index, const HLOp& op) {
  return "op " + std::to_string(index) + " (kind " + std::to_string(static_cast<uint32_t>(op.kind)) + ")";
}

// A RunLocal's payload must come back at its exact length. For an image run only the slot size can
// be read back, so a 100-byte payload must return as 128 bytes with 28 zeros at the end. The size
// is checked first, which keeps the two range checks after it within the slot.
std::string comparePayload(const HLOp& want, const HLOp& got) {
  if (want.kind == Kind::RunLocal) return want.payload == got.payload ? "" : "payload differs";
  const size_t slot = std::max<size_t>(64, align64(want.payload.size()));
  if (got.payload.size() != slot) return "slot of " + std::to_string(got.payload.size()) + " bytes";
  if (!std::equal(want.payload.begin(), want.payload.end(), got.payload.begin())) return "payload differs";
  if (std::any_of(got.payload.begin() + static_cast<ptrdiff_t>(want.payload.size()), got.payload.end(),
                  [](uint8_t b) { return b != 0; })) {
    return "slot padding is not zero";
  }
  return "";
}

// The kinds are compared first, so each case may assume that both ops have the same one. The
// origin is needed for a sync because both modes decode to the same kind, and only the name of the
// scenario op tells them apart.
std::string compareOp(const HLOp& want, const HLOp& got, const std::string& origin, bool dual) {
  if (want.kind != got.kind) return "kind " + std::to_string(static_cast<uint32_t>(got.kind));
  switch (want.kind) {
    case Kind::Sync: return origin == (dual ? "SYNC_CLUSTER" : "WAIT_LOCAL") ? "" : "sync came from " + origin;
    case Kind::CopyData:
      return want.src == got.src && want.dst == got.dst && want.size == got.size ? "" : "copy differs";
    case Kind::RunLocal:
      if (want.imem_dma_size != got.imem_dma_size) return "imem_dma_size " + std::to_string(got.imem_dma_size);
      if (want.core_imem_addr != got.core_imem_addr) return "core_imem_addr differs";
      return comparePayload(want, got);
    case Kind::RunLocalOnCore:
      if (want.core != got.core) return "core " + std::to_string(got.core);
      return comparePayload(want, got);
    default: return comparePayload(want, got);
  }
}

// Only the payload size decides whether neighbours share a batch; image sizes and addresses may
// differ. Sizes 16, 16, 32 give {2, 1}, and any other op in between starts a new batch. previous
// is null until a batch exists, so back() is not reached on an empty list.
std::vector<uint32_t> expectedBatches(const std::vector<const HLOp*>& ops) {
  std::vector<uint32_t> batches;
  const HLOp* previous = nullptr;
  for (const HLOp* op : ops) {
    if (op->kind == Kind::RunLocal) {
      if (previous != nullptr && previous->payload.size() == op->payload.size()) {
        ++batches.back();
      } else {
        batches.push_back(1);
      }
      previous = op;
    } else {
      previous = nullptr;
    }
  }
  return batches;
}

std::vector<uint32_t> decodedBatches(const DecodedScenario& decoded) {
  std::vector<uint32_t> batches;
  uint32_t pending = 1;
  for (const DecodedOp& op : decoded.ops) {
    if (op.name == "SET_BATCH_COUNT") pending = op.params.at("count");
    if (op.name == "RUN_LOCAL") {
      batches.push_back(pending);
      // A count holds for one RUN_LOCAL. The next one without a count stands for a single run.
      pending = 1;
    }
  }
  return batches;
}

size_t expectedAnnouncements(const std::vector<const HLOp*>& ops) {
  size_t count = 0;
  // Empty before the first image run, so that it differs from every size and the first run always
  // counts. Other ops leave it alone: slots of 128, 256 and 128 need three announcements, even
  // with RunLocals between them.
  std::optional<size_t> last;
  for (const HLOp* op : ops) {
    if (!isImageRun(op->kind)) continue;
    const size_t slot = std::max<size_t>(64, align64(op->payload.size()));
    if (last != slot) ++count;
    last = slot;
  }
  return count;
}

template <typename T>
std::string listText(const std::vector<T>& values) {
  std::ostringstream out;
  for (const T& value : values) out << value << ' ';
  return out.str();
}

}  // namespace

std::string roundTripMismatch(const std::vector<HLOp>& original, bool dual, bool trailingSync,
                              const DecodedScenario& decoded) {
  std::vector<const HLOp*> expected = effectiveOps(original);
  // Declared outside the condition because expected keeps its address until the function returns.
  HLOp trailing;
  trailing.kind = Kind::Sync;
  if (trailingSync) expected.push_back(&trailing);
  // Must come before the loop, which indexes the decoded ops by the expected count.
  if (decoded.hlops.size() != expected.size()) {
    return "read back " + std::to_string(decoded.hlops.size()) + " ops, expected " + std::to_string(expected.size());
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::string difference = compareOp(*expected[i], decoded.hlops[i], decoded.origins[i], dual);
    if (!difference.empty()) return describeOp(i, *expected[i]) + ": " + difference;
  }
  if (decoded.ops.empty() || decoded.ops.back().name != "HALT") return "the scenario does not end with HALT";
  // Three single runs and one batch of three decode to the same ops, so the grouping has to be
  // compared on its own.
  const std::vector<uint32_t> wantBatches = expectedBatches(expected);
  const std::vector<uint32_t> gotBatches = decodedBatches(decoded);
  if (wantBatches != gotBatches) {
    return "RunLocal batches " + listText(gotBatches) + "expected " + listText(wantBatches);
  }
  const auto announcements = static_cast<size_t>(std::count_if(
      decoded.ops.begin(), decoded.ops.end(), [](const DecodedOp& op) { return op.name == "SET_IMEM_DMA_SIZE"; }));
  if (announcements != expectedAnnouncements(expected)) {
    return std::to_string(announcements) + " SET_IMEM_DMA_SIZE, expected " +
           std::to_string(expectedAnnouncements(expected));
  }
  return "";
}

}  // namespace gc_test
