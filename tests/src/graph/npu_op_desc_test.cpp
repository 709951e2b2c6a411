/*
 * Checks how NPUOpDesc turns a kpx bundle into buffer descriptors, scales, core registers, RMEM
 * words and cache designations, and which bundles it refuses. Most tests start from a small valid
 * bundle, change a few fields, pass it through a written and reread model file, and compare the
 * descriptor, the status and the exact log messages. Bundles that a file could not carry unchanged
 * are described straight from memory. Index tables of the Default layout exist only after
 * buildIndexTables(), so tests that look at them call it first. The descriptor refers to its
 * bundle, which must therefore outlive it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <limits>

#include "graph/npu_op_desc.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "log_capture.h"
#include "reposition/reposition_index.h"

namespace npu_op_desc_test {
namespace {

using namespace quenlark;
using namespace zktest;
using spdlog::level::err;
using T = kpx::SequenceLengthAxisType;
using Strings = std::vector<std::string>;

constexpr uint32_t C0 = kpx::kCluster0;
constexpr uint32_t C1 = kpx::kCluster1;
// The RMEM words tested below lie 4 bytes apart from this base, so the word with index 3 is
// expected at base + 12.
constexpr uint64_t kRmemBase = 0x100c00000;  // core 0 of cluster 0

// Holds what the descriptors depend on: the two platforms, a core that both have, and the models
// read back from files. A test takes bundle(), breaks or extends it, and hands it to
// describeFile(), or to describe() when the file format must stay out of the way.
class OpDesc : public ::testing::Test {
 protected:
  const Platform bellmir{"bellmir-ra"};
  const Platform tarsa{"tarsa-rb"};
  const kpx::CoreConfig core0 = makeCore(C0, kpx::kCore0);

  // One input of 4 x 4 x 16 at 0x10000 and one output of 2 x 2 x 8 at
  // 0x20000, both on core 0 of cluster 0.
  kpx::Bundle bundle() const {
    // Each call builds a new bundle, so a test may change it freely. The input has 256 elements
    // and the output 32, numbers that return in many expected messages.
    kpx::Bundle b = makeBundle({core0});
    b.setInputs({makeInput({4, 4, 16}, {4, 4, 16}, {4, 4, 16}, {makeTarget(core0, 0x10000)})});
    b.setOutputs({makeOutput({2, 2, 8}, {2, 2, 8}, {2, 2, 8}, {makeTarget(core0, 0x20000)})});
    return b;
  }
  // The bundle as a model file gives it back; kept alive with the fixture,
  // since a descriptor refers to its bundle.
  const kpx::Bundle& fromFile(const kpx::Bundle& b) {
    // The returned reference points into the stored model, not to the argument, so changing the
    // argument afterwards does not touch a bundle that was already described.
    models.push_back(writeAndRead(makeModel({b})));
    return models.back().getBundles().at(0);
  }
  // Describes the bundle as it is, without a file in between. The bundle must outlive the returned
  // descriptor; without a platform, bellmir-ra is used.
  NPUOpDesc describe(const kpx::Bundle& b, StatusCode& status, const Platform* platform = nullptr) {
    return NPUOpDesc(b, platform ? *platform : bellmir, status);
  }
  // Describes the bundle read back from a file and expects the status.
  NPUOpDesc describeFile(const kpx::Bundle& b, StatusCode expected = StatusCode::OK,
                         const Platform* platform = nullptr) {
    // Starts as an error so that a constructor which forgot to set the status would fail the
    // expectation of OK.
    StatusCode status = StatusCode::InternalError;
    NPUOpDesc desc = describe(fromFile(b), status, platform);
    EXPECT_EQ(status, expected);
    return desc;
  }
  // A deque, because push_back leaves references to its existing elements valid. With a vector, a
  // second describeFile() could move the models and leave the bundles of earlier descriptors
  // dangling.
  std::deque<kpx::Model> models;
};

// Covers three ways a buffer gets its runs: computed from the Default layout, taken from the file
// for Efficient, and none for NPUReposition.
TEST_F(OpDesc, DescribesEveryInputAndOutputInOrder) {
  kpx::Bundle b = bundle();
  // Uint8 appears twice on purpose: the descriptor is expected to give a set, in which it counts
  // once.
  b.getInputs()[0].userDataTypes = {kpx::DataType::Uint8, kpx::DataType::Float32, kpx::DataType::Uint8};
  b.getInputs()[0].maxBatchDataSize = 4;
  // Shapes with room for 64-channel slots, so that the tables are built.
  b.getInputs()[0].shape = {4, 4, 64};
  b.getOutputs()[0].shape = {2, 2, 64};
  kpx::Input efficient = makeInput({1, 2, 8}, {1, 2, 16}, {1, 2, 8});
  efficient.repositionType = kpx::RepositionType::Efficient;
  // Each reference lists sources, lengths and destinations. The two runs of the first place all 16
  // user elements of 1 x 2 x 8, ending at NPU element 24 of 32. The second reference must have no
  // effect on the result.
  efficient.references = {{{0, 8}, {8, 8}, {0, 16}}, {{0}, {1}, {0}}};
  efficient.npuDataType = kpx::DataType::BInt16;
  b.getInputs().push_back(efficient);
  kpx::Output npu = makeOutput({1, 1, 4}, {1, 1, 4}, {1, 1, 4});
  npu.repositionType = kpx::RepositionType::NPUReposition;
  // With no user types, the expected set for this output holds nothing but its NPU type, Float16.
  npu.userDataTypes = {};
  npu.npuDataType = kpx::DataType::Float16;
  b.getOutputs().push_back(npu);

  NPUOpDesc desc = describeFile(b);
  ASSERT_EQ(desc.inputs.size(), 2u);
  ASSERT_EQ(desc.outputs.size(), 2u);
  // The tables of the Default layout wait for their owner to ask; the runs
  // a file lists come with the description.
  for (const BufferDescriptor* io : {&desc.inputs[0], &desc.outputs[0]}) {
    EXPECT_TRUE(io->hwcIndices.empty());
    EXPECT_TRUE(io->chwIndices.empty());
    EXPECT_TRUE(io->runLengths.empty());
  }
  // These lengths are checked before buildIndexTables() to show that runs from the file do not
  // depend on that call.
  EXPECT_EQ(desc.inputs[1].runLengths, (std::vector<int32_t>{8, 8}));
  // Fills the tables that were empty above. The checks on hwcIndices, chwIndices and the Default
  // runs below hold only after this call.
  desc.buildIndexTables();
  const BufferDescriptor& in = desc.inputs[0];
  EXPECT_EQ(in.info.original_height, 4u);
  EXPECT_EQ(in.info.reshaped_channel, 16u);
  EXPECT_EQ(in.info.channel, 64u);
  EXPECT_EQ(in.repositionType, kpx::RepositionType::Default);
  EXPECT_EQ(in.npuDataType, kpx::DataType::Int8);
  // The same value is the slot size passed to calcHWC below: 16 channels rounded up to 64-channel
  // slots.
  EXPECT_EQ(in.sizePE, 64);  // bellmir-ra's, the core leaves it open
  EXPECT_EQ(in.maxBatchDataSize, 4);
  EXPECT_EQ(in.hwcIndices, calcHWC(in.info, 64, MemoryFormat::HWC, true));
  EXPECT_EQ(in.chwIndices, calcHWC(in.info, 64, MemoryFormat::CHW, true));
  // The runs are expected to come from the HWC table, not the CHW one. The last argument is true
  // for inputs and false for outputs, here as in calcHWC.
  const RunIndex runs = buildRunLengthIndex(in.hwcIndices, true);
  EXPECT_EQ(in.runSrcStarts, runs.runSrcStarts);
  EXPECT_EQ(in.runLengths, runs.runLengths);
  EXPECT_EQ(in.runDstStarts, runs.runDstStarts);
  EXPECT_EQ(in.runLengths.size(), 16u);  // one run per pixel of 16 channels in 64-channel slots

  // The first reference's runs, taken as they are.
  const BufferDescriptor& ref = desc.inputs[1];
  // Building the tables must leave a buffer with runs from the file alone: it gets no index
  // tables, and its runs stay as read.
  EXPECT_TRUE(ref.hwcIndices.empty());
  EXPECT_TRUE(ref.chwIndices.empty());
  EXPECT_EQ(ref.runSrcStarts, (std::vector<int32_t>{0, 8}));
  EXPECT_EQ(ref.runLengths, (std::vector<int32_t>{8, 8}));
  EXPECT_EQ(ref.runDstStarts, (std::vector<int32_t>{0, 16}));
  EXPECT_EQ(ref.npuDataType, kpx::DataType::BInt16);

  const BufferDescriptor& out = desc.outputs[0];
  EXPECT_EQ(out.hwcIndices, calcHWC(out.info, 64, MemoryFormat::HWC, false));
  EXPECT_EQ(out.runSrcStarts, buildRunLengthIndex(out.hwcIndices, false).runSrcStarts);
  EXPECT_TRUE(desc.outputs[1].runLengths.empty());  // no reference

  using DT = kpx::DataType;
  // Each set is the union of the buffer's user types and its NPU type. For the first input,
  // {Uint8, Float32, Uint8} and Int8 give three types.
  EXPECT_EQ(desc.inputDataTypes, (std::vector<std::set<DT>>{{DT::Float32, DT::Int8, DT::Uint8},
                                                             {DT::Float32, DT::Int8, DT::BInt16}}));
  EXPECT_EQ(desc.outputDataTypes, (std::vector<std::set<DT>>{{DT::Float32, DT::Int8}, {DT::Float16}}));
  EXPECT_TRUE(desc.outputSrcShapes.empty());
  EXPECT_TRUE(desc.inputNames.empty());
  EXPECT_TRUE(desc.cacheDesignations.empty());

  // A batch sequence-length RMEM id takes the row length away.
  b.setRmemIds({{kpx::RmemType::BatchSeqLen, 0, 1.0f, 0.0f}});
  // The input still has the 4 set at the top of the test, so the 0 comes from the RMEM id alone.
  EXPECT_EQ(describeFile(b).inputs[0].maxBatchDataSize, 0);
}

// Version 3 files carry the PE sizes (as powers of two, so 1 at the least);
// later ones leave them 0.
TEST_F(OpDesc, StoredPeSizesBelowTwoAreTheHardwares) {
  // The PE sizes stored for the core, the file version to write, and the sizes the descriptor
  // should end up with.
  struct Case {
    uint32_t in, out, version;
    int32_t sizeIn, sizeOut;
  };
  // In the first row the stored 1 is below two and gives way to the hardware's 64, while the
  // stored 2 is kept. In the last row 4 and 16 are set, but the version does not carry them, so
  // both sides get 64.
  const Case cases[] = {{1, 2, kpx::kVersion3, 64, 2},
                        {32, 1, kpx::kVersion3, 32, 64},
                        {4, 16, kpx::kVersion7_1, 64, 64}};
  for (const Case& c : cases) {
    kpx::Bundle b = bundle();
    // The channel count of the NPU shape follows the expected slot size. The 16 channels of a
    // pixel then fit one slot and all 16 slots fit the shape; otherwise no table would be built to
    // compare.
    b.getInputs()[0].shape = {4, 4, static_cast<uint32_t>(c.sizeIn)};
    b.setCores({makeCore(C0, kpx::kCore0, kpx::CoreMode::Single, c.in, c.out)});
    // The model is stored by hand because describeFile() offers no way to choose the file version.
    models.push_back(writeAndRead(makeModel({b}), c.version));
    StatusCode status = StatusCode::InternalError;
    NPUOpDesc desc = describe(models.back().getBundles().at(0), status);
    ASSERT_EQ(status, StatusCode::OK);
    desc.buildIndexTables();
    EXPECT_EQ(desc.inputs[0].sizePE, c.sizeIn);
    EXPECT_EQ(desc.outputs[0].sizePE, c.sizeOut);
    // Compares against a table computed with the expected slot size, which shows that the resolved
    // size, and not just the reported field, is what the layout uses.
    EXPECT_EQ(desc.inputs[0].hwcIndices, calcHWC(desc.inputs[0].info, c.sizeIn, MemoryFormat::HWC, true));
  }
  // 0 reaches the descriptor only from a model built in memory.
  kpx::Bundle b = bundle();
  // An input size of 0 is replaced by the hardware's 64, while the output's 8 stands; the two
  // sides are resolved independently.
  b.setCores({makeCore(C0, kpx::kCore0, kpx::CoreMode::Single, 0, 8)});
  StatusCode status = StatusCode::InternalError;
  const NPUOpDesc desc = describe(b, status);
  EXPECT_EQ(desc.inputs[0].sizePE, 64);
  EXPECT_EQ(desc.outputs[0].sizePE, 8);
}

// Inputs are multiplied by 1 / scale and outputs by the scale itself, so the same stored 0.5 must
// come out as 2 for the input and 0.5 for the output.
TEST_F(OpDesc, InputScalesAreReciprocalsAndOutputScalesAsStored) {
  kpx::Bundle b = bundle();
  b.getInputs()[0].scales = {0.5f};
  b.getOutputs()[0].scales = {0.5f};
  kpx::Input perChannel = makeInput({1, 1, 3}, {1, 1, 3}, {1, 1, 3});
  // Channel-wise scales go to scale_list, each inverted by itself: 0.5, 0.25 and 4 become 2, 4 and
  // 0.25. The zero points are copied without change.
  perChannel.channelWiseScale = true;
  perChannel.scales = {0.5f, 0.25f, 4.0f};
  perChannel.asymmetric = true;
  perChannel.zeroPoints = {1, -2, 3};
  b.getInputs().push_back(perChannel);
  kpx::Input shifted = makeInput({1, 1, 3}, {1, 1, 3}, {1, 1, 3});
  shifted.asymmetric = true;
  // A single zero point with a uniform scale is expected in zero_point, leaving the zero_points
  // list empty.
  shifted.zeroPoints = {-3};
  b.getInputs().push_back(shifted);

  const NPUOpDesc desc = describeFile(b);
  const Scale& in = desc.inputs[0].scale;
  EXPECT_TRUE(in.is_uniform);
  EXPECT_EQ(in.scale, 2.0f);
  EXPECT_TRUE(in.scale_list.empty());
  EXPECT_FALSE(in.is_asymmetric);
  EXPECT_EQ(desc.outputs[0].scale.scale, 0.5f);
  const Scale& channels = desc.inputs[1].scale;
  EXPECT_FALSE(channels.is_uniform);
  EXPECT_EQ(channels.scale_list, (std::vector<float>{2.0f, 4.0f, 0.25f}));
  EXPECT_TRUE(channels.is_asymmetric);
  EXPECT_EQ(channels.zero_points, (std::vector<int8_t>{1, -2, 3}));
  // The uniform field stays 0 for channel-wise scales, so a reader must look at is_uniform before
  // using it.
  EXPECT_EQ(channels.scale, 0.0f);
  const Scale& zero = desc.inputs[2].scale;
  EXPECT_TRUE(zero.is_asymmetric);
  EXPECT_EQ(zero.zero_point, -3);
  EXPECT_TRUE(zero.zero_points.empty());

  // A zero input scale has no reciprocal; a zero output scale is a factor.
  b.getInputs()[0].scales = {0.0f};
  zktest::LogCapture log;
  describeFile(b, StatusCode::Model_InvalidScaleValue);
  EXPECT_EQ(log.messages(err), Strings{"Scale value 0 at index 0 cannot be used."});
  // The input is made valid again first; otherwise its zero scale would still refuse the bundle
  // and hide what happens to the output.
  b.getInputs()[0].scales = {1.0f};
  b.getOutputs()[0].scales = {0.0f};
  EXPECT_EQ(describeFile(b).outputs[0].scale.scale, 0.0f);
}

// Calls readScale directly, since it needs no descriptor, and expects each bad combination to set
// the status and log exactly one message.
TEST(ReadScale, RefusesInconsistentScalesAndZeroPoints) {
  struct Case {
    std::vector<float> scales;
    // Says whether the reciprocal is wanted, as for inputs. It decides whether a zero scale is an
    // error.
    bool channelWise, invert;
    std::vector<int8_t> zeroPoints;
    bool asymmetric;
    std::string error;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The zero in the fourth case is refused because it has to be inverted. The NaN in the last is
  // refused even without inversion.
  const Case cases[] = {
      {{0.5f, 0.25f}, false, true, {}, false,
       "Input Property implies uniform scale, but the real data has more than one element."},
      {{}, false, false, {}, false, "Input Property implies uniform scale, but the real data has no element."},
      {{0.5f, 0.25f}, true, false, {1, 2, 3}, true,
       "Asymmetric channel-wise zero_points size (3) does not match scales size (2)."},
      {{0.5f, 0.0f}, true, true, {}, false, "Scale value 0 at index 1 cannot be used."},
      {{nan}, false, false, {}, false, "Scale value nan at index 0 cannot be used."},
  };
  for (const Case& c : cases) {
    zktest::LogCapture log;
    // Starts as OK here, the opposite of describeFile(), because now it is the failure that must
    // be written.
    StatusCode status = StatusCode::OK;
    const Scale scale = NPUOpDesc::readScale(c.scales, c.channelWise, c.invert, c.zeroPoints, c.asymmetric, status);
    EXPECT_EQ(status, StatusCode::Model_InvalidScaleValue);
    EXPECT_EQ(log.messages(err), Strings{c.error});
    // No partial list may be left behind. In the case {0.5, 0}, the first scale is good and the
    // second fails, and the list must still be empty.
    EXPECT_TRUE(scale.scale_list.empty());
  }
  // Asymmetric without zero points stays symmetric; channel-wise lists need
  // no zero points at all.
  StatusCode status = StatusCode::InternalError;
  // The asymmetric flag is set but there are no zero points, so the result must be symmetric with
  // zero point 0. The scale is inverted as usual: 1 / 4 = 0.25.
  const Scale plain = NPUOpDesc::readScale({4.0f}, false, true, {}, true, status);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_FALSE(plain.is_asymmetric);
  EXPECT_EQ(plain.scale, 0.25f);
  EXPECT_EQ(plain.zero_point, 0);
}

TEST_F(OpDesc, ChannelWiseScalesMustCoverEveryChannel) {
  // The file always carries one scale per channel, so only a model built in
  // memory can fall short.
  kpx::Bundle b = bundle();
  b.getInputs()[0].channelWiseScale = true;
  // One short of the 16 channels of the input, the smallest shortfall that must be caught.
  b.getInputs()[0].scales.assign(15, 1.0f);
  zktest::LogCapture log;
  StatusCode status = StatusCode::OK;
  // The descriptor itself is dropped; only the status and the message matter here.
  describe(b, status);
  EXPECT_EQ(status, StatusCode::Model_InvalidScaleValue);
  EXPECT_EQ(log.messages(err), Strings{"Inputs[0] has 15 channel-wise scales for 16 channels."});
}

// Checks that a maximum is the longest sequence, or the Max Cache for a cache axis, scaled by the
// axis and multiplied by the original dimension.
TEST_F(OpDesc, MaxSizesFollowTheSequenceLengths) {
  kpx::Bundle b = bundle();
  b.getInputs()[0].originalShape = {1, 4, 16};
  b.getInputs()[0].shape = {1, 4, 16};
  b.getInputs()[0].reshapedShape = {1, 4, 16};
  // One entry per axis in the order height, width, channel, each an index into the sequence
  // lengths. -1 means that the axis does not grow, and its maximum stays 0.
  b.getInputs()[0].seqLenIndex = {0, 1, -1};
  b.getOutputs()[0].seqLenIndex = {-1, -1, 1};
  kpx::SequenceLength rows;
  rows.type = kpx::SequenceLengthType::Default;
  rows.maxSeqLen = 128;
  rows.maxCache = 300;
  rows.inputAxes[0] = {makeAxis(T::SequenceLength, kpx::Axis::Height)};
  kpx::SequenceLength columns;
  columns.type = kpx::SequenceLengthType::Default;
  columns.maxSeqLen = 3;
  columns.maxCache = 256;
  columns.inputAxes[0] = {makeAxis(T::Cache, kpx::Axis::Width)};
  // The multiplier is applied and rounded before the dimension comes in: 3 x 1.5 = 4.5 becomes 5,
  // and 5 x 8 channels gives 40. Rounding after the product would give 36.
  columns.outputAxes[0] = {makeAxis(T::SequenceLength, kpx::Axis::Channel, 1.5f, 0.0f)};
  // The order matters: the indices set above name rows as 0 and columns as 1.
  b.setSequenceLengths({rows, columns});

  const NPUOpDesc desc = describeFile(b);
  const BufferInfo& in = desc.inputs[0].info;
  EXPECT_EQ(in.max_height, 128u);      // 128 x 1
  EXPECT_EQ(in.max_width, 256u * 4);   // the cache axis counts Max Cache
  EXPECT_EQ(in.max_channel, 0u);
  EXPECT_EQ(in.max_cache_size, 300u);  // the largest of both
  const BufferInfo& out = desc.outputs[0].info;
  EXPECT_EQ(out.max_height, 0u);
  EXPECT_EQ(out.max_channel, 5u * 8);  // 4.5 rounds to 5
  // Stays 0 although the sequence length that this output names has a Max Cache of 256; its axis
  // counts steps, not cache.
  EXPECT_EQ(out.max_cache_size, 0u);
  // Without sequence lengths everything is 0.
  const NPUOpDesc plain = describeFile(bundle());
  EXPECT_EQ(plain.inputs[0].info.max_height + plain.inputs[0].info.max_width + plain.inputs[0].info.max_channel +
                plain.inputs[0].info.max_cache_size,
            0u);
}

// A sequence length that passes every check, to be broken one way at a time.
class SequenceLengthChecks : public OpDesc {
 protected:
  // Input and output both name record 0 for their height, and the record lists exactly that axis
  // for both. The two sides must agree, so a test that changes one usually has to change the other
  // or expect a mismatch.
  kpx::Bundle valid() const {
    kpx::Bundle b = bundle();
    b.getInputs()[0].seqLenIndex = {0, -1, -1};
    b.getOutputs()[0].seqLenIndex = {0, -1, -1};
    // The record refers to these by position in this list, not by their RMEM index. Position 0 is
    // the SequenceLength id with index 5, and position 1 is the CacheSize id with index 6.
    b.setRmemIds({{kpx::RmemType::SequenceLength, 5, 1.0f, 0.0f}, {kpx::RmemType::CacheSize, 6, 1.0f, 0.0f}});
    kpx::SequenceLength s;
    s.type = kpx::SequenceLengthType::Default;
    s.maxSeqLen = 8;
    s.maxCache = 16;
    s.inputAxes[0] = {makeAxis(T::SequenceLength, kpx::Axis::Height)};
    s.outputAxes[0] = {makeAxis(T::SequenceLength, kpx::Axis::Height)};
    s.rmemsSeqLen = {0};
    b.setSequenceLengths({s});
    return b;
  }
};

// Runs one change per case against valid() and compares the complete list of errors, so an extra
// or a missing message fails as well. Faults in the axes log the specific reason first and then a
// line naming the record.
TEST_F(SequenceLengthChecks, EachBrokenRecordIsNamed) {
  using SL = kpx::SequenceLength;
  struct Case {
    const char* what;
    // Receives the bundle and its first sequence length, which is part of that bundle. The
    // reference would dangle if the change replaced the list of sequence lengths.
    std::function<void(kpx::Bundle&, SL&)> change;
    Strings errors;  // empty: the bundle passes
  };
  const std::string badInputs = "SequenceLengths[0] has invalid input axes.";
  const Case cases[] = {
      {"valid", [](kpx::Bundle&, SL&) {}, {}},
      {"type Error", [](kpx::Bundle&, SL& s) { s.type = kpx::SequenceLengthType::Error; },
       {"SequenceLengths[0] has Invalid SequenceLengthType."}},
      {"no input axes", [](kpx::Bundle&, SL& s) { s.inputAxes.clear(); }, {"SequenceLength[0] has no input axes."}},
      {"batch without input axes",
       [](kpx::Bundle& b, SL& s) {
         s.type = kpx::SequenceLengthType::Batch;
         s.inputAxes.clear();
         s.outputAxes.clear();
         // The buffers must stop naming the record too: it no longer lists any axis that their
         // indices could refer to.
         b.getInputs()[0].seqLenIndex = {-1, -1, -1};
         b.getOutputs()[0].seqLenIndex = {-1, -1, -1};
       },
       {}},
      {"batch with a sequence axis", [](kpx::Bundle&, SL& s) { s.type = kpx::SequenceLengthType::Batch; },
       {"Batch SequenceLength should have only Batch axis.", badInputs}},
      {"patch size with axes the inputs do not name",
       [](kpx::Bundle&, SL& s) {
         // The same axis listed twice passes for PatchSize, whereas the case "duplicated axis"
         // below shows the Default type refusing it.
         s.type = kpx::SequenceLengthType::PatchSize;
         s.inputAxes[0] = {makeAxis(T::SequenceLength, kpx::Axis::Height),
                           makeAxis(T::SequenceLength, kpx::Axis::Height)};
       },
       {}},
      {"input index beyond the inputs",
       [](kpx::Bundle&, SL& s) { s.inputAxes[3] = {makeAxis(T::SequenceLength, kpx::Axis::Width)}; },
       {"Index 3 out of range [0, 1).", badInputs}},
      {"axis Error", [](kpx::Bundle&, SL& s) { s.inputAxes[0][0].axis = kpx::Axis::Error; },
       {"SequenceLength has an invalid axis.", badInputs}},
      {"axis type Error", [](kpx::Bundle&, SL& s) { s.inputAxes[0][0].type = T::Error; },
       {"SequenceLength has an invalid axis.", badInputs}},
      {"axis the input does not name",
       [](kpx::Bundle&, SL& s) { s.inputAxes[0].push_back(makeAxis(T::SequenceLength, kpx::Axis::Width)); },
       {"SequenceLengthAxis is mismatched (expected: -1, actual: 0).", badInputs}},
      {"duplicated axis",
       [](kpx::Bundle&, SL& s) { s.inputAxes[0].push_back(makeAxis(T::Cache, kpx::Axis::Height)); },
       {"Duplicated axes are detected.", badInputs}},
      {"bad output axes", [](kpx::Bundle& b, SL&) { b.getOutputs()[0].seqLenIndex = {-1, -1, -1}; },
       {"SequenceLengthAxis is mismatched (expected: -1, actual: 0).", "SequenceLengths[0] has invalid output axes."}},
      {"sequence RMEM index beyond the ids", [](kpx::Bundle&, SL& s) { s.rmemsSeqLen = {0, 5}; },
       {"SequenceLength[0] RmemId index 5 out of range [0, 2)."}},
      {"sequence RMEM of another type", [](kpx::Bundle&, SL& s) { s.rmemsSeqLen = {1}; },
       {"Invalid RmemType - 1 th RmemId should be SequenceLength."}},
      {"cached without cache RMEM", [](kpx::Bundle&, SL& s) { s.cache = true; },
       {"SequenceLength[0] is cached but has no cache Rmem ID."}},
      {"uncached with a cache RMEM of another type", [](kpx::Bundle&, SL& s) { s.rmemsCache = {0}; },
       {"Invalid RmemType - 0 th RmemId should be related to Cache."}},
      {"cache RMEM index beyond the ids", [](kpx::Bundle&, SL& s) { s.rmemsCache = {2}; },
       {"SequenceLength[0] RmemId index 2 out of range [0, 2)."}},
      {"a zero multiplier to divide by", [](kpx::Bundle&, SL& s) { s.inputAxes[0][0].multiplier = 0.0f; },
       {"SequenceLength[0] has an input axis with multiplier 0 and bias 0."}},
      {"an index that names no sequence length", [](kpx::Bundle& b, SL&) { b.getInputs()[0].seqLenIndex[1] = 4; },
       {"Failed to find target SequenceLength"}},
      {"a sequence length without the named axis",
       [](kpx::Bundle&, SL& s) {
         // PatchSize lets the unmatched width axis through the axis check, but the input still
         // names record 0 for its height, and the record has no height axis. The bundle must fail
         // at that later step.
         s.type = kpx::SequenceLengthType::PatchSize;
         s.inputAxes[0] = {makeAxis(T::SequenceLength, kpx::Axis::Width)};
       },
       {""}},  // refused without a message
  };
  for (const Case& c : cases) {
    kpx::Bundle b = valid();
    // The second argument is taken from b after the copy, so both arguments work on the same
    // bundle and the next case starts clean.
    c.change(b, b.getSequenceLengths()[0]);
    // An empty list means success. A refusal without a message is written as one empty string, to
    // keep it apart from success.
    const bool passes = c.errors.empty();
    zktest::LogCapture log;
    describeFile(b, passes ? StatusCode::OK : StatusCode::Model_BrokenKPX);
    // Turns the single empty string back into an empty list, since a refusal without a message
    // leaves nothing in the log.
    EXPECT_EQ(log.messages(err), c.errors.size() == 1 && c.errors[0].empty() ? Strings{} : c.errors) << c.what;
  }
}

// Expects registers and RMEM words keyed by core, with the words in the order of the bundle's RMEM
// ids.
TEST_F(OpDesc, CoreRegistersAndRmemWordsComeFromTheHardware) {
  kpx::Bundle b = bundle();
  // Word addresses are base + 4 x index: index 3 gives + 12 and index 7 gives + 28.
  b.setRmemIds({{kpx::RmemType::SequenceLength, 3, 1.0f, 0.0f}, {kpx::RmemType::CacheSize, 7, 1.0f, 0.0f}});
  const NPUOpDesc one = describeFile(b);
  const CoreId c00{Cluster::Cluster0, Core::Core0};
  ASSERT_EQ(one.coreRegisters.size(), 1u);
  EXPECT_EQ(one.coreRegisters.at(c00).statusRegister, 0x10300000u);
  EXPECT_EQ(one.coreRegisters.at(c00).controlRegister, 0x10300008u);
  EXPECT_EQ(one.coreRegisters.at(c00).ddr, 0x800000000u);
  const auto& words = one.coreRmemWords.at(c00);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].type, kpx::RmemType::SequenceLength);
  EXPECT_EQ(words[0].index, 3u);
  EXPECT_EQ(words[0].address, kRmemBase + 12);
  EXPECT_EQ(words[1].type, kpx::RmemType::CacheSize);
  EXPECT_EQ(words[1].address, kRmemBase + 28);

  // Two cores, one listed twice: one entry each, each with its own base.
  b.setCores({core0, makeCore(C1, kpx::kCore3), core0});
  // The bundle now uses cluster 1, so it is described for tarsa-rb. The maps are keyed by core,
  // which is why the repeated core0 adds no third entry and doubles no words.
  const NPUOpDesc two = describeFile(b, StatusCode::OK, &tarsa);
  const CoreId c13{Cluster::Cluster1, Core::Core3};
  EXPECT_EQ(two.coreRegisters.size(), 2u);
  EXPECT_EQ(two.coreRegisters.at(c13).statusRegister, 0x10301300u);
  ASSERT_EQ(two.coreRmemWords.size(), 2u);
  EXPECT_EQ(two.coreRmemWords.at(c00).size(), 2u);
  // The same offset of 28 for index 7, but from the base of core 3 of cluster 1.
  EXPECT_EQ(two.coreRmemWords.at(c13)[1].address, 0x113c00000u + 28);

  // Hardware without RMEM words: every core listed, no words.
  Platform noRmem = tarsa;
  noRmem.setHasRmem(false);
  // An entry without words still has to exist for each core, so that looking up a core with at()
  // does not throw.
  const NPUOpDesc none = describeFile(b, StatusCode::OK, &noRmem);
  EXPECT_EQ(none.coreRmemWords.size(), 2u);
  EXPECT_TRUE(none.coreRmemWords.at(c13).empty());
}

// The extra word appears when three things hold together: the bundle has no relocation info, it
// has no RMEM ids of its own, and the hardware is bellmir-ra. The test above shows the second:
// with two ids of its own, the same hardware gives just those two words.
TEST_F(OpDesc, FixedAddressModelsOnBellmirRaGetTheDramBaseWord) {
  const NPUOpDesc fixed = describeFile(bundle());
  const CoreId c00{Cluster::Cluster0, Core::Core0};
  ASSERT_EQ(fixed.coreRmemWords.at(c00).size(), 1u);
  EXPECT_EQ(fixed.coreRmemWords.at(c00)[0].type, kpx::RmemType::DramBaseOffset);
  EXPECT_EQ(fixed.coreRmemWords.at(c00)[0].index, 0u);
  EXPECT_EQ(fixed.coreRmemWords.at(c00)[0].address, kRmemBase);
  kpx::Bundle relocatable = bundle();
  // With relocation info the word is gone, although the hardware is unchanged.
  relocatable.setRelocationInfo({makeRelocation({{0x10000, 0x100, 1}})});
  EXPECT_TRUE(describeFile(relocatable).coreRmemWords.at(c00).empty());
  EXPECT_TRUE(describeFile(bundle(), StatusCode::OK, &tarsa).coreRmemWords.at(c00).empty());
}

TEST_F(OpDesc, ACoreTheHardwareLacksFailsTheBundle) {
  kpx::Bundle b = bundle();
  // One good core does not save the bundle. The message shows cluster and core joined in one
  // number: core 0 of cluster 1 is 0x20001, while core 0 of cluster 0 appears as 0x10001 in the
  // cache messages below.
  b.setCores({core0, makeCore(C1, kpx::kCore0)});
  zktest::LogCapture log;
  describeFile(b, StatusCode::Model_BrokenKPX);
  EXPECT_EQ(log.messages(err), Strings{"The hardware bellmir-ra has no core 0x20001."});
  // Without this, the first message would still be in the list compared below.
  log.clear();
  StatusCode status = StatusCode::OK;
  b.setCores({});
  describe(b, status);
  EXPECT_EQ(status, StatusCode::Model_BrokenKPX);
  EXPECT_EQ(log.messages(err), Strings{"The bundle names no core to run on."});
}

// Fields a model file could carry that would make repositioning read or
// write out of bounds.
TEST_F(OpDesc, GeometriesAndRunsThatCannotWorkAreRefused) {
  struct Case {
    const char* what;
    std::function<void(kpx::Bundle&)> change;
    std::string error;
  };
  // Takes the buffer as auto& so that it serves inputs and outputs alike. It replaces all
  // references with one, whose three lists are sources, lengths and destinations.
  const auto efficient = [](auto& io, kpx::RepositionReference ref) {
    io.repositionType = kpx::RepositionType::Efficient;
    io.references = {ref};
  };
  // A sequence of up to `steps` steps along the input's height.
  const auto growHeight = [](kpx::Bundle& b, uint32_t steps) {
    // The index here and the axis in the record must name each other, or the bundle would be
    // refused for the mismatch before its size is looked at.
    b.getInputs()[0].seqLenIndex = {0, -1, -1};
    kpx::SequenceLength s;
    s.type = kpx::SequenceLengthType::Default;
    s.maxSeqLen = steps;
    s.inputAxes[0] = {makeAxis(T::SequenceLength, kpx::Axis::Height)};
    b.setSequenceLengths({s});
  };
  // Each case must fail on its own check, so the values stay within the limits of the others. For
  // example, 65536 x 65536 x 1 is 2^32 elements, over 2147483647, and a run of 8 elements to
  // destination 30 ends at 38, past the 32 of the output.
  const Case cases[] = {
      {"a zero dimension", [](kpx::Bundle& b) { b.getInputs()[0].originalShape = {0, 4, 16}; },
       "Inputs[0] cannot be repositioned: original shape (0, 4, 16) has a dimension that is not positive."},
      {"no reshaped channels", [](kpx::Bundle& b) { b.getOutputs()[0].reshapedShape = {2, 2, 0}; },
       "Outputs[0] cannot be repositioned: reshaped shape (2, 2, 0) has a dimension that is not positive."},
      {"an NPU block beyond 32 bits", [](kpx::Bundle& b) { b.getInputs()[0].shape = {65536, 65536, 1}; },
       "Inputs[0] holds more than 2147483647 elements per step."},
      {"positions beyond 32 bits",
       [](kpx::Bundle& b) {
         // 2 x 0x40000000 x 8 is 2^34 positions, far more than 32 bits can number, though each
         // dimension fits by itself.
         b.getOutputs()[0].reshapedShape = {2, 0x40000000, 8};
       },
       "Outputs[0] cannot be repositioned: its NPU positions do not fit in 32 bits."},
      {"an input run past the user block", [&](kpx::Bundle& b) { efficient(b.getInputs()[0], {{0}, {300}, {0}}); },
       "Inputs[0] has unusable reposition runs: run 0 (source 0, length 300, destination 0) lies outside blocks of "
       "256 and 256 elements."},
      {"an output run past the user block", [&](kpx::Bundle& b) { efficient(b.getOutputs()[0], {{0}, {8}, {30}}); },
       "Outputs[0] has unusable reposition runs: run 0 (source 0, length 8, destination 30) lies outside blocks of "
       "32 and 32 elements."},
      {"a negative run start", [&](kpx::Bundle& b) { efficient(b.getOutputs()[0], {{-4}, {8}, {0}}); },
       "Outputs[0] has unusable reposition runs: run 0 (source -4, length 8, destination 0) lies outside blocks of "
       "32 and 32 elements."},
      {"a maximum beyond 32 bits",
       [&](kpx::Bundle& b) {
         // The maximum is steps times dimension: 0x10000 x 0x10000 = 4294967296, one more than 32
         // bits can hold.
         b.getInputs()[0].originalShape[0] = 0x10000;
         growHeight(b, 0x10000);
       },
       "Inputs[0] grows to 4294967296 along axis 0, beyond 32 bits."},
      {"a row length beyond 32 bits", [](kpx::Bundle& b) { b.getOutputs()[0].maxBatchDataSize = 0x80000000u; },
       "Outputs[0] has a max batch data size of 2147483648, beyond 32 bits."},
      // Sizes that would be tabulated or allocated before anything else
      // could refuse them.
      {"more user elements than the NPU buffer holds", [](kpx::Bundle& b) { b.getInputs()[0].originalShape = {4, 4, 32}; },
       "Inputs[0] original shape (4, 4, 32) holds more elements than its shape (4, 4, 16)."},
      // The card holds one step of a recurrent input whatever the longest
      // sequence, and no request of any length takes a user step larger
      // than one step of the NPU buffer: the tables are not built for it.
      {"a user step larger than the NPU step, however long the sequence",
       [&](kpx::Bundle& b) {
         // 512 user elements against 256 in one NPU step. The 4096 steps would make room for them
         // if the longest sequence counted, which is what the case rules out.
         b.getInputs()[0].originalShape = {1, 4, 128};
         growHeight(b, 4096);
       },
       "Inputs[0] original shape (1, 4, 128) holds more elements than its shape (4, 4, 16)."},
      {"a buffer larger than device memory grants",
       [](kpx::Bundle& b) {
         // 32768 x 32769 is 1073774592 elements, within the element limit. At 4 bytes each that is
         // 4295098368 bytes, just over 4294967296, so the limit on bytes is what refuses it.
         b.getOutputs()[0].shape = {32768, 32769, 1};
         b.getOutputs()[0].npuDataType = kpx::DataType::Float32;
       },
       "Outputs[0] shape (32768, 32769, 1) needs 4295098368 bytes of device memory, more than a buffer can have "
       "(4294967296)."},
      // Rows of a fixed length are part of the buffer's size.
      {"rows that make one step larger than device memory grants",
       [](kpx::Bundle& b) {
         // 65537 x 64 = 4194368 elements are no problem by themselves. The rows of 2048 multiply
         // them to 8590065664 bytes.
         b.getInputs()[0].shape = {65537, 1, 64};
         b.getInputs()[0].maxBatchDataSize = 2048;
       },
       "Inputs[0] shape (65537, 1, 64) in rows of 2048 needs 8590065664 bytes of device memory, more than a buffer "
       "can have (4294967296)."},
      {"a buffer past the end of its relocation block",
       [](kpx::Bundle& b) {
         kpx::RelocationInfo relocation;
         // The block ends at 0x10080, but the input needs 4 x 4 x 16 = 256 bytes from 0x10000. The
         // block of the output is large enough, so only the input is reported.
         relocation.blocks[0x10000] = {0x10000, 0x80, 1};
         relocation.blocks[0x20000] = {0x20000, 0x1000, 2};
         b.setRelocationInfo({relocation});
       },
       "Inputs[0] target 0 at 0x10000 takes 256 bytes at its smallest request, past the end of its relocation block "
       "at 0x10080."},
  };
  for (const Case& c : cases) {
    kpx::Bundle b = bundle();
    c.change(b);
    zktest::LogCapture log;
    describeFile(b, StatusCode::Model_BrokenKPX);
    // Only errors are compared. The plain bundle already logs warnings about its layout, as the
    // next test shows, and these are no reason to refuse it.
    EXPECT_EQ(log.messages(err), Strings{c.error}) << c.what;
  }
  // Runs of the sequential layout are never used and not checked.
  kpx::Bundle sequential = bundle();
  sequential.getInputs()[0].repositionType = kpx::RepositionType::RuntimeSequential;
  // A run of 999 elements would lie far outside the 256 of the input if it were checked.
  sequential.getInputs()[0].references = {{{0}, {999}, {0}}};
  StatusCode status = StatusCode::InternalError;
  // Described from memory so that the bad run is sure to reach the descriptor.
  describe(sequential, status);
  EXPECT_EQ(status, StatusCode::OK);
}

// A layout whose positions reach past its NPU shape converts no request:
// the file loads, with a warning, for data already in the NPU's layout, and
// no table is built for it. A table that is one run from the start, which
// may go straight into a buffer of long rows, is not past its block; one
// that reaches as far but in another order is.
TEST_F(OpDesc, ALayoutPastItsBlockLoadsWithoutTables) {
  struct Case {
    const char* what;
    kpx::Shape3 original, shape;
    // The row length given as max batch data size, where 0 means none. In the last two cases it
    // raises what the buffer holds from 64 to 64 x 4 = 256 elements, as many as the user data has.
    uint32_t rows;
    bool past;
    size_t runs;
  };
  const Case cases[] = {
      {"16 channels in 64-channel slots of a 16-channel shape", {4, 4, 16}, {4, 4, 16}, 0, true, 0},
      {"the same slots in a shape that holds them", {4, 4, 16}, {4, 4, 64}, 0, false, 16},
      {"one run longer than the shape, in rows that hold it", {1, 4, 64}, {1, 1, 64}, 4, false, 1},
      // As many positions as values, but two blocks of channels: not one run.
      {"a reordering as long as those rows", {1, 2, 128}, {1, 1, 64}, 4, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kpx::Bundle b = bundle();
    b.getInputs()[0].originalShape = b.getInputs()[0].reshapedShape = c.original;
    b.getInputs()[0].shape = c.shape;
    b.getInputs()[0].maxBatchDataSize = c.rows;
    // Four pixels in slots of 64 channels fit this shape, so the output adds no warning and the
    // count below belongs to the input alone.
    b.getOutputs()[0].shape = {2, 2, 64};
    zktest::LogCapture log;
    NPUOpDesc desc = describeFile(b);
    // Must also be harmless for a layout past its block: the checks below expect it to leave the
    // tables of such an input empty.
    desc.buildIndexTables();
    const BufferDescriptor& in = desc.inputs.at(0);
    // The mark on the descriptor, the missing tables and the warning must agree, so a caller can
    // rely on the mark without looking at the tables.
    EXPECT_EQ(in.refusesUserData, c.past);
    EXPECT_EQ(in.hwcIndices.empty(), c.past);
    EXPECT_EQ(in.chwIndices.empty(), c.past);
    EXPECT_EQ(in.runLengths.size(), c.runs);
    EXPECT_EQ(log.messages(spdlog::level::warn).size(), c.past ? 1u : 0u);
  }
  zktest::LogCapture log;
  describeFile(bundle());
  // The end is that of the last pixel: 15 slots of 64 plus 16 channels give 976, and for the
  // output 3 x 64 + 8 = 200.
  EXPECT_EQ(log.messages(spdlog::level::warn),
            (Strings{"Inputs[0] places original shape (4, 4, 16) as far as NPU element 976, past the 256 elements of "
                     "its shape (4, 4, 16): only data in the NPU's layout can be given to it.",
                     "Outputs[0] places original shape (2, 2, 8) as far as NPU element 200, past the 32 elements of "
                     "its shape (2, 2, 8): only data in the NPU's layout can be given to it."}));
}

// Runs from the file must give every user element of a step a place. A
// buffer whose runs leave some out (all of them for the types whose files
// carry no runs: RuntimeSequentialPadding, the unnamed types, Error) loads
// with a warning, for data already in the NPU's layout, and is marked to
// refuse every conversion of user data; runs that place every element, once
// or more, and the NPU's own order load unmarked. An input's user side is
// its runs' sources, an output's their destinations.
TEST_F(OpDesc, RunsThatLeaveUserElementsOutServeOnlyDataInTheNPUsLayout) {
  using RT = kpx::RepositionType;
  struct Case {
    const char* what;
    bool input;
    RT type;
    std::vector<kpx::RepositionReference> references;  // as written; the file keeps those of types 1 to 3
    // Differs from the length of the written runs when the file drops the references, as for types
    // 6, 9 and 15, where 0 is expected.
    size_t runs;                                        // as read back
    const char* warning;                                // none: unmarked
  };
  // The output: original (2, 2, 8), 32 user elements, each pixel a slot of
  // 16 on NPU (2, 2, 16); a reference lists NPU sources, counts and user
  // destinations. The input: original and NPU (4, 4, 16), 256 elements; a
  // reference lists user sources, counts and NPU destinations.
  const kpx::RepositionReference reversedPixels{{48, 32, 16, 0}, {8, 8, 8, 8}, {0, 8, 16, 24}};
  // What counts is distinct user elements, not the sum of the lengths. "The first half twice" has
  // two runs of 16, together 32, but both go to destination 0 and cover only 0 to 15, so 16 are
  // placed. Runs of 8 and 32 from destination 0 overlap too, yet cover all 32 and pass.
  const Case cases[] = {
      {"one run of the whole output", false, RT::Efficient, {{{0}, {32}, {0}}}, 1, nullptr},
      {"pixels in reverse", false, RT::EfficientInterleave, {reversedPixels}, 4, nullptr},
      {"pixels in reverse", false, RT::EfficientRuntimeInterleave, {reversedPixels}, 4, nullptr},
      {"one element placed twice, every one placed", false, RT::Efficient, {{{0, 0}, {8, 32}, {0, 0}}}, 2, nullptr},
      {"the NPU's own order", false, RT::NPUReposition, {}, 0, nullptr},
      {"no reference", false, RT::Efficient, {}, 0,
       "Outputs[0] of reposition type 1 places 0 of the 32 elements of original shape (2, 2, 8) through its runs: "
       "only data in the NPU's layout can be given to it."},
      {"three pixels of four", false, RT::Efficient, {{{0, 16, 32}, {8, 8, 8}, {0, 8, 16}}}, 3,
       "Outputs[0] of reposition type 1 places 24 of the 32 elements of original shape (2, 2, 8) through its runs: "
       "only data in the NPU's layout can be given to it."},
      {"the first half twice", false, RT::Efficient, {{{0, 32}, {16, 16}, {0, 0}}}, 2,
       "Outputs[0] of reposition type 1 places 16 of the 32 elements of original shape (2, 2, 8) through its runs: "
       "only data in the NPU's layout can be given to it."},
      {"RuntimeSequentialPadding", false, RT::RuntimeSequentialPadding, {reversedPixels}, 0,
       "Outputs[0] of reposition type 6 places 0 of the 32 elements of original shape (2, 2, 8) through its runs: "
       "only data in the NPU's layout can be given to it."},
      {"an unnamed type", false, static_cast<RT>(9), {reversedPixels}, 0,
       "Outputs[0] of reposition type 9 places 0 of the 32 elements of original shape (2, 2, 8) through its runs: "
       "only data in the NPU's layout can be given to it."},
      {"Error", false, RT::Error, {reversedPixels}, 0,
       "Outputs[0] of reposition type 15 places 0 of the 32 elements of original shape (2, 2, 8) through its runs: "
       "only data in the NPU's layout can be given to it."},
      // Every NPU element written, but from the first half of the user's.
      {"half the input read twice", true, RT::EfficientInterleave, {{{0, 0}, {128, 128}, {0, 128}}}, 2,
       "Inputs[0] of reposition type 2 places 128 of the 256 elements of original shape (4, 4, 16) through its runs: "
       "only data in the NPU's layout can be given to it."},
      {"the whole input in two runs", true, RT::Efficient, {{{128, 0}, {128, 128}, {0, 128}}}, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << ", type " << static_cast<int>(c.type));
    kpx::Bundle b = bundle();
    // The other buffer in the NPU's order, which warns of nothing.
    b.getInputs()[0].repositionType = RT::NPUReposition;
    // The case's type overwrites this for the buffer under test. The other one keeps it, so at
    // most one warning can appear.
    b.getOutputs()[0].repositionType = RT::NPUReposition;
    // 64 NPU elements, enough for the last source of the reversed pixels: 48 + 8 = 56.
    b.getOutputs()[0].shape = {2, 2, 16};
    if (c.input) {
      b.getInputs()[0].repositionType = c.type;
      b.getInputs()[0].references = c.references;
    } else {
      b.getOutputs()[0].repositionType = c.type;
      b.getOutputs()[0].references = c.references;
    }
    zktest::LogCapture log;
    const NPUOpDesc desc = describeFile(b);
    const BufferDescriptor& io = c.input ? desc.inputs.at(0) : desc.outputs.at(0);
    EXPECT_EQ(io.runLengths.size(), c.runs);
    EXPECT_EQ(io.refusesUserData, c.warning != nullptr);
    EXPECT_EQ(log.messages(spdlog::level::warn), c.warning ? Strings{c.warning} : Strings{});
    // The mark belongs to one buffer; a fault in the output must not stop user data for the input,
    // nor the other way round.
    EXPECT_FALSE((c.input ? desc.outputs.at(0) : desc.inputs.at(0)).refusesUserData);
  }
}

// The default cache area of a core lies between the end of its inputs and
// its first output.
class CacheDesignations : public OpDesc {
 protected:
  // The smallest bundle expected to get a default cache area: a record marked as cached with a
  // cache RMEM id. The tests then move addresses to change where the area lies.
  kpx::Bundle cached() const {
    kpx::Bundle b = bundle();
    b.setRmemIds({{kpx::RmemType::CacheSize, 0, 1.0f, 0.0f}});
    kpx::SequenceLength s;
    s.type = kpx::SequenceLengthType::Constant;
    s.cache = true;
    s.maxSeqLen = 5;
    // Leaves an entry for input 0 without any axis in it, so no dimension of the buffers depends
    // on this record.
    s.inputAxes[0] = {};
    // A position in the list of RMEM ids set above. A cached record without one is refused, as the
    // sequence length checks show.
    s.rmemsCache = {0};
    b.setSequenceLengths({s});
    return b;
  }
};

TEST_F(CacheDesignations, OwnDesignationsAreCopiedAndUncachedBundlesHaveNone) {
  kpx::Bundle b = bundle();
  EXPECT_TRUE(describeFile(b).cacheDesignations.empty());
  kpx::CacheDesignation own;
  own.name = "kv";
  own.type = kpx::CacheType::Batch;
  own.size = 64;
  own.batches = {{0, {makeTarget(core0, 0x30000)}}};
  // Starts over from a bundle that would get a default area, to show that a designation of its own
  // takes the place of that area.
  b = cached();
  b.setCacheDesignations({own});
  const kpx::Bundle& read = fromFile(b);
  StatusCode status = StatusCode::InternalError;
  const NPUOpDesc desc = describe(read, status);
  EXPECT_EQ(status, StatusCode::OK);
  // Compared with the bundle as read back, since that is the one described.
  EXPECT_EQ(desc.cacheDesignations, read.getCacheDesignations());
}

TEST_F(CacheDesignations, ACachedSequenceLengthMakesTheDefaultArea) {
  const kpx::Bundle& read = fromFile(cached());
  StatusCode status = StatusCode::InternalError;
  const NPUOpDesc desc = describe(read, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(desc.cacheDesignations.size(), 1u);
  const kpx::CacheDesignation& d = desc.cacheDesignations[0];
  EXPECT_EQ(d.name, "cache_0");
  EXPECT_EQ(d.type, kpx::CacheType::Default);
  // The free space on core 0: from 0x10100, where the input ends, up to the output at 0x20000,
  // which is 0xff00 bytes.
  EXPECT_EQ(d.size, 0x20000u - 0x10100u);  // inputs end at 0x10000 + 4 x 4 x 16
  EXPECT_TRUE(d.targets.empty());
  ASSERT_EQ(d.batches.size(), 1u);
  EXPECT_EQ(d.batches[0].index, 0u);
  // Built field by field because Target is compared as a whole; a field not set here must have its
  // default value in the result.
  kpx::Target expected;
  expected.address = 0x10100;
  expected.absolute = true;
  expected.coreConfig = read.getCores()[0];
  expected.section = 6;
  EXPECT_EQ(d.batches[0].targets, std::vector<kpx::Target>{expected});
}

// Three cores but two targets: the ordinary core and the global core get one each, while the
// member that runs in Global mode gets none. All targets share one size, so the areas must be
// equally large.
TEST_F(CacheDesignations, EveryCoreButThoseOfGlobalModeGetsATarget) {
  const kpx::CoreConfig global = makeCore(C0, kpx::kGlobalCore, kpx::CoreMode::Global);
  const kpx::CoreConfig member = makeCore(C0, kpx::kCore1, kpx::CoreMode::Global);
  kpx::Bundle b = cached();
  b.setCores({core0, member, global});
  // A sequential input: max(2 x 0, 1) x max(1 x 0, 3) x max(10 x 5 rounded up to 64, 1) = 192 bytes.
  kpx::Input sequential = makeInput({1, 2, 10}, {3, 1, 1}, {1, 2, 10}, {makeTarget(global, 0x50000)});
  sequential.ioType = kpx::IOType::SequentialNormal;
  sequential.seqLenIndex = {-1, -1, 0};
  b.getSequenceLengths()[0].type = kpx::SequenceLengthType::Default;
  // Replaces the whole map, so input 0 loses its entry and only the new input 1 grows, along its
  // channels. With a maximum of 5 steps, 10 x 5 = 50 channels are rounded up to 64.
  b.getSequenceLengths()[0].inputAxes = {{1, {makeAxis(T::SequenceLength, kpx::Axis::Channel)}}};
  b.getInputs().push_back(sequential);
  // Input 0 has no entry in the record any more, so it must not name it either.
  b.getInputs()[0].seqLenIndex = {-1, -1, -1};
  // The last two terms cancel out. The output lies 0xff00 bytes after the end of the sequential
  // input, which makes the area of the global core as large as that of core 0.
  b.getOutputs()[0].targets.push_back(makeTarget(global, 0x50000 + 192 + 0xff00 - 0x100 + 0x100));
  const NPUOpDesc desc = describeFile(b, StatusCode::OK, &tarsa);
  ASSERT_EQ(desc.cacheDesignations.size(), 1u);
  const auto& targets = desc.cacheDesignations[0].batches[0].targets;
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].address, 0x10100u);
  EXPECT_EQ(targets[1].address, 0x50000u + 192);
  // Confirms that the second target belongs to the global core and not to the member, which is
  // listed before it.
  EXPECT_EQ(targets[1].coreConfig.core, kpx::kGlobalCore);
  EXPECT_EQ(desc.cacheDesignations[0].size, 0xff00u);

  // A global core whose area differs in size.
  b.getOutputs()[0].targets[1].address += 0x40;
  // The move of 0x40 makes the global area 0xff40 bytes against 0xff00 on core 0. No single size
  // fits both, so the bundle must be refused.
  zktest::LogCapture log;
  describeFile(b, StatusCode::Model_BrokenKPX, &tarsa);
  EXPECT_EQ(log.messages(err), Strings{"Failed to initialize CacheDesignation - Different size"});
}

TEST_F(CacheDesignations, AnAreaThatCannotBeDerivedFailsTheBundle) {
  struct Case {
    std::function<void(kpx::Bundle&)> change;
    std::string error;
  };
  // The area runs from the end of the inputs to the first output. In the first case the output
  // starts 16 bytes before the input ends. Without output targets the end stays at the largest
  // 64-bit address, and without input targets the start stays at 0; both are refused rather than
  // taken as limits.
  const Case cases[] = {
      {[](kpx::Bundle& b) { b.getOutputs()[0].targets[0].address = 0x100f0; },
       "[0x10001] Failed to initialize CacheDesignation -Invalid cache area (0x10100 ~ 0x100f0)"},
      {[](kpx::Bundle& b) { b.getOutputs()[0].targets.clear(); },
       "[0x10001] Failed to initialize CacheDesignation -Invalid cache area (0x10100 ~ 0xffffffffffffffff)"},
      {[](kpx::Bundle& b) { b.getInputs()[0].targets.clear(); },
       "[0x10001] Failed to initialize CacheDesignation -Invalid cache area (0x0 ~ 0x20000)"},
  };
  for (const Case& c : cases) {
    kpx::Bundle b = cached();
    c.change(b);
    zktest::LogCapture log;
    describeFile(b, StatusCode::Model_BrokenKPX);
    EXPECT_EQ(log.messages(err), Strings{c.error});
  }
}

// Moving a descriptor to another bundle must keep its buffers and tables and change just the
// bundle it refers to and the cache areas.
TEST_F(CacheDesignations, SetBundleRebuildsOnlyTheCacheDesignations) {
  kpx::Bundle built = bundle();
  // Gives the 64-channel slots room, so that there is a table whose survival can be checked.
  built.getInputs()[0].shape = {4, 4, 64};
  const kpx::Bundle& first = fromFile(built);
  StatusCode status = StatusCode::InternalError;
  NPUOpDesc desc = describe(first, status);
  ASSERT_EQ(status, StatusCode::OK);
  desc.buildIndexTables();
  // A copy taken before the switch, to compare with afterwards.
  const std::vector<BufferDescriptor> inputs = desc.inputs;
  kpx::Bundle moved = cached();
  // Differs from the first bundle on purpose: if setBundle() described the inputs again, the
  // height checked below would turn from 4 to 1.
  moved.getInputs()[0].originalShape = {1, 1, 1};
  moved.getInputs()[0].targets[0].address = 0x18000;
  // The first bundle stays in the fixture's models as well, so both are alive during the switch.
  const kpx::Bundle& relocated = fromFile(moved);
  EXPECT_EQ(desc.setBundle(relocated), StatusCode::OK);
  // Compares addresses, because the descriptor must refer to this very bundle and not to a copy or
  // to the old one.
  EXPECT_EQ(&desc.getBundle(), &relocated);
  ASSERT_EQ(desc.cacheDesignations.size(), 1u);
  // The input now starts at 0x18000 and takes 0x100 bytes, so the area begins at 0x18100.
  EXPECT_EQ(desc.cacheDesignations[0].batches[0].targets[0].address, 0x18100u);
  EXPECT_EQ(desc.inputs[0].info.original_height, inputs[0].info.original_height);
  EXPECT_EQ(desc.inputs[0].hwcIndices, inputs[0].hwcIndices);
  // Guards the comparison above, which two empty tables would also pass.
  EXPECT_FALSE(desc.inputs[0].hwcIndices.empty());
}

}  // namespace
}  // namespace npu_op_desc_test
