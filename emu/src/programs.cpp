/*
 * Supplies the programs an emulated core can run, each a callable that works through a
 * ProgramContext and returns false on failure. Some are fixed actions: a copy, a copy with one
 * added to each byte, or a record of the run's circumstances. The interpreters instead start a
 * fresh Machine that fetches words from card memory and carries them out until a closing word.
 */
#include "emu/programs.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "emu/isa.h"

namespace emu::programs {

namespace {

using namespace emu::isa;

// Counts across nested calls and hand-overs, skipped words included, so a loop ends with a fault.
constexpr uint64_t kMostWords = 1 << 20;
// The outermost program is depth 0, so depth 4 still runs and depth 5 fails.
constexpr int kDeepestCall = 4;
constexpr uint64_t kAddressBits = (uint64_t{1} << 40) - 1;

// One run of the interpreter over one program and what it calls.
class Machine {
 public:
  explicit Machine(ProgramContext& context) : context_(context) {
    if (const auto rmem = context.section("RMEM")) rmem_ = rmem->address;
  }

  // Runs one program from its first word to its closing word. The marker, the value flag and the
  // hand-over belong to this run, but the registers are members: what a called program leaves in
  // them is what its caller goes on with.
  bool run(uint64_t at, int depth) {
    if (depth > kDeepestCall) return fail(at, "calls nested too deep");
    bool marked = false;
    bool afterValue = false;
    std::optional<uint64_t> handOver;
    for (;; at += 8) {
      if (++executed_ > kMostWords) return fail(at, "no closing word within a million words");
      uint64_t word = 0;
      // Words are fetched one at a time as they are reached, so an earlier move can change words
      // still ahead.
      if (!context_.read(at, &word, sizeof word)) return fail(at, "the program runs outside the card's memory");
      const bool wasValue = afterValue;
      // Cleared for every word, so even a filler between a value word and its write breaks the
      // pair.
      afterValue = false;
      if (word == 0 || word == kFiller) continue;
      const uint32_t low = static_cast<uint32_t>(word);
      switch (opcodeOf(word)) {
        case kValue:
          value_ = low;
          afterValue = true;
          break;
        case kRmemWrite: {
          if (!wasValue) return fail(at, "an RMEM write without its value word");
          if (!rmemWrite(rmemIndex(word, context_.hardwareName()), value_)) return fail(at, "RMEM out of reach");
          break;
        }
        case kMarker: marked = true; break;
        case kClose:
          if (!marked) return fail(at, "a closing word before any marker");
          // A hand-over starts after this program has closed and its result becomes this run's
          // result. It counts as one level deeper.
          return !handOver || run(*handOver, depth + 1);
        // The low and high words each replace their own part of the address and keep the other, so
        // they may come in either order.
        case kSourceLow: source_ = (source_ & ~uint64_t{0xFFFFFFFF}) | low; break;
        case kSourceHigh: source_ = (source_ & 0xFFFFFFFF) | (uint64_t{low & 0xFF} << 32); break;
        case kTargetLow: target_ = (target_ & ~uint64_t{0xFFFFFFFF}) | low; break;
        case kTargetHigh: target_ = (target_ & 0xFFFFFFFF) | (uint64_t{low & 0xFF} << 32); break;
        case kHighBytes:
          source_ = (source_ & 0xFFFFFFFF) | (uint64_t{low & 0xFF} << 32);
          target_ = (target_ & 0xFFFFFFFF) | (uint64_t{(low >> 8) & 0xFF} << 32);
          break;
        case kAddRmemToSource:
        case kAddRmemToTarget: {
          uint32_t add = 0;
          if (!rmemRead(low, add)) return fail(at, "RMEM out of reach");
          uint64_t& reg = opcodeOf(word) == kAddRmemToSource ? source_ : target_;
          // Addresses wrap at 40 bits: 0xFFFFFFFFFF plus 1 gives 0.
          reg = (reg + add) & kAddressBits;
          break;
        }
        case kLengthFromRmem:
          if (!rmemRead(low, length_)) return fail(at, "RMEM out of reach");
          break;
        case kCopy:
        case kAddOne:
          // A length of 0 in the word selects the length loaded from RMEM.
          if (!move(opcodeOf(word) == kAddOne, low == 0 ? length_ : low))
            return fail(at, fmt::format("a move from 0x{:x} to 0x{:x} outside the card's memory", source_, target_));
          break;
        case kCall:
          // The failing inner run has already reported its fault, so none is added here.
          if (!run(source_, depth + 1)) return false;
          break;
        // Takes the source as it stands now; later changes to it do not move the hand-over, but
        // another such word replaces it.
        case kHandOverAtClose: handOver = source_; break;
        default: return fail(at, fmt::format("unknown word 0x{:016x}", word));
      }
    }
  }

