#pragma once

// Model files of format versions 3, 4 and 5 written byte by byte from the
// layout tables, with every tag and marker remembered by the name a broken
// one is reported under.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kpx_bytes.h"

namespace kpxtest {

// The offset of the first byte in which two files differ, -1 when they are
// equal (a shorter file differs at its end). The checksum slot at
// checksumSlot is compared last, so that the cause of a difference shows
// rather than its sum.
inline long firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t checksumSlot = 16) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (i >= checksumSlot && i < checksumSlot + 4) continue;
    if (a[i] != b[i]) return static_cast<long>(i);
  }
  for (size_t i = checksumSlot; i < checksumSlot + 4 && i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) return static_cast<long>(i);
  }
  return a.size() == b.size() ? -1 : static_cast<long>(std::min(a.size(), b.size()));
}

// A sequence-length axis on the given tensor axis.
inline kpx::SequenceLengthAxis axisOf(kpx::Axis axis) {
  kpx::SequenceLengthAxis a;
  a.type = kpx::SequenceLengthAxisType::SequenceLength;
  a.axis = axis;
  return a;
}

inline const std::vector<uint8_t> kModelMeta = {'a', 'b', 'c'};
inline const std::vector<uint8_t> kBundleMeta = {1, 2, 3, 4};
inline const std::vector<uint8_t> kSection = {9, 8, 7, 6, 5};

// The flags of the first model metadata entry: the four flags, kind 7,
// memory, and a bit above the fields that readers ignore.
inline constexpr uint32_t kModelMetaFlags = 0xfu | 7u << 5 | 1u << 13 | 1u << 20;

// Core flags of the first version-3 core: Multi, PE input 16 (4 in bits
// 2-5), PE output 1, flag, core bits 12 and 14, the ignored bits 16 and 17,
// both cluster bits.
inline constexpr uint32_t kV3CoreFlags = 1u | 4u << 2 | 1u << 10 | 1u << 12 | 1u << 14 | 3u << 16 | 3u << 18;

// A pristine file holds only what the writer itself would write: no bits
// that readers ignore, no values that they read differently.
inline void metadataRecords(Bytes& b, bool pristine) {
  b.tag("@MMA", "@MMA").word(2);
  b.word(pristine ? kModelMetaFlags & ~(1u << 20) : kModelMetaFlags).word(3).raw(kModelMeta).word(Bytes::sumOf(kModelMeta)).boundary("Metadatum");
  b.word(0x10).word(100).word(0).boundary();  // dummy fill: no payload bytes
  b.boundary("Metadata");
}

inline void bodyMetadata(Bytes& b) {
  b.tag("@MTA", "@MTA").word(1).word(3);
  b.word(0x1fe0).word(4).raw(kBundleMeta).word(Bytes::sumOf(kBundleMeta)).boundary();
  b.boundary();
}

