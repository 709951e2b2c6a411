/*
 * Checks what version 6 adds to the model file: the longer header, batch sizes and cache
 * designations split by batch. One test reads a byte-built file field by field; the other saves a
 * changed model, loads it again and then provokes refusals. The refusals work on copies, so the
 * valid model stays usable for the later steps, and all of them share one output name. A model
 * without bundles shows a difference between the two sides, as the reader accepts it and the
 * writer does not.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "kpx/model.h"
#include "kpx/record_io.h"
#include "kpx_v34_files.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using namespace kpx;
using kpxtest::Bytes;
using spdlog::level::err;

class KpxV6 : public ::testing::Test {
 protected:
  std::string write(const Bytes& bytes, const std::string& name = "m.kpx") {
    kpxtest::writeFile(dir.file(name), bytes.data());
    return dir.file(name);
  }
  kpxtest::TempDir dir;
};

TEST_F(KpxV6, ReadsTheLongHeaderBatchSizesAndCachesByBatch) {
  Model model;
  zktest::LogCapture log;
  ASSERT_TRUE(model.load(write(kpxtest::v6File()), true));
  EXPECT_EQ(log.count(err), 0u);
  EXPECT_EQ(model.getFormatVersion(), 0x60000u);
  EXPECT_EQ(model.getHeaderWord(), 0xabcd1234u);
  EXPECT_EQ(model.getCompilerVersion(), 0x80500u);
  const Bundle& bundle = model.getBundles().at(0);
  // The call to at() throws if the bundle has no input, which ends the test cleanly; the lines
  // after it can then use plain indexing.
  EXPECT_EQ(bundle.getInputs().at(0).maxBatchDataSize, 4096u);
  EXPECT_EQ(bundle.getInputs()[0].seqLenIndex, (std::array<int32_t, 3>{-1, 0, -1}));
  EXPECT_EQ(bundle.getInputs()[0].zeroPoints, (std::vector<int8_t>{1, -1, 3}));
  EXPECT_EQ(bundle.getOutputs().at(0).seqLenIndex, (std::array<int32_t, 3>{0, -1, -1}));
  ASSERT_EQ(bundle.getSequenceLengths().size(), 2u);
  // This field is lost in a version 5 file and stored from version 6 on.
  EXPECT_EQ(bundle.getSequenceLengths()[0].maxCacheBatchSize, 8u);
  EXPECT_EQ(bundle.getSequenceLengths()[0].maxCacheWindow, 64u);
  EXPECT_EQ(bundle.getSequenceLengths()[0].type, SequenceLengthType::Batch);
  EXPECT_EQ(bundle.getSequenceLengths()[0].rmemsSeqLen, (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(bundle.getSequenceLengths()[1].type, SequenceLengthType::Error);
  EXPECT_TRUE(bundle.getSequenceLengths()[1].cache);
  ASSERT_EQ(bundle.getRmemIds().size(), 2u);
  EXPECT_EQ(bundle.getRmemIds()[0].bias, 0.5f);

  // Type word 0x12 keeps its low four bits; the designation's own targets
  // are not stored in this form.
  ASSERT_EQ(bundle.getCacheDesignations().size(), 2u);
  const CacheDesignation& cache = bundle.getCacheDesignations()[0];
  // 0x12 & 0xf is 2, the value of FixedTailCache.
  EXPECT_EQ(cache.type, CacheType::FixedTailCache);
  EXPECT_EQ(cache.name, "kv");
  EXPECT_EQ(cache.size, 0x10000u);
  EXPECT_TRUE(cache.targets.empty());
  ASSERT_EQ(cache.batches.size(), 2u);
  EXPECT_EQ(cache.batches[0].index, 0u);
  ASSERT_EQ(cache.batches[0].targets.size(), 1u);
  EXPECT_EQ(cache.batches[0].targets[0].coreConfig.core, kCore1);
  EXPECT_EQ(cache.batches[0].targets[0].address, 0x9000u);
  // The index is a stored number and not the position in the list: the second batch carries 7.
  EXPECT_EQ(cache.batches[1].index, 7u);
  EXPECT_TRUE(cache.batches[1].targets.empty());
  EXPECT_EQ(bundle.getCacheDesignations()[1].type, CacheType::Default);
  EXPECT_TRUE(bundle.getCacheDesignations()[1].batches.empty());
}

TEST_F(KpxV6, WhatTheWriterRefusesOrCannotKeep) {
  Model model;
  ASSERT_TRUE(model.load(write(kpxtest::v6File(true), "source.kpx"), true));
  // The designation's own targets are not stored.
  model.getBundles()[0].getCacheDesignations()[0].targets = {Target{}};
  ASSERT_TRUE(model.save(dir.file("m.kpx"), 0x60000));
  Model back;
  ASSERT_TRUE(back.load(dir.file("m.kpx"), true));
  EXPECT_TRUE(back.getBundles()[0].getCacheDesignations()[0].targets.empty());
  EXPECT_EQ(back.getBundles()[0].getInputs(), model.getBundles()[0].getInputs());
  EXPECT_EQ(back.getBundles()[0].getSequenceLengths(), model.getBundles()[0].getSequenceLengths());

  {
    // Works on a copy, so that the shared model stays valid and each refusal has a single cause.
    Model bad = model;
    bad.getOutputs()[0].zeroPoints.clear();
    zktest::LogCapture log;
    EXPECT_FALSE(bad.save(dir.file("out.kpx"), 0x60000));
    EXPECT_EQ(log.messages(err), (std::vector<std::string>{"Supposed to have uniform scale, but 0 zero points are found.",
                                                           "Abort, Outputs caused an error while saving."}));
  }
  {
    Model bad = model;
    // A target inside a cache batch goes through the same core flags check as a bundle's own
    // cores, and 99 is above the limit of 31. The abort message names CacheDesignations here, not
    // Cores.
    bad.getBundles()[0].getCacheDesignations()[0].batches[0].targets[0].coreConfig.coreMode =
        static_cast<CoreMode>(99);
    zktest::LogCapture log;
    EXPECT_FALSE(bad.save(dir.file("out.kpx"), 0x60000));
    EXPECT_EQ(log.messages(err), (std::vector<std::string>{"Core mode 99 does not fit the core flags",
                                                           "Abort, CacheDesignations caused an error while saving."}));
  }
  zktest::LogCapture log;
  EXPECT_FALSE(saveV6(dir.file("out.kpx"), model, 0x70000));
  EXPECT_EQ(log.messages(err), std::vector<std::string>{"Unexpected format version, 458752"});
  // The three refusals so far used the same name, so this one check covers them all.
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.kpx")));

  // No bundles: the file loads, the writer refuses the model.
  Bytes empty;
  // Zero metadata entries and zero bundles, each count written behind its tag. The checksum is
  // sealed last, once all other bytes are in place.
  empty.headerLong(0x60000, 1, 0, 0).tag("@MMA").word(0).boundary().tag("@BDY").word(0).sealChecksum(20);
  Model none;
  ASSERT_TRUE(none.load(write(empty, "empty.kpx"), true));
  EXPECT_TRUE(none.getBundles().empty());
  // The capture still holds the version message from above, which would otherwise stand in front
  // of the one expected next.
  log.clear();
  EXPECT_FALSE(none.save(dir.file("out.kpx"), 0x60000));
  EXPECT_EQ(log.messages(err), std::vector<std::string>{"No bundle, no meaning."});
}

}  // namespace
