#pragma once

// Model files of format version 7 (0x70000) and 7.1 (0x70001) written byte
// by byte from the layout tables: the version 6 file of kpx_v34_files.h
// with the repository hashes, the global-core executor (7.1 only) and the
// relocation records added at their places.

#include <cstdint>
#include <string>
#include <vector>

#include "kpx_bytes.h"
#include "kpx_v34_files.h"

namespace kpxtest {

inline const std::vector<uint8_t> kExecutor = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 9};
inline const std::vector<uint8_t> kAbi = {'a', 'b', 'i', 0, 1};

// The "@GCX" section as a file may hold it.
struct GcxSection {
  uint32_t flags = 1;
  std::vector<uint8_t> executor = kExecutor;
  std::vector<uint8_t> abi = kAbi;
};

// Two entries in key order; the value of "runtime" holds zero bytes. The
// unclean form repeats the key "compiler", which must keep its first value.
inline void repoHashes(Bytes& b, bool pristine) {
  b.word(pristine ? 2 : 3);
  b.str("compiler").raw({'1', 'a', '2', 'b', '3', 'c', '4', 'd'});
  if (!pristine) b.str("compiler").raw({'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'});
  b.str("runtime").raw({'r', 0, 't', 0, 0, 0, 0, 9});
}

inline void gcxSection(Bytes& b, const GcxSection& gcx) {
  b.tag("@GCX", "@GCX").word(gcx.flags);
  b.word(static_cast<uint32_t>(gcx.executor.size())).mark("executor bytes").raw(gcx.executor);
  b.word(Bytes::sumOf(gcx.executor));
  b.word(static_cast<uint32_t>(gcx.abi.size())).mark("abi bytes").raw(gcx.abi).word(Bytes::sumOf(gcx.abi));
  b.boundary("GC Executor");
}

// Two records: one with two blocks, two addresses and two values, one
// empty. The unclean form repeats a block start and a set value and sets
// bits that readers drop (block type 0x3f, nibble bits above 7).
inline void relocationSection(Bytes& b, bool pristine) {
  b.tag("@RLC", "@RLC").word(2);
  b.word(pristine ? 2 : 3);
  b.u64(0x1000).u64(0x100).word(pristine ? 31 : 0x3f).boundary("Block");
  if (!pristine) b.u64(0x1000).u64(0x999).word(1).boundary();
  b.u64(0x2000).u64(0x20).word(2).boundary();
  b.word(2);
  b.u64(0x10).word(2).word(1).word(2).word(0);
  if (pristine) {
    b.word(1).word(7);
  } else {
    b.word(2).word(7).word(7);
  }
  b.boundary("Reloc Addrs");
  b.u64(0x20).word(0).word(1).word(3).word(0).boundary();
  b.word(2).u64(0xdeadbeefcafebabe).u64(1);
  b.word(pristine ? 0x5a : 0xf5a);
  b.word(0).word(0).word(0).word(pristine ? 0xff : 0xfff);
  b.boundary("RelocationInfo");
}

inline Bytes v7File(uint32_t version = 0x70001, bool pristine = false, const GcxSection& gcx = {}) {
  LaterSections later;
  later.afterHeader = [pristine](Bytes& b) { repoHashes(b, pristine); };
  if (version == 0x70001) later.afterMetadata = [gcx](Bytes& b) { gcxSection(b, gcx); };
  later.endOfBundle = [pristine](Bytes& b) { relocationSection(b, pristine); };
  return v5to7File(version, pristine, later);
}

}  // namespace kpxtest
