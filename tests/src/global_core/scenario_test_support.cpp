/*
 * Builds the ops, the interface and the layout that the tests start from, and prints lowered ops
 * as text to compare. The op makers fill only the fields their kind needs and leave the others at
 * their defaults. Payload contents follow from size and seed, so equal arguments give equal ops.
 */
#include "scenario_test_support.h"

#include "test_abi.h"

namespace gc_test {

// Values run from 1 to 255 and start over, so with seed 0 byte 254 is 255 and byte 255 is 1 again.
// No byte is zero, which keeps payload distinguishable from zero padding.
std::vector<uint8_t> payloadBytes(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((seed + i) % 255 + 1);
  return bytes;
}

namespace {

gcs::HLOp imageRun(Kind kind, size_t payload, uint8_t seed) {
  gcs::HLOp op;
  op.kind = kind;
  op.payload = payloadBytes(payload, seed);
  return op;
}

}  // namespace

gcs::HLOp runGlobal(size_t payload, uint8_t seed) { return imageRun(Kind::RunGlobal, payload, seed); }
gcs::HLOp clusterRun(size_t payload, uint8_t seed) { return imageRun(Kind::ClusterRun, payload, seed); }

gcs::HLOp runLocalOnCore(size_t payload, uint32_t core, uint8_t seed) {
  gcs::HLOp op = imageRun(Kind::RunLocalOnCore, payload, seed);
  op.core = core;
  return op;
}

gcs::HLOp runLocal(size_t payload, uint32_t imemDmaSize, std::array<uint64_t, 4> coreImemAddr, uint8_t seed) {
  gcs::HLOp op = imageRun(Kind::RunLocal, payload, seed);
  op.imem_dma_size = imemDmaSize;
  op.core_imem_addr = coreImemAddr;
  return op;
}

gcs::HLOp syncOp() { return ofKind(static_cast<uint32_t>(Kind::Sync)); }

gcs::HLOp copyData(uint64_t src, uint64_t dst, uint32_t size) {
  gcs::HLOp op = ofKind(static_cast<uint32_t>(Kind::CopyData));
  op.src = src;
  op.dst = dst;
  op.size = size;
  return op;
}

// Takes a plain number so that tests can also make kinds the builder does not know.
gcs::HLOp ofKind(uint32_t kind) {
  gcs::HLOp op;
  op.kind = static_cast<Kind>(kind);
  return op;
}

gcs::GcAbi fullAbi() { return gcs::parseAbi(fullAbiText()); }

// Words 0 to 4 hold the image size and the four core addresses; words 5 to 7 belong to no entry.
gcs::StartInfoLayout fullLayout() {
  gcs::StartInfoLayout layout;
  layout.words = 8;
  layout.imem_dma_size_offset = 0;
  layout.core_imem_addr_offset = {1, 2, 3, 4};
  layout.total_words = 4096;
  return layout;
}

std::vector<std::string> opTexts(const std::vector<gcs::ScenarioOp>& ops) {
  std::vector<std::string> texts;
  for (const gcs::ScenarioOp& op : ops) {
    std::string text = std::string(gcs::opName(op.op)) + "(";
    for (uint32_t i = 0; i < op.param_count; ++i) {
      if (i != 0) text += ", ";
      text += std::string(op.params[i].name) + "=" + std::to_string(op.params[i].value);
    }
    texts.push_back(text + ")");
  }
  return texts;
}

}  // namespace gc_test
