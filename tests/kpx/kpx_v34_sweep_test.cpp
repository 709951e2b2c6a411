// Malformed files of versions 3 to 6: every prefix of a valid file and
// every single changed byte, each with a checksum that matches, must give a
// clean result: false (or true for a change the format does not notice),
// no crash, no leak, no allocation beyond what the file holds, and no
// extracted file left behind by a failed load.

#include <gtest/gtest.h>

#include <filesystem>

#include "kpx/model.h"
#include "kpx_v34_files.h"
#include "kpx_v7_files.h"
#include "kpx_v7_samples.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using namespace kpx;
using kpxtest::Bytes;

struct Sample {
  std::string name;
  std::vector<uint8_t> bytes;
  // Where the checksum sits: after the long header of versions 6 and 7.
  size_t slot() const { return bytes.size() > 6 && bytes[6] >= 6 ? 20 : 16; }
};

// A small model as the writers make it, for a file the builder did not write.
Model writerModel() {
  Model model;
  model.setHeader(0x30000, 0x80500, HardwareVersion::TarsaRB);
  Metadatum meta;
  meta.payload = {1, 2, 3};
  model.setMetadata({meta});
  Input input;
  input.name = "in";
  input.targets = {Target{}};
  input.channelWiseScale = true;
  input.originalShape = {1, 1, 2};
  input.scales = {1.0f, 2.0f};
  input.zeroPoints = {1, 2};
  input.asymmetric = true;
  input.repositionType = RepositionType::Efficient;
  input.references = {{{1, 2}, {3, 4}, {5, 6}}};
  input.axisSeqLens = {0, 0, 8};
  Output output;
  output.originalShape = {1, 1, 1};
  output.scales = {1.0f};
  output.zeroPoints = {0};
  output.axisSeqLens = {0, 0, 8};
  Bundle bundle;
  bundle.setCores({CoreConfig{}});
  bundle.setInputs({input});
  bundle.setOutputs({output});
  RmemId rmem;
  rmem.type = RmemType::SequenceLength;
  bundle.setRmemIds({rmem});
  CacheDesignation cache;
  cache.targets = {Target{}};
  bundle.setCacheDesignations({cache});
  SequenceLength sequence;
  sequence.name = "s";
  sequence.inputAxes[0] = {SequenceLengthAxis{}, SequenceLengthAxis{}};
  sequence.outputAxes[0] = {SequenceLengthAxis{}};
  sequence.rmemsSeqLen = {0};
  sequence.rmemsCache = {0, 0};
  bundle.setSequenceLengths({sequence});
  model.setBundles({bundle, bundle});
  return model;
}

std::vector<Sample> samples(const kpxtest::TempDir& dir) {
  std::vector<Sample> list = {
      {"v3 builder", kpxtest::v3File().data()},
      {"v3 builder, two bundles", kpxtest::v3File(2, true).data()},
      {"v4 builder", kpxtest::v4File().data()},
      {"v5 builder", kpxtest::v5File().data()},
      {"v6 builder", kpxtest::v6File().data()},
      {"v7.0 builder", kpxtest::v7File(0x70000).data()},
      {"v7.1 builder", kpxtest::v7File(0x70001).data()},
      {"writer 7.0, relocation", kpxtest::withV7Records(writerModel(), dir, 0x70000)},
      {"writer 7.1, executor and relocation", kpxtest::withV7Records(writerModel(), dir, 0x70001)},
  };
  const Model model = writerModel();
  for (uint32_t version : {0x30000u, 0x40000u, 0x50000u, 0x60000u, 0x70000u, 0x70001u}) {
    const std::string path = dir.file("writer.kpx");
    EXPECT_TRUE(model.save(path, version));
    list.push_back({"writer " + std::to_string(version >> 16), kpxtest::readFile(path)});
  }
  return list;
}

class KpxV34Sweep : public ::testing::Test {
 protected:
  // Loads the bytes both ways; extracting into a directory of the test's
  // own, which a failed load must leave empty.
  void loadBothWays(const std::vector<uint8_t>& bytes, const std::string& what, bool mustFail,
                    bool extracting = true) {
    kpxtest::writeFile(dir.file("m.kpx"), bytes);
    for (bool inPlace : {true, false}) {
      if (!inPlace && !extracting) continue;
      bool loaded;
      {
        Model model(out.path());
        loaded = model.load(dir.file("m.kpx"), inPlace);
      }
      if (mustFail) {
        EXPECT_FALSE(loaded) << what << (inPlace ? " in place" : " extracting");
      }
      if (!loaded) {
        EXPECT_TRUE(kpxtest::listDir(out.path()).empty()) << what;
      }
      std::error_code ignored;
      for (const std::string& name : kpxtest::listDir(out.path())) std::filesystem::remove(out.file(name), ignored);
    }
  }
  kpxtest::TempDir dir;
  kpxtest::TempDir out;
};

TEST_F(KpxV34Sweep, EveryPrefixFails) {
  zktest::LogCapture quiet;
  for (const Sample& sample : samples(dir)) {
    {
      // The whole file loads, so the sweep tests what it means to.
      Model model;
      ASSERT_TRUE(model.load([&] {
        kpxtest::writeFile(dir.file("whole.kpx"), sample.bytes);
        return dir.file("whole.kpx");
      }(), true)) << sample.name;
    }
    for (size_t length = 0; length < sample.bytes.size(); ++length) {
      Bytes prefix;
      prefix.raw({sample.bytes.begin(), sample.bytes.begin() + static_cast<long>(length)});
      if (length >= sample.slot() + 4) prefix.sealChecksum(sample.slot());
      loadBothWays(prefix.data(), sample.name + " cut at " + std::to_string(length), true);
    }
  }
}

TEST_F(KpxV34Sweep, EveryChangedByteIsHandledCleanly) {
  zktest::LogCapture quiet;
  for (const Sample& sample : samples(dir)) {
    for (size_t at = 0; at < sample.bytes.size(); ++at) {
      if (at >= sample.slot() && at < sample.slot() + 4) continue;  // the checksum is put right again
      for (uint8_t change : {uint8_t{0xff}, uint8_t{0x01}, uint8_t{0x80}}) {
        Bytes mutated;
        mutated.raw(sample.bytes);
        mutated.data()[at] ^= change;
        mutated.sealChecksum(sample.slot());
        // Extracting differs from reading in place only where payloads are,
        // which one change per byte reaches as well as three.
        loadBothWays(mutated.data(), sample.name + " changed at " + std::to_string(at), false, change == 0xff);
      }
    }
  }
}

}  // namespace
