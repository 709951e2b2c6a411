/*
 * Turns a scenario image back into the ops it was written from and the high-level ops they stand
 * for. A first pass walks the command words from word 0 to HALT, telling ops apart by their fixed
 * fields. A second pass replays those ops in order and matches each run with its data slot, the
 * slots lying end to end after the command area. The second pass needs the op list and the area
 * size from the first, and both fill one result. A broken rule ends the decoding with a
 * DecodeError, so a partial result is not returned.
 */
#include "emu/scenario_decoder.h"

#include <algorithm>
#include <cstdint>

namespace emu::gc {

// Ops are looked up in the ABI under these names, and readSlots compares the same strings. An ABI
// op under another name is not a candidate, so its words fail to match.
const char* const kOpNames[] = {"SET_IMEM_DMA_SIZE",
                                "SET_BATCH_COUNT",
                                "RUN_LOCAL",
                                "RUN_LOCAL_ON_CORE",
                                "WAIT_LOCAL",
                                "SYNC_CLUSTER",
                                "RUN_GLOBAL",
                                "RUN_CLUSTER",
                                "NOP",
                                "HALT",
                                "COPY_DATA"};

namespace {

using gcs::AbiField;
using gcs::GcAbi;
using gcs::HLOp;
using gcs::OpLayout;
using Kind = HLOp::Kind;

// The order counts: the name at index i supplies core_imem_addr[i] in readRunLocal.
const char* const kCoreEntries[] = {"core0_imem_addr", "core1_imem_addr", "core2_imem_addr", "core3_imem_addr"};

[[noreturn]] void fail(const std::string& what) { throw DecodeError(what); }

// Rounds up to a multiple of 64: 0 stays 0, 1 and 64 give 64, 65 gives 128.
size_t align64(size_t n) { return (n + 63) / 64 * 64; }

// Builds the word from bytes, lowest first, so neither host byte order nor alignment matters. The
// bound is tested by subtraction because byte + 4 could wrap.
uint32_t readWord(const std::vector<uint8_t>& blob, size_t byte) {
  if (byte > blob.size() || blob.size() - byte < 4) fail("word at byte " + std::to_string(byte) + " lies past the image");
  return static_cast<uint32_t>(blob[byte]) | static_cast<uint32_t>(blob[byte + 1]) << 8 |
         static_cast<uint32_t>(blob[byte + 2]) << 16 | static_cast<uint32_t>(blob[byte + 3]) << 24;
}

// A field must lie inside one word of its op. Bit 40 with width 8 takes bits 8 to 15 of word 1 and
// fits; bit 28 with width 8 would end at bit 36 and does not. The sum is done in 64 bits so that a
// huge width cannot wrap it.
bool fieldFits(const OpLayout& layout, const AbiField& f) {
  return f.bit / 32 < layout.words && f.bit % 32 + uint64_t{f.width} <= 32;
}

// Expects a field that passed fieldFits. Bit 36 with width 4 reads the op's word 1, shifts it
// right by 4 and masks with 0xF. Width 32 skips the mask, since shifting a 32-bit one by 32 is
// undefined.
uint32_t extract(const std::vector<uint8_t>& blob, size_t opWord, const AbiField& f) {
  const uint32_t word = readWord(blob, 4 * (opWord + f.bit / 32));
  const uint32_t shifted = word >> (f.bit % 32);
  return f.width >= 32 ? shifted : shifted & ((uint32_t{1} << f.width) - 1);
}

// Indexes the image unchecked, so the caller must first make sure that `to` is not past its end.
void requireZero(const std::vector<uint8_t>& blob, size_t from, size_t to, const std::string& what) {
  for (size_t i = from; i < to; ++i) {
    if (blob[i] != 0) fail(what + ": byte " + std::to_string(i) + " is not zero");
  }
}

// Works for one run: it keeps references to the image and the ABI, which must outlive it, and
// moves its result out at the end.
class Decoder {
 public:
  Decoder(const std::vector<uint8_t>& blob, const GcAbi& abi, bool wholeImage)
      : blob_(blob), abi_(abi), wholeImage_(wholeImage) {
    if (abi.scenario_chunk == 0) fail("chunk of 0 words");
    // Packed addresses are widened by this shift.
    if (abi.addr_shift == 0 || abi.addr_shift > 31) fail("address shift of " + std::to_string(abi.addr_shift));
    // known_ keeps pointers into abi.ops, so the map must not change while the decoder lives.
    for (const char* name : kOpNames) {
      const auto found = abi.ops.find(name);
      if (found != abi.ops.end()) known_.push_back({name, &found->second});
    }
    const auto nop = abi.ops.find("NOP");
    nop_ = nop == abi.ops.end() ? nullptr : &nop->second;
  }

