/*
 * Takes fuzz bytes apart into an interface text and op lists, builds scenario images from them and
 * aborts when an image or an exception is not what the builder promises. splitInput decodes the
 * input, and buildOneInput then builds the same lists twice: against the parsed text, where only
 * the form of the images is checked, and against a fixed interface, where the images are also
 * decoded and compared with the ops. makeInput writes the record layout that readLists reads, so a
 * change to one needs the same change in the other. writeSeeds uses it to store examples.
 */
#include "gc_scenario_harness.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "emu/scenario_decoder.h"
#include "global_core/gc_abi.h"
#include "global_core/link_error.h"
#include "global_core/scenario_linking.h"
#include "scenario_round_trip.h"
#include "test_abi.h"

namespace gc_fuzz {
namespace {

namespace gcs = quenlark::gc_scenario;
using Kind = gcs::HLOp::Kind;
using Lists = std::vector<std::vector<gcs::HLOp>>;

// The first occurrence ends the text. Valid JSON cannot hold these bytes, since '#' may stand only
// inside a string and a raw newline may not.
constexpr std::string_view kSeparator = "\n#ops\n";
// Enough for images of every shape; more would only slow the fuzzer down.
constexpr size_t kPayloadBudget = size_t{1} << 18;
// A document may ask for start-info blocks of up to 4 GiB per slot, which is
// within the image format; building such images would only measure memory.
constexpr uint32_t kMaxFuzzedBlockWords = 1u << 16;

// Aborts rather than throws: buildOneInput calls checkImages inside a try block that takes any
// std::runtime_error for a refusal, and would swallow the report.
[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "gc_fuzz: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Little-endian fields; an exhausted reader gives zeros.
class Reader {
 public:
  // Borrows the bytes, which must outlive the reader.
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Sizes and addresses are coded so that the values the builder tests for
// (multiples of 4, 16, 64, aligned addresses, limits) are a flip away.
uint32_t scaled(uint16_t v, uint32_t unit) { return (v & 1) != 0 ? v >> 1 : (v >> 1) * unit; }
// A shift byte, then a 32-bit mantissa: shift 12 and mantissa 1 give 0x1000. Shifts of 40 and more
// wrap round, and bits pushed past the 64th are lost.
uint64_t address(Reader& in) {
  const uint8_t shift = in.u8();
  return uint64_t{in.u32()} << (shift % 40);
}

// Bytes run from 1 to 251 and are never zero, so payload differs from zero padding. Each seed
// starts 7 further on: seed 0 begins 1, 2, 3 and seed 1 begins 8, 9, 10.
std::vector<uint8_t> pattern(size_t size, size_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((seed * 7 + i) % 251 + 1);
  return bytes;
}

size_t listCount(uint8_t flags) { return (flags >> 4) & 3; }

// Each record starts with a head byte: the low three bits pick the kind, the upper five the list.
// A record cut short by the end of the input still becomes an op, with zeros for its missing
// fields.
Lists readLists(uint8_t flags, Reader& in) {
  Lists lists(listCount(flags));
  // With any other number of lists the mirror bit has no effect.
  const bool mirror = (flags & 0x40) != 0 && lists.size() == 2;
  size_t budget = kPayloadBudget;
  for (size_t record = 0; !in.empty(); ++record) {
    const uint8_t head = in.u8();
    // Code 7 gives a kind value far from the other seven; makeInput folds each kind above 6 into
    // this code.
    const uint32_t kinds[] = {0, 1, 2, 3, 4, 5, 6, 0xFFFFFFFF};
    gcs::HLOp op;
    op.kind = static_cast<Kind>(kinds[head & 7]);
    size_t payload = 0;
    switch (op.kind) {
      case Kind::RunLocal:
        // A field of 8 means 4 units, so 16 bytes; a field of 9 is odd and means 4 bytes as they
        // are.
        payload = scaled(in.u16(), 4);
        op.imem_dma_size = scaled(in.u16(), 64);
        for (uint64_t& a : op.core_imem_addr) a = address(in);
        break;
      case Kind::RunLocalOnCore:
        payload = in.u16();
        op.core = in.u8();
        break;
      case Kind::RunGlobal:
      case Kind::ClusterRun: payload = in.u16(); break;
      case Kind::CopyData:
        op.src = address(in);
        op.dst = address(in);
        op.size = scaled(in.u16(), 16);
        break;
      default: break;
    }
    // An op over the budget ends the reading, and the ops before it are kept. Testing before the
    // subtraction keeps the unsigned budget from wrapping.
    if (payload > budget) break;
    budget -= payload;
    op.payload = pattern(payload, record);
    // With no lists the records are still walked but dropped; going on would take a remainder by
    // zero below.
    if (lists.empty()) continue;
    // Mirrored, both lists hold the same rendezvous in the same order, which records dealt to
    // single lists would seldom reach.
    const bool rendezvous = op.kind == Kind::Sync || op.kind == Kind::ClusterRun;
    if (mirror && rendezvous) {
      lists[0].push_back(op);
      lists[1].push_back(std::move(op));
    } else {
      // The list number wraps: a head of 0x18 names list 3, which is list 1 of two.
      lists[(head >> 3) % lists.size()].push_back(std::move(op));
    }
  }
  return lists;
}

// The fixed interfaces: the tests' full one at several chunk lengths, some
// with a two-word NOP.
const gcs::GcAbi& fixedInterface(uint8_t flags) {
  // Built on the first call and kept for the process, so the returned reference stays valid.
  static const std::vector<gcs::GcAbi> interfaces = [] {
    std::vector<gcs::GcAbi> all;
    const uint32_t chunks[] = {16, 7, 5, 3, 2, 1, 16, 4};
    for (size_t i = 0; i < 8; ++i) {
      gcs::GcAbi abi = gcs::parseAbi(gc_test::fullAbiText());
      abi.scenario_chunk = chunks[i];
      // Entries 6 and 7 repeat no other entry: they alone have the longer NOP, at chunk lengths 16
      // and 4.
      if (i >= 6) {
        abi.ops["NOP"].words = 2;
        abi.ops["NOP"].fields.push_back({"filler", 40, 8, true, 0x5A});
      }
      all.push_back(std::move(abi));
    }
    return all;
  }();
  return interfaces[flags & 7];
}

// Checks the form of each image: one per list, a size in whole 64-byte units, and the words in
// front. What follows the command area is not looked at here.
void checkImages(const std::vector<gcs::LinkedScenario>& linked, size_t lists) {
  if (linked.size() != lists) broken(std::to_string(linked.size()) + " images for " + std::to_string(lists) + " lists");
  for (const gcs::LinkedScenario& scenario : linked) {
    const size_t wordBytes = 4 * scenario.words.size();
    // Rounds up to 64 bytes: 20 words are 80 bytes and take an area of 128.
    const size_t area = (wordBytes + 63) / 64 * 64;
    if (scenario.blob.size() % 64 != 0 || scenario.blob.size() < area || scenario.blob.size() > 0xFFFFFFFFu) {
      broken("image of " + std::to_string(scenario.blob.size()) + " bytes for " + std::to_string(wordBytes) +
             " bytes of words");
    }
    // Words lie lowest byte first, and the rest of the area must be zero. The size check above
    // keeps the index inside the blob.
    for (size_t i = 0; i < area; ++i) {
      const uint8_t expected = i < wordBytes ? static_cast<uint8_t>(scenario.words[i / 4] >> (8 * (i % 4))) : 0;
      if (scenario.blob[i] != expected) broken("command area byte " + std::to_string(i) + " differs from the words");
    }
  }
}

bool endsWithSync(const std::vector<gcs::HLOp>& ops) { return !ops.empty() && ops.back().kind == Kind::Sync; }

// Indexes linked by list number, so checkImages must have confirmed the count first.
void checkReadBack(const std::vector<gcs::LinkedScenario>& linked, const Lists& lists, const gcs::GcAbi& abi) {
  const bool dual = lists.size() == 2;
  // One list ending in Sync is not enough. In the dual seeds only the right list does, so the flag
  // is true for both.
  const bool trailingSync = dual && !(endsWithSync(lists[0]) && endsWithSync(lists[1]));
  for (size_t gc = 0; gc < lists.size(); ++gc) {
    std::string mismatch;
    try {
      mismatch =
          gc_test::roundTripMismatch(lists[gc], dual, trailingSync, emu::gc::decodeScenario(linked[gc].blob, abi));
    } catch (const emu::gc::DecodeError& e) {
      // An image the decoder refuses counts as a mismatch, so it is reported with its image
      // number.
      mismatch = e.what();
    }
    if (!mismatch.empty()) broken("image " + std::to_string(gc) + " does not read back: " + mismatch);
  }
}

// Keeps the low 16 bits only: a length of 70000 would be written as 4464.
void putU16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// The inverse of scaled: 128 in units of 64 becomes 4, and 6 in units of 4 becomes 13. A value
// that is no such multiple survives only below 0x8000.
void putScaled(std::vector<uint8_t>& out, uint64_t value, uint32_t unit) {
  // The quotient must stay below 0x8000, as the field gives one of its 16 bits to the flag.
  putU16(out, value % unit == 0 && value / unit < 0x8000 ? static_cast<uint32_t>(value / unit) << 1
                                                         : static_cast<uint32_t>(value) << 1 | 1);
}

void putAddress(std::vector<uint8_t>& out, uint64_t value) {
  // Looks for the smallest shift that leaves at most 32 bits and drops no set bit: 0x20000 needs
  // none, 0x100000000 needs 1. An address with more significant bits than that has no exact code
  // and ends at shift 39.
  uint8_t shift = 0;
  while (shift < 39 && ((value >> shift) > 0xFFFFFFFFu || ((value >> shift) << shift) != value)) ++shift;
  out.push_back(shift);
  const auto m = static_cast<uint32_t>(value >> shift);
  putU16(out, m & 0xFFFF);
  putU16(out, m >> 16);
}

}  // namespace

// The text is a view into data, so the caller must keep the bytes alive as long as the Input.
Input splitInput(const uint8_t* data, size_t size) {
  Input input;
  if (size == 0) return input;
  input.flags = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t split = rest.find(kSeparator);
  input.text = rest.substr(0, split);
  // An empty reader for input without a separator: the flags still decide how many lists there
  // are, all of them empty.
  Reader records(data + 1, 0);
  if (split != std::string_view::npos) {
    // Skips the flags byte, the text and the separator: after 10 bytes of text the records start
    // at 17.
    const size_t at = 1 + split + kSeparator.size();
    records = Reader(data + at, size - at);
  }
  input.lists = readLists(input.flags, records);
  return input;
}

Outcome buildOneInput(const uint8_t* data, size_t size) {
  Outcome outcome;
  if (size == 0) return outcome;
  const Input input = splitInput(data, size);
  const uint8_t flags = input.flags;
  const std::string_view text = input.text;
  const Lists& lists = input.lists;

  gcs::GcAbi abi;
  try {
    abi = gcs::parseAbi(text);
    outcome.textAccepted = true;
  } catch (const gcs::LinkError& e) {
    // This handler must stand before the one for std::runtime_error, which would also catch a
    // LinkError and pass it off as a refused text.
    broken(std::string("the document reader threw a LinkError: ") + e.what());
  } catch (const std::runtime_error&) {
  }
  if (outcome.textAccepted && abi.lc_start_info_words <= kMaxFuzzedBlockWords) {
    try {
      const std::vector<gcs::LinkedScenario> linked = gcs::buildScenarios({abi, lists});
      checkImages(linked, lists.size());
      outcome.builtWithText = true;
    } catch (const std::runtime_error&) {
      // LinkError included: refusing is the builder's right. Nothing else
      // may end a build.
    }
  }

  // Runs whether or not the text was accepted, so a broken document does not waste the op records.
  const gcs::GcAbi& fixed = fixedInterface(flags);
  std::vector<gcs::LinkedScenario> linked;
  try {
    linked = gcs::buildScenarios({fixed, lists});
  } catch (const gcs::LinkError&) {
    // A LinkError refuses the ops themselves, which is allowed; builtWithFixed stays false.
    return outcome;
  } catch (const std::runtime_error& e) {
    broken(std::string("the fixed interface describes every op, yet: ") + e.what());
  }
  checkImages(linked, lists.size());
  checkReadBack(linked, lists, fixed);
  outcome.builtWithFixed = true;
  return outcome;
}

// Payload contents are not stored, only lengths. The flags must name as many lists as are given,
// and with the mirror bit set on a pair a rendezvous present in both lists would be read twice
// into each.
std::vector<uint8_t> makeInput(uint8_t flags, const std::string& abiText, const Lists& lists) {
  std::vector<uint8_t> out = {flags};
  out.insert(out.end(), abiText.begin(), abiText.end());
  out.insert(out.end(), kSeparator.begin(), kSeparator.end());
  for (size_t list = 0; list < lists.size(); ++list) {
    for (const gcs::HLOp& op : lists[list]) {
      const auto kind = static_cast<uint32_t>(op.kind);
      const uint8_t code = kind <= 6 ? static_cast<uint8_t>(kind) : 7;
      out.push_back(static_cast<uint8_t>(code | list << 3));
      switch (op.kind) {
        case Kind::RunLocal:
          putScaled(out, op.payload.size(), 4);
          putScaled(out, op.imem_dma_size, 64);
          for (const uint64_t a : op.core_imem_addr) putAddress(out, a);
          break;
        case Kind::RunLocalOnCore:
          putU16(out, static_cast<uint32_t>(op.payload.size()));
          out.push_back(static_cast<uint8_t>(op.core));
          break;
        case Kind::RunGlobal:
        case Kind::ClusterRun: putU16(out, static_cast<uint32_t>(op.payload.size())); break;
        case Kind::CopyData:
          putAddress(out, op.src);
          putAddress(out, op.dst);
          putScaled(out, op.size, 16);
          break;
        default: break;
      }
    }
  }
  return out;
}

std::vector<std::string> writeSeeds(const std::string& directory) {
  auto op = [](Kind kind, size_t payload = 0) {
    gcs::HLOp result;
    result.kind = kind;
    // The zero bytes do not matter, because reading the seed fills in the pattern.
    result.payload.resize(payload);
    return result;
  };
  gcs::HLOp local = op(Kind::RunLocal, 16);
  local.imem_dma_size = 128;
  local.core_imem_addr = {0x1000, 0x2000, 0x3000, 0x4000};
  gcs::HLOp onCore = op(Kind::RunLocalOnCore, 200);
  onCore.core = 2;
  gcs::HLOp copy = op(Kind::CopyData);
  copy.src = 0x1000;
  copy.dst = 0x20000;
  copy.size = 0x40;
  const gcs::HLOp sync = op(Kind::Sync);
  const std::vector<gcs::HLOp> single = {op(Kind::RunGlobal, 100), local, local, local, sync, copy, onCore,
                                         op(Kind::RunGlobal, 120)};
  // Both lists meet in the same order, a ClusterRun of 300 bytes and then a Sync, with different
  // ops in between.
  const std::vector<gcs::HLOp> left = {op(Kind::RunGlobal, 64), op(Kind::ClusterRun, 300), sync, local};
  const std::vector<gcs::HLOp> right = {local, local, op(Kind::ClusterRun, 300), copy, sync};

  nlohmann::json noStartInfo = gc_test::fullAbiDocument();
  noStartInfo.erase("lc_start_info");
  nlohmann::json smallChunk = gc_test::fullAbiDocument();
  // Matches the seed's flags 0x13, whose low bits pick the fixed interface of chunk length 3.
  smallChunk["rmem"]["scenario_chunk"] = 3;
  // In the flags, the high digit is the number of lists and the low digit the fixed interface:
  // 0x27 is two lists, chunk length 4 and the two-word NOP.
  const struct {
    const char* name;
    uint8_t flags;
    std::string text;
    Lists lists;
  } seeds[] = {
      {"single", 0x10, gc_test::fullAbiText(), {single}},
      {"single_chunk3", 0x13, smallChunk.dump(2), {single}},
      {"dual", 0x21, gc_test::fullAbiText(), {left, right}},
      {"dual_two_word_nop", 0x27, gc_test::fullAbiDocument().dump(1), {left, right}},
      {"three", 0x32, gc_test::fullAbiText(), {single, {sync}, {}}},
      {"no_start_info", 0x10, noStartInfo.dump(), {{op(Kind::RunGlobal, 10), copy}}},
  };
  std::vector<std::string> written;
  for (const auto& seed : seeds) {
    const std::vector<uint8_t> bytes = makeInput(seed.flags, seed.text, seed.lists);
    const std::string path = (std::filesystem::path(directory) / (std::string("seed_") + seed.name)).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (out.good()) written.push_back(path);
  }
  return written;
}

}  // namespace gc_fuzz