// A version 3 file: model metadata, then `bundles` equal bundles.
inline Bytes v3File(uint32_t bundles = 1, bool pristine = false) {
  const uint32_t reserved = pristine ? 0 : 0xdead;
  Bytes b;
  b.headerShort(0x30000, 2, 0x80500);
  metadataRecords(b, pristine);
  b.tag("@BDY", "@BDY").word(bundles);
  for (uint32_t n = 0; n < bundles; ++n) {
    bodyMetadata(b);
    b.tag("@CRE", "@CRE").word(2);
    b.word(0x10001).word(pristine ? kV3CoreFlags & ~(3u << 16) : kV3CoreFlags).u64(0x1000).u64(0x2000).u64(0x300000000000).boundary("Core");
    // Mode 3 (read as Error); the writer always adds the own core's bit.
    b.word(0x20002).word(pristine ? 3u | 1u << 13 : 3u).u64(0).u64(0).u64(0).boundary();
    b.boundary("Cores");

    b.tag("@IPT", "@IPT").word(2);
    // Channel-wise, Efficient, ioType Hidden; a target with mode 3 and a
    // reserved word that must be skipped unread.
    b.str("in0").word(1).target(0x10001, 0x1003, 0x3f, 0x4000, reserved).u64(0x1122334455667788).word(0x23);
    b.word(0).word(0).word(64).word(1).word(2).word(3).word(4).word(5).word(3).word(7).word(8).word(9);
    size_t from = b.size();
    b.f32(0.5f).f32(0.25f).f32(0.125f).sumSince(from);
    b.word(1).word(2);
    from = b.size();
    b.i32(1).i32(2).i32(3).i32(4).i32(5).i32(-6).sumSince(from).boundary();
    b.boundary("Input");
    // Reposition bits 7 (Error, no references), ioType 0xff, channel count 0.
    b.str("").word(0).u64(0).word(0xffe);
    b.word(128).word(0).word(0).word(1).word(1).word(1).word(1).word(1).word(0).word(1).word(1).word(1);
    b.word(0).boundary();
    b.boundary("Inputs");

    b.tag("@OPT", "@OPT").word(2);
    b.str("out0").word(1).target(0x20003, pristine ? 0x44002 : 0x40002, 0x4, 0x5000).u64(7).word(0x10);
    b.word(128).word(0).word(0).word(2).word(2).word(5).word(2).word(2).word(5).word(2).word(2).word(5);
    from = b.size();
    b.f32(2.0f).sumSince(from).boundary("Output");
    b.str("out1").word(0).u64(0).word(0);
    b.word(0).word(16).word(0).word(1).word(1).word(1).word(1).word(1).word(1).word(1).word(1).word(1);
    from = b.size();
    b.f32(1.0f).sumSince(from).boundary();
    b.boundary("Outputs");

    b.tag("@BIN", "@BIN").word(2);
    b.word(0x5a0e).word(1).target(0x10002, 0x2000, 0, 0x8000).word(5).raw(kSection).word(Bytes::sumOf(kSection));
    b.boundary("Section Binary");
    b.word(0xff11).word(0).word(4096).word(0).boundary();
    b.boundary("Section Binaries");
    b.boundary("KPX Bundle");
  }
  b.sealChecksum(16);
  return b;
}