  // The slots start where the command area ends, so the walk must come first.
  DecodedScenario run() {
    walkCommands();
    readSlots();
    return std::move(result_);
  }

 private:
  struct Known {
    std::string name;
    const OpLayout* layout;
  };

  // One to three bytes left over at the end of the image make no word.
  size_t availableWords() const { return blob_.size() / 4; }

  // True when every usable fixed field holds its value and there is at least one. Without that
  // second condition a layout with no fixed field would match anywhere. It also shuts out layouts
  // of 0 words, so a matched op moves the walk forward.
  bool fixedFieldsMatch(const OpLayout& layout, size_t at, bool firstWordOnly) const {
    bool any = false;
    for (const AbiField& f : layout.fields) {
      if (!f.has_value || !fieldFits(layout, f)) continue;
      if (firstWordOnly && f.bit / 32 != 0) continue;
      any = true;
      if (extract(blob_, at, f) != f.value) return false;
    }
    return any;
  }

  // Padding is the first word of a NOP, one word at a time.
  bool isPadding(size_t at) const { return nop_ != nullptr && nop_->words > 0 && fixedFieldsMatch(*nop_, at, true); }

  // Returns every op that could start here, so that the caller can refuse an ambiguous position.
  // Ops longer than the rest of the image are left out before their fields are read.
  std::vector<const Known*> candidates(size_t at) const {
    std::vector<const Known*> found;
    for (const Known& known : known_) {
      if (known.name == "NOP" || at + known.layout->words > availableWords()) continue;
      if (fixedFieldsMatch(*known.layout, at, false)) found.push_back(&known);
    }
    return found;
  }

  void walkCommands() {
    const uint64_t chunk = abi_.scenario_chunk;
    // Where the padding before the next op began; none yet at kNoPadding.
    constexpr size_t kNoPadding = SIZE_MAX;
    size_t paddingStart = kNoPadding;
    size_t at = 0;
    for (;;) {
      if (at >= availableWords()) fail("the command words end without HALT");
      // Looked up before the padding test so that a word which reads both as padding and as an op
      // is refused.
      const std::vector<const Known*> found = candidates(at);
      const std::string where = " at word " + std::to_string(at);
      if (isPadding(at)) {
        if (!found.empty()) fail("padding and " + found.front()->name + " both match" + where);
        if (paddingStart == kNoPadding) paddingStart = at;
        ++at;
        ++result_.padding_words;
        continue;
      }
      if (found.size() != 1) fail(std::to_string(found.size()) + " ops match" + where);
      const Known& op = *found.front();
      const uint64_t words = op.layout->words;
      if (paddingStart != kNoPadding) {
        // Padding runs to the chunk's end, and only for an op that would not
        // have fit in what was left of it.
        const uint64_t start = paddingStart % chunk;
        // With chunks of 16 words, a 4-word op after padding from word 13 needs exactly 3 padding
        // words, and 13 + 4 exceeds 16, so it passes. From word 12 the op would have fitted, so
        // padding there is refused.
        if (at - paddingStart != chunk - start || start + words <= chunk) {
          fail("padding of " + std::to_string(at - paddingStart) + " words before " + op.name + where);
        }
      } else if (at % chunk + words > chunk) {
        fail(op.name + " straddles a chunk boundary" + where);
      }
      paddingStart = kNoPadding;
      DecodedOp decoded{op.name, {}, at};
      for (const AbiField& f : op.layout->fields) {
        if (f.has_value) continue;
        // A fixed field that does not fit is merely skipped in matching, but a parameter that does
        // not fit would lose its value, so it is an error.
        if (!fieldFits(*op.layout, f)) fail(op.name + " field '" + f.name + "' does not fit its op");
        const uint32_t value = extract(blob_, at, f);
        // A name may appear in several fields of one op, provided they carry the same value.
        const auto [entry, added] = decoded.params.emplace(f.name, value);
        if (!added && entry->second != value) fail(op.name + " carries two values for '" + f.name + "'" + where);
      }
      result_.ops.push_back(std::move(decoded));
      at += words;
      // HALT is already stored here, so readSlots sees it as the last op.
      if (op.name == "HALT") break;
    }
    result_.command_words = at;
    // 18 command words take 72 bytes, so the area is 128 bytes and bytes 72 to 127 must be zero.
    result_.command_area = align64(4 * at);
    if (result_.command_area > blob_.size()) fail("the command area runs past the image");
    requireZero(blob_, 4 * at, result_.command_area, "command area padding");
  }