 private:
  bool fail(uint64_t at, const std::string& why) {
    context_.fault(at, why);
    return false;
  }
  // An rmem_ of 0 means the context gave no RMEM section, and access fails. The index is widened
  // before it is multiplied, so large ones do not wrap at 32 bits.
  bool rmemWrite(uint32_t index, uint32_t v) { return rmem_ != 0 && context_.write(rmem_ + 4 * uint64_t{index}, &v, 4); }
  bool rmemRead(uint32_t index, uint32_t& v) { return rmem_ != 0 && context_.read(rmem_ + 4 * uint64_t{index}, &v, 4); }
  bool move(bool addOne, uint32_t size) {
    std::vector<uint8_t> bytes(size);
    // The whole source is read before anything is written, so overlapping ranges copy correctly.
    if (!context_.read(source_, bytes.data(), size)) return false;
    if (addOne)
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(b + 1);
    return context_.write(target_, bytes.data(), size);
  }

  ProgramContext& context_;
  uint64_t rmem_ = 0;
  uint64_t executed_ = 0;
  uint32_t value_ = 0;
  uint32_t length_ = 0;
  uint64_t source_ = 0;
  uint64_t target_ = 0;
};

Program transform(uint64_t from, uint64_t to, uint64_t size, bool addOne) {
  return [=](ProgramContext& context) {
    std::vector<uint8_t> bytes(size);
    if (!context.read(from, bytes.data(), size)) return false;
    if (addOne)
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(b + 1);
    return context.write(to, bytes.data(), size);
  };
}

EchoRecord recordOf(const ProgramContext& context) {
  EchoRecord record;
  record.cluster = static_cast<uint32_t>(context.core().cluster);
  record.core = static_cast<uint32_t>(context.core().core);
  record.lockId = context.lockId();
  record.runIndex = context.runIndex();
  record.commandQueueAddress = context.commandQueueAddress();
  return record;
}

}  // namespace

Program copy(uint64_t from, uint64_t to, uint64_t size) { return transform(from, to, size, false); }

Program addOne(uint64_t from, uint64_t to, uint64_t size) { return transform(from, to, size, true); }

Program echo(uint64_t address) {
  return [address](ProgramContext& context) {
    const EchoRecord record = recordOf(context);
    return context.write(address, &record, sizeof record);
  };
}

Program echoInto(const std::string& section, uint64_t offset) {
  return [section, offset](ProgramContext& context) {
    const auto span = context.section(section);
    // The offset is compared first because the subtraction would wrap for an offset past the end.
    if (!span || offset > span->size || span->size - offset < sizeof(EchoRecord)) {
      context.fault(0, "no " + section + " section to echo into");
      return false;
    }
    const EchoRecord record = recordOf(context);
    return context.write(span->address + offset, &record, sizeof record);
  };
}

Program interpreter(const std::string& section) {
  return [section](ProgramContext& context) {
    // The section is looked up at each run, not when the program is made.
    const auto span = context.section(section);
    if (!span) {
      context.fault(0, "no " + section + " section to run");
      return false;
    }
    return Machine(context).run(span->address, 0);
  };
}

Program interpreterAt(uint64_t address) {
  // Each run gets a new Machine, so registers and the word count start at zero.
  return [address](ProgramContext& context) { return Machine(context).run(address, 0); };
}

}  // namespace emu::programs