// A version 4 file with one bundle.
inline Bytes v4File(bool pristine = false) {
  const uint32_t reserved = pristine ? 0 : 0xdead;
  Bytes b;
  b.headerShort(0x40000, 2, 0x80500);
  metadataRecords(b, pristine);
  b.tag("@BDY", "@BDY").word(1);
  bodyMetadata(b);
  b.tag("@CRE", "@CRE").word(3);
  b.word(0x10001).word(0x19e1).boundary("Core");
  b.word(0xfffe).word(0x802).boundary();
  // Mode 15 from five bits; ignored bits around the core bits.
  b.word(0x20001).word(pristine ? 0x2f : 0xffffe61f).boundary();
  b.boundary("Cores");

  b.tag("@IPT", "@IPT").word(2);
  // Channel-wise, EfficientInterleave, Cell, asymmetric; Float32, Float16
  // and Uint8 for the user, Int8 on the NPU; maximum cache 2048.
  b.str("in0").word(1).target(0x10001, 0x21, 0x3f, 0x4000, reserved).u64(0x1122334455667788);
  b.word(0x2025).word(0x0001000b);
  b.word(0).word(128).word(64).word(1).word(2).word(3).word(4).word(5).word(3).word(7).word(8).word(9);
  b.word(2048);
  size_t from = b.size();
  b.f32(0.5f).f32(0.25f).f32(0.125f).sumSince(from);
  from = b.size();
  b.byte(1).byte(0xff).byte(3).sumSince(from);
  b.word(1).word(0).word(0).boundary();  // one reference with no elements
  b.boundary("Input");
  // Uniform and asymmetric: one scale, one zero point.
  b.str("in1").word(0).u64(0).word(0x2000).word(0x4 | 2u << 15);
  b.word(128).word(0).word(0).word(1).word(1).word(3).word(1).word(1).word(3).word(1).word(1).word(3);
  b.word(0);
  from = b.size();
  b.f32(4.0f).sumSince(from).byte(5).word(5).boundary();
  b.boundary("Inputs");

  b.tag("@OPT", "@OPT").word(2);
  b.str("out0").word(0).u64(9).word(0).word(0x1 | 15u << 15);
  b.word(128).word(0).word(0).word(1).word(1).word(0).word(1).word(1).word(0).word(1).word(1).word(0);
  b.word(0).word(0).boundary("Output");
  // Channel-wise, asymmetric, EfficientRuntimeInterleave with two references.
  b.str("out1").word(0).u64(0).word(0x2007).word(0x4 | 2u << 15);
  b.word(0).word(16).word(0).word(2).word(2).word(2).word(2).word(2).word(2).word(2).word(2).word(2);
  from = b.size();
  b.f32(1.5f).f32(2.5f).sumSince(from).byte(0x80).byte(0x7f).word(0xff);
  b.word(2).word(1).i32(10).i32(20).i32(30).word(60).boundary().word(0).word(0).boundary();
  b.boundary();
  b.boundary("Outputs");

  b.tag("@BIN", "@BIN").word(2);
  b.word(0x5a0e).word(1).target(0x10002, 0x40, 0, 0x8000).u64(5).raw(kSection).word(Bytes::sumOf(kSection));
  b.boundary("Section Binary");
  b.word(0xff11).word(0).u64(4096).word(0).boundary();
  b.boundary("Section Binaries");

  b.tag("@RMI", "@RMI").word(3);
  b.word(0).word(10).boundary("RmemId");
  b.word(pristine ? 1 : 0x101).word(11).boundary();  // the type is the low byte
  b.word(2).word(12).boundary();
  b.boundary("RmemIds");

  b.tag("@CAD", "@CAD").word(1);
  // The cache type is not kept (read as Default).
  b.word(pristine ? 0 : 2).word(1).target(0x20002, 0x40, 0, 0x9000).u64(0x10000).boundary("Cache Designation");
  b.boundary("Cache Designations");
  b.boundary("KPX Bundle");
  b.sealChecksum(16);
  return b;
}

// What version 7 adds to the version 6 form, each written at its place:
// after the header, after the model metadata, and at the end of the bundle.
struct LaterSections {
  std::function<void(Bytes&)> afterHeader;
  std::function<void(Bytes&)> afterMetadata;
  std::function<void(Bytes&)> endOfBundle;
};