  uint32_t param(const DecodedOp& op, const std::string& name) const {
    const auto found = op.params.find(name);
    if (found == op.params.end()) fail(op.name + " at word " + std::to_string(op.word) + " has no '" + name + "'");
    return found->second;
  }

  // The next slot must start where the last one ended.
  size_t takeSlot(const DecodedOp& op, size_t bytes) {
    const size_t offset = param(op, "dram_offset");
    if (offset % 64 != 0) fail(op.name + ": slot offset " + std::to_string(offset) + " is not a multiple of 64");
    // Slots follow one another without gap or overlap, in the order of the ops that use them.
    if (offset != slotCursor_) {
      fail(op.name + ": slot at " + std::to_string(offset) + ", expected at " + std::to_string(slotCursor_));
    }
    // The offset is tested against the image size first, so the subtraction after it cannot wrap.
    if (bytes == 0 || bytes % 64 != 0 || offset > blob_.size() || bytes > blob_.size() - offset) {
      fail(op.name + ": slot of " + std::to_string(bytes) + " bytes at " + std::to_string(offset));
    }
    slotCursor_ = offset + bytes;
    return offset;
  }

  // The offsets count words from the start of the start-info block; callers multiply by 4.
  uint32_t startInfoOffset(const std::string& name) const {
    const auto found = abi_.lc_start_info_offsets.find(name);
    if (found == abi_.lc_start_info_offsets.end()) fail("no start-info entry '" + name + "'");
    return found->second;
  }

  // A slot holds idx payload words, then the start-info block, then zeros up to a multiple of 64.
  // With idx 10 and a block of 32 words, that is 168 bytes rounded to 192: payload in bytes 0 to
  // 39, block from 40 to 167. A batch has count such slots in a row, all of one size.
  void readRunLocal(size_t source, const DecodedOp& op, uint32_t count) {
    const uint32_t blockWords = abi_.lc_start_info_words;
    if (blockWords == 0) fail("RUN_LOCAL without a start-info block");
    const size_t idx = param(op, "start_info_idx");
    const size_t slotBytes = align64(4 * (idx + blockWords));
    // The batch's slots must fit in the image before their size is taken.
    if (count > blob_.size() / slotBytes) {
      fail(op.name + ": " + std::to_string(count) + " slots of " + std::to_string(slotBytes) + " bytes");
    }
    const size_t first = takeSlot(op, slotBytes * count);
    // Index 0 is the DMA size and 1 to 4 are the core addresses, which the loops below rely on.
    std::vector<size_t> entries = {startInfoOffset("imem_dma_size")};
    for (const char* name : kCoreEntries) entries.push_back(startInfoOffset(name));
    for (uint32_t k = 0; k < count; ++k) {
      const size_t slot = first + k * slotBytes;
      const size_t block = slot + 4 * idx;
      HLOp hlop;
      hlop.kind = Kind::RunLocal;
      hlop.payload.assign(blob_.begin() + static_cast<ptrdiff_t>(slot), blob_.begin() + static_cast<ptrdiff_t>(block));
      hlop.imem_dma_size = readWord(blob_, block + 4 * entries[0]);
      // Each address is widened to 64 bits before the shift, so its upper bits are kept.
      for (size_t core = 0; core < 4; ++core) {
        hlop.core_imem_addr[core] = uint64_t{readWord(blob_, block + 4 * entries[core + 1])} << abi_.addr_shift;
      }
      // Everything in the slot past the payload but the five entries is zero.
      for (size_t byte = block; byte < slot + slotBytes; ++byte) {
        const size_t word = (byte - block) / 4;
        const bool entry = word < blockWords && std::find(entries.begin(), entries.end(), word) != entries.end();
        if (!entry && blob_[byte] != 0) fail("RUN_LOCAL slot byte " + std::to_string(byte) + " is not zero");
      }
      // The slots of a batch share one source index and differ in slot offset.
      addHLOp(std::move(hlop), op.name, source, slot);
    }
  }

