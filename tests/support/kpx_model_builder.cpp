/*
 * Fills kpx records in memory from the parts up: a core goes into targets, targets into inputs,
 * outputs and sections, and these into a bundle that makeModel puts under a header. The functions
 * share no state and hand back new values, except governHeightByLength, which alters the bundle it
 * is given and so has to run after that bundle's inputs and outputs are set.
 */
#include "kpx_model_builder.h"

#include <string>

#include <nlohmann/json.hpp>

namespace zktest {

kpx::CoreConfig makeCore(uint32_t cluster, uint32_t core, kpx::CoreMode mode, uint32_t sizePeInput,
                         uint32_t sizePeOutput) {
  kpx::CoreConfig config;
  config.cluster = cluster;
  config.core = core;
  config.coreMode = mode;
  config.sizePeInput = sizePeInput;
  config.sizePeOutput = sizePeOutput;
  return config;
}

kpx::Target makeTarget(const kpx::CoreConfig& core, uint64_t address) {
  kpx::Target target;
  target.address = address;
  target.coreConfig = core;
  return target;
}

namespace {

template <typename IO>
IO makeIO(kpx::Shape3 original, kpx::Shape3 shape, kpx::Shape3 reshaped, std::vector<kpx::Target> targets) {
  IO io;
  io.targets = std::move(targets);
  io.originalShape = original;
  io.shape = shape;
  io.reshapedShape = reshaped;
  // One scale for the whole tensor, with one zero point to match it below.
  io.scales = {1.0f};
  io.zeroPoints = {0};  // outputs carry one per scale in the file
  io.repositionType = kpx::RepositionType::Default;
  io.ioType = kpx::IOType::Normal;
  io.userDataTypes = {kpx::DataType::Float32, kpx::DataType::Int8};
  io.npuDataType = kpx::DataType::Int8;
  return io;
}

}  // namespace

kpx::Input makeInput(kpx::Shape3 original, kpx::Shape3 shape, kpx::Shape3 reshaped, std::vector<kpx::Target> targets) {
  return makeIO<kpx::Input>(original, shape, reshaped, std::move(targets));
}

kpx::Output makeOutput(kpx::Shape3 original, kpx::Shape3 shape, kpx::Shape3 reshaped,
                       std::vector<kpx::Target> targets) {
  return makeIO<kpx::Output>(original, shape, reshaped, std::move(targets));
}

kpx::SectionBinary makeSection(kpx::SectionIdentifier id, uint64_t size, std::vector<kpx::Target> targets) {
  kpx::SectionBinary section;
  section.sectionIdentifier = id;
  section.payloadSize = size;
  // Only the size is recorded, so a section can claim 0x1000 bytes with none supplied.
  section.noPayload = true;
  section.targets = std::move(targets);
  return section;
}

kpx::SequenceLengthAxis makeAxis(kpx::SequenceLengthAxisType type, kpx::Axis axis, float multiplier, float bias) {
  return {type, axis, multiplier, bias};
}

// The bundle must already hold at least one input and one output, since element 0 of each is
// touched without a check.
void governHeightByLength(kpx::Bundle& bundle, uint32_t maxSteps, uint32_t rmemPosition) {
  kpx::SequenceLength length;
  length.type = kpx::SequenceLengthType::Default;
  length.maxSeqLen = maxSteps;
  length.rmemsSeqLen = {rmemPosition};
  length.inputAxes[0] = {makeAxis(kpx::SequenceLengthAxisType::SequenceLength, kpx::Axis::Height)};
  length.outputAxes[0] = {makeAxis(kpx::SequenceLengthAxisType::SequenceLength, kpx::Axis::Height)};
  // The local vector is a copy: the change reaches the bundle only through setInputs, and likewise
  // for the outputs below.
  std::vector<kpx::Input> inputs = bundle.getInputs();
  // One entry per axis in the order height, width, channel: 0 picks the single length set at the
  // end, -1 leaves the axis ungoverned.
  inputs[0].seqLenIndex = {0, -1, -1};
  bundle.setInputs(inputs);
  std::vector<kpx::Output> outputs = bundle.getOutputs();
  outputs[0].seqLenIndex = {0, -1, -1};
  bundle.setOutputs(outputs);
  bundle.setSequenceLengths({length});
}

kpx::RelocationInfo makeRelocation(const std::vector<kpx::RelocationBlock>& blocks, kpx::CoreMode mode,
                                   uint8_t programKind) {
  kpx::RelocationInfo info;
  // Blocks are keyed by their start, so of two with the same start only the later one stays.
  for (const kpx::RelocationBlock& block : blocks) info.blocks[block.start] = block;
  info.lowNibble = static_cast<uint32_t>(mode);
  info.highNibble = programKind;
  return info;
}

kpx::Metadatum makeMetadatum(const nlohmann::json& document) {
  kpx::Metadatum entry;
  entry.payload = nlohmann::json::to_msgpack(document);
  // Taken from the encoded payload, so it has to follow the line above; the field is 32 bits wide.
  entry.size = static_cast<uint32_t>(entry.payload.size());
  return entry;
}

kpx::Bundle makeBundle(std::vector<kpx::CoreConfig> cores) {
  kpx::Bundle bundle;
  bundle.setInferenceScenario(kpx::InferenceScenario::Normal);
  bundle.setCores(std::move(cores));
  return bundle;
}

kpx::Model makeModel(std::vector<kpx::Bundle> bundles, kpx::HardwareVersion hardware) {
  kpx::Model model;
  model.setHeader(kpx::kVersion7_1, 1, hardware);
  model.setBundles(std::move(bundles));
  return model;
}

}  // namespace zktest
