#pragma once

// Version-2 model files built byte by byte from the layout tables, sharing
// nothing with the library's reader and writer.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kpx_bytes.h"

namespace kpxtest::v2 {

inline constexpr uint32_t kEnd = 0x12345678;
inline constexpr uint32_t kBundleEnd = 0xdeadbeef;

struct Target {
  uint32_t id = 0x10001;
  uint32_t flags = 0;
  uint64_t address = 0;
};

struct Core {
  uint32_t id = 0x10001;
  uint64_t status = 0;
  uint64_t control = 0;
  uint64_t ddr = 0;
  uint32_t flags = 0;
};

struct Reference {
  std::vector<int32_t> src, num, dst;
};

// An input or an output; reshaped is stored for outputs always and for
// inputs in 0x20002 only.
struct Io {
  std::vector<Target> targets;
  std::array<uint32_t, 3> original{1, 1, 1};
  std::array<uint32_t, 3> shape{1, 1, 1};
  std::array<uint32_t, 3> reshaped{1, 1, 1};
  uint32_t flags = 0;
  std::vector<Reference> references;  // written when the variant and flags say so
  std::vector<float> scales{1.0f};
};

struct Section {
  std::vector<Target> targets;
  uint32_t flags = 0;
  std::vector<uint8_t> payload;  // not written when flags bit 0 is set
  uint32_t sizeWord = 0;         // used when the payload is absent
};

struct Meta {
  uint32_t flags = 0;
  std::vector<uint8_t> payload;
};

struct Bundle {
  uint32_t coreTag = 0x45524340;  // "@CRE"
  std::vector<Core> cores;
  std::vector<Io> inputs;
  std::vector<Io> outputs;
  std::vector<Section> sections;
  std::vector<Meta> metadata;
  uint32_t end = kBundleEnd;
};

// The file, and the offsets of named words in it ("core end 0/1" is the end
// word of the second core of the first bundle; likewise "input end",
// "output end", "section end", "meta end", "bundle end", "body tag").
struct File {
  Bytes bytes;
  std::map<std::string, size_t> at;
};

inline bool referencesStored(uint32_t variant, bool isInput, uint32_t flags) {
  const uint32_t type = flags >> 1 & 7u;
  const bool variantCarries = isInput ? variant == 0x20002 : variant != 0x20000;
  return variantCarries && type >= 1 && type <= 3;
}

inline uint32_t sumOfWords(const std::vector<int32_t>& list) {
  uint32_t sum = 0;
  for (int32_t v : list) {
    for (int i = 0; i < 4; ++i) sum += static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
  }
  return sum;
}

inline File build(uint32_t variant, const std::vector<Bundle>& bundles, uint32_t hardware = 1,
                  uint32_t compiler = 0x80500) {
  File f;
  Bytes& b = f.bytes;
  const auto mark = [&f](const std::string& name) { f.at[name] = f.bytes.size(); };
  b.headerShort(variant, hardware, compiler);
  mark("body tag");
  b.tag("@BDY").word(static_cast<uint32_t>(bundles.size()));
  for (size_t bi = 0; bi < bundles.size(); ++bi) {
    const Bundle& bundle = bundles[bi];
    const std::string suffix = " " + std::to_string(bi);
    b.word(bundle.coreTag).word(static_cast<uint32_t>(bundle.cores.size()));
    for (size_t i = 0; i < bundle.cores.size(); ++i) {
      const Core& c = bundle.cores[i];
      b.word(c.id).u64(c.status).u64(c.control).u64(c.ddr).word(c.flags);
      mark("core end" + suffix + "/" + std::to_string(i));
      b.word(kEnd);
    }
    for (int pass = 0; pass < 2; ++pass) {
      const bool isInput = pass == 0;
      const auto& list = isInput ? bundle.inputs : bundle.outputs;
      b.tag(isInput ? "@IPT" : "@OPT").word(static_cast<uint32_t>(list.size()));
      for (size_t i = 0; i < list.size(); ++i) {
        const Io& io = list[i];
        b.word(static_cast<uint32_t>(io.targets.size()));
        for (const Target& t : io.targets) b.word(t.id).u64(t.address).word(t.flags);
        for (uint32_t v : io.original) b.word(v);
        for (uint32_t v : io.shape) b.word(v);
        if (!isInput || variant == 0x20002) {
          for (uint32_t v : io.reshaped) b.word(v);
        }
        b.word(io.flags);
        if (referencesStored(variant, isInput, io.flags)) {
          b.word(static_cast<uint32_t>(io.references.size()));
          for (const Reference& r : io.references) {
            b.word(static_cast<uint32_t>(r.src.size()));
            for (const auto* l : {&r.src, &r.num, &r.dst}) {
              for (int32_t v : *l) b.i32(v);
            }
            b.word(sumOfWords(r.src) + sumOfWords(r.num) + sumOfWords(r.dst));
          }
        }
        uint32_t scaleSum = 0;
        for (float s : io.scales) {
          const size_t before = b.size();
          b.f32(s);
          for (size_t k = before; k < b.size(); ++k) scaleSum += b.data()[k];
        }
        b.word(scaleSum);
        mark((isInput ? "input end" : "output end") + suffix + "/" + std::to_string(i));
        b.word(kEnd);
      }
    }
    b.tag("@BIN").word(static_cast<uint32_t>(bundle.sections.size()));
    for (size_t i = 0; i < bundle.sections.size(); ++i) {
      const Section& s = bundle.sections[i];
      b.word(static_cast<uint32_t>(s.targets.size()));
      for (const Target& t : s.targets) b.word(t.id).word(t.flags).u64(t.address);
      b.word(s.flags);
      const bool noPayload = (s.flags & 1u) != 0;
      b.word(noPayload ? s.sizeWord : static_cast<uint32_t>(s.payload.size()));
      mark("payload" + suffix + "/" + std::to_string(i));
      if (!noPayload) b.raw(s.payload);
      b.word(noPayload ? 0 : Bytes::sumOf(s.payload));
      mark("section end" + suffix + "/" + std::to_string(i));
      b.word(kEnd);
    }
    b.tag("@MTA").word(static_cast<uint32_t>(bundle.metadata.size()));
    for (size_t i = 0; i < bundle.metadata.size(); ++i) {
      const Meta& m = bundle.metadata[i];
      b.word(m.flags).word(static_cast<uint32_t>(m.payload.size()));
      mark("meta payload" + suffix + "/" + std::to_string(i));
      b.raw(m.payload).word(0);
      mark("meta end" + suffix + "/" + std::to_string(i));
      b.word(kEnd);
    }
    mark("bundle end" + suffix);
    b.word(bundle.end);
  }
  b.sealChecksum(16);
  return f;
}

// One bundle with a core, an input, an output and a section of four bytes,
// every field given a distinct value.
inline Bundle smallBundle() {
  Bundle bundle;
  bundle.cores.push_back({0x10002, 0x1000, 0x2000, 0x80000000, 2 | 3u << 2 | 4u << 6 | 1u << 10});
  Io input;
  input.targets = {{0x10002, 0x2 | 0x2u << 4, 0x4000}};
  input.original = {4, 5, 3};
  input.shape = {6, 7, 3};
  input.reshaped = {8, 9, 3};
  input.flags = 1 | 1u << 1;  // channel-wise, Efficient
  input.references = {{{1, 2}, {3, 4}, {-5, 6}}};
  input.scales = {0.5f, 0.25f, 2.0f};
  Io output;
  output.targets = {{0x20001, 0x1 | 0x1u << 4 | 1u << 10, 0x8000}};
  output.original = {2, 2, 2};
  output.shape = {3, 3, 2};
  output.reshaped = {4, 4, 2};
  output.flags = 2u << 1;  // uniform, EfficientInterleave
  output.references = {{{7}, {8}, {9}}, {{}, {}, {}}};
  output.scales = {0.125f};
  bundle.inputs = {input};
  bundle.outputs = {output};
  Section section;
  section.targets = {{0x10002, 0x2u << 4, 0x100000}};
  section.flags = 2u | 16u << 2 | 0x5au << 8;  // second flag, DDR IMEM, an attribute byte
  section.payload = {0xde, 0xad, 0x01, 0x02};
  bundle.sections = {section};
  return bundle;
}

}  // namespace kpxtest::v2