  // announced: the size of the last SET_IMEM_DMA_SIZE, 0 before the first.
  void readImageRun(size_t source, const DecodedOp& op, Kind kind, uint32_t announced) {
    // Zero can mean "none yet" because readSlots refuses sizes below 64.
    if (announced == 0) fail(op.name + " before any SET_IMEM_DMA_SIZE");
    const size_t offset = takeSlot(op, announced);
    HLOp hlop;
    hlop.kind = kind;
    // Here the whole slot is payload, with no start-info block as in RUN_LOCAL.
    hlop.payload.assign(blob_.begin() + static_cast<ptrdiff_t>(offset),
                        blob_.begin() + static_cast<ptrdiff_t>(offset + announced));
    if (kind == Kind::RunLocalOnCore) hlop.core = param(op, "core");
    addHLOp(std::move(hlop), op.name, source, offset);
  }

  // Keeps four lists in step: index i in each describes the same high-level op. Ops without a slot
  // pass 0, which no real slot can have, since the command area in front holds at least HALT.
  void addHLOp(HLOp&& hlop, const std::string& origin, size_t source, size_t slot) {
    result_.hlops.push_back(std::move(hlop));
    result_.origins.push_back(origin);
    result_.source_ops.push_back(source);
    result_.slot_offsets.push_back(slot);
  }

  // Replays the ops with two pieces of state. An announced size stays in force until the next one,
  // while a batch count serves just the RUN_LOCAL right after it.
  void readSlots() {
    slotCursor_ = result_.command_area;
    uint32_t announced = 0;  // none yet
    uint32_t batch = 0;      // no SET_BATCH_COUNT waiting for its RUN_LOCAL
    for (size_t source = 0; source < result_.ops.size(); ++source) {
      // The reference stays valid through the turn because addHLOp grows other lists, not ops.
      const DecodedOp& op = result_.ops[source];
      if (batch != 0 && op.name != "RUN_LOCAL") fail("SET_BATCH_COUNT followed by " + op.name);
      if (op.name == "SET_IMEM_DMA_SIZE") {
        announced = param(op, "size");
        // The largest size allowed is 1023 times 64.
        if (announced < 64 || announced > 65472 || announced % 64 != 0) {
          fail("SET_IMEM_DMA_SIZE of " + std::to_string(announced));
        }
      } else if (op.name == "SET_BATCH_COUNT") {
        batch = param(op, "count");
        // A single run carries no batch op, so 1 is refused; refusing 0 keeps it free to mean "no
        // batch waiting".
        if (batch < 2) fail("SET_BATCH_COUNT of " + std::to_string(batch));
      } else if (op.name == "RUN_LOCAL") {
        readRunLocal(source, op, batch == 0 ? 1 : batch);
        batch = 0;
      } else if (op.name == "RUN_LOCAL_ON_CORE") {
        readImageRun(source, op, Kind::RunLocalOnCore, announced);
      } else if (op.name == "RUN_GLOBAL") {
        readImageRun(source, op, Kind::RunGlobal, announced);
      } else if (op.name == "RUN_CLUSTER") {
        readImageRun(source, op, Kind::ClusterRun, announced);
      } else if (op.name == "WAIT_LOCAL" || op.name == "SYNC_CLUSTER") {
        HLOp hlop;
        hlop.kind = Kind::Sync;
        addHLOp(std::move(hlop), op.name, source, 0);
      } else if (op.name == "COPY_DATA") {
        HLOp hlop;
        hlop.kind = Kind::CopyData;
        // Source and destination are packed addresses and get widened; the size is taken as it
        // stands.
        hlop.src = uint64_t{param(op, "src")} << abi_.addr_shift;
        hlop.dst = uint64_t{param(op, "dst")} << abi_.addr_shift;
        hlop.size = param(op, "size");
        addHLOp(std::move(hlop), op.name, source, 0);
      }
    }
    if (batch != 0) fail("SET_BATCH_COUNT at the end");
    // Without any slot this is the end of the command area. When wholeImage is false, bytes past
    // this point are left unchecked.
    result_.image_bytes = slotCursor_;
    if (wholeImage_ && slotCursor_ != blob_.size()) {
      fail("the slots end at " + std::to_string(slotCursor_) + ", the image at " + std::to_string(blob_.size()));
    }
  }

  const std::vector<uint8_t>& blob_;
  const GcAbi& abi_;
  const bool wholeImage_;
  std::vector<Known> known_;
  const OpLayout* nop_ = nullptr;
  // Byte offset at which the next slot must start.
  size_t slotCursor_ = 0;
  DecodedScenario result_;
};

}  // namespace

DecodedScenario decodeScenario(const std::vector<uint8_t>& blob, const GcAbi& abi, bool wholeImage) {
  return Decoder(blob, abi, wholeImage).run();
}

}  // namespace emu::gc