// A version 5, 6 or 7 file with one bundle: sequence lengths and RMEM ids of
// their own, sequence-length indices in the inputs and outputs; version 6
// adds the batch sizes and stores cache designations by batch.
inline Bytes v5to7File(uint32_t version, bool pristine, const LaterSections& later = {}) {
  const bool six = version >= 0x60000;
  const uint32_t reserved = pristine ? 0 : 0xdead;
  Bytes b;
  if (six) {
    b.headerLong(version, 2, 0x80500, 0xabcd1234);
  } else {
    b.headerShort(version, 2, 0x80500);
  }
  if (later.afterHeader) later.afterHeader(b);
  metadataRecords(b, pristine);
  if (later.afterMetadata) later.afterMetadata(b);
  b.tag("@BDY", "@BDY").word(1);
  bodyMetadata(b);
  b.tag("@CRE", "@CRE").word(1).word(0x10001).word(0x21).boundary("Core").boundary("Cores");

  b.tag("@IPT", "@IPT").word(1);
  b.str("in0").word(1).target(0x10001, 0x21, 0x3f, 0x4000, reserved).u64(0x1122334455667788);
  b.word(0x2025).word(0x0001000b);
  b.word(1).word(2).word(3).word(4).word(5).word(3).word(7).word(8).word(9).i32(-1).i32(0).i32(-1);
  if (six) b.word(4096);  // maximum batch data size
  size_t from = b.size();
  b.f32(0.5f).f32(0.25f).f32(0.125f).sumSince(from);
  from = b.size();
  b.byte(1).byte(0xff).byte(3).sumSince(from);
  b.word(1).word(0).word(0).boundary();
  b.boundary("Input");
  b.boundary("Inputs");

  b.tag("@OPT", "@OPT").word(1);
  b.str("out0").word(0).u64(0).word(0).word(0x1 | 15u << 15);
  b.word(1).word(1).word(1).word(1).word(1).word(1).word(1).word(1).word(1).i32(0).i32(-1).i32(-1);
  if (six) b.word(0);
  from = b.size();
  b.f32(2.0f).sumSince(from).word(0).boundary("Output");
  b.boundary("Outputs");

  b.tag("@SQL", "@SQL").word(2);
  // Batch, cached; bit 9 is ignored.
  b.str("seq").word(pristine ? 0x103 : 0x303).word(128).word(2048).word(64);
  if (six) b.word(8);  // maximum cache batch size
  b.word(2);
  b.word(0).word(1).word(0x201).f32(1.0f).f32(2.5f).boundary("SequenceLengthAxis").boundary();
  b.word(3).word(0).boundary();
  b.word(1).word(0).word(1).word(0x000).f32(0.5f).f32(-1.0f).boundary().boundary();
  b.word(2).word(3).word(4).word(7).word(0).word(0);
  b.boundary("SequenceLength");
  // Type 255, cached. Key 1 given twice ends with the second, empty, list.
  b.str("").word(0x1ff).word(0).word(0).word(0);
  if (six) b.word(0);
  if (pristine) {
    b.word(1).word(1).word(0).boundary();
  } else {
    b.word(2).word(1).word(1).word(0xfff).f32(1.0f).f32(0.0f).boundary().boundary();
    b.word(1).word(0).boundary();
  }
  b.word(0).word(0).word(0).word(0).word(0);
  b.boundary();
  b.boundary("SequenceLengths");

  b.tag("@BIN", "@BIN").word(1);
  b.word(0x5a0e).word(1).target(0x10002, 0x40, 0, 0x8000).u64(5).raw(kSection).word(Bytes::sumOf(kSection));
  b.boundary("Section Binary");
  b.boundary("Section Binaries");

  b.tag("@RMI", "@RMI").word(2);
  b.word(pristine ? 1 : 0x101).word(11).word(0x3f800000).f32(0.5f).boundary("RmemId");
  b.word(0xff).word(12).f32(2.0f).f32(-3.0f).boundary();
  b.boundary("RmemIds");

  b.tag("@CAD", "@CAD").word(six ? 2 : 1);
  if (six) {
    // FixedTailCache (bits above 3 ignored), two batches, the first with a
    // reserved word that is read and dropped.
    b.word(pristine ? 2 : 0x12).str("kv").u64(0x10000).word(2);
    b.word(1).target(0x20002, 0x40, 0, 0x9000).word(reserved).word(0);
    b.word(0).word(0).word(7);
    b.boundary("Cache Designation");
    b.word(0).str("").u64(0).word(0).boundary();
  } else {
    b.word(pristine ? 0 : 2).word(1).target(0x20002, 0x40, 0, 0x9000).u64(0x10000).boundary("Cache Designation");
  }
  b.boundary("Cache Designations");
  if (later.endOfBundle) later.endOfBundle(b);
  b.boundary("KPX Bundle");
  b.sealChecksum(six ? 20 : 16);
  return b;
}

inline Bytes v5File(bool pristine = false) { return v5to7File(0x50000, pristine); }
inline Bytes v6File(bool pristine = false) { return v5to7File(0x60000, pristine); }

}  // namespace kpxtest
