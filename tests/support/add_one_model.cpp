#include "add_one_model.h"

#include <algorithm>
#include <atomic>
#include <fstream>

#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "layer_graph.h"

namespace zktest {

namespace {

using quenlark::Platform;

// A target at a device address. A relocatable model's addresses lie in its
// relocation blocks, which launch places in the card's device memory: an
// address relative to the core's own memory would be moved twice.
kpx::Target deviceTarget(const kpx::CoreConfig& core, uint64_t address) {
  kpx::Target target = makeTarget(core, address);
  target.absolute = true;
  return target;
}

class PayloadWriter {
 public:
  explicit PayloadWriter(std::string directory) : directory_(std::move(directory)) {}

  // A section whose payload is the bytes, written into the directory.
  kpx::SectionBinary section(kpx::SectionIdentifier id, const std::vector<uint8_t>& bytes,
                             const kpx::CoreConfig& core, uint64_t address) {
    // Numbered for the process: models written into one directory keep
    // their payloads apart.
    static std::atomic<size_t> written{0};
    const std::string path = directory_ + "/add_one_payload" + std::to_string(written++) + ".bin";
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file.flush()) failed_ = true;
    kpx::SectionBinary binary;
    binary.sectionIdentifier = id;
    binary.payloadPath = path;
    binary.payloadSize = bytes.size();
    binary.noPayload = false;
    binary.inPlace = false;
    binary.targets = {makeTarget(core, address)};
    return binary;
  }
  // The bundle's program at `address` in device memory and the INITSTART
  // program of Core0 that starts it, both relocated within `blocks`; the
  // INITSTART program makes the RMEM writes first.
  void setPrograms(kpx::Bundle& bundle, const kpx::CoreConfig& core, const std::string& hardwareName,
                   emu::isa::ProgramBuilder& program, uint64_t address,
                   const std::vector<kpx::RelocationBlock>& blocks,
                   const std::map<uint32_t, uint32_t>& startWrites = {}) {
    emu::isa::ProgramBuilder initStart(hardwareName);
    for (const auto& [word, value] : startWrites) initStart.rmem(word, value);
    initStart.marker().sourceAndTarget(address, address).start();
    const uint64_t imem = imemOf(hardwareName, {quenlark::Cluster::Cluster0, quenlark::Core::Core0});
    bundle.setSectionBinaries(
        {section(kpx::SectionIdentifier::DDR_IMEM, emu::isa::bytesOf(program.close()), core, address),
         section(kpx::SectionIdentifier::IMEM_INITSTART, emu::isa::bytesOf(initStart.close()), core, imem)});
    relocatePrograms(bundle, blocks, program, address, initStart, imem);
  }
  bool failed() const { return failed_; }

 private:
  std::string directory_;
  bool failed_ = false;
};

// The RMEM words of the activation offsets, for a bundle that names them.
void nameActivationOffsets(kpx::Bundle& bundle) {
  bundle.setRmemIds({{kpx::RmemType::InputActivationOffset, kAddOneInputOffsetWord, 1.0f, 0.0f},
                     {kpx::RmemType::OutputActivationOffset, kAddOneOutputOffsetWord, 1.0f, 0.0f}});
}

// The height of the bundle's input and output as a sequence length of up
// to `steps` stored heights, RMEM word kInPlaceLengthWord holding the
// request's NPU bytes (`stepBytes` per height).
void governHeight(kpx::Bundle& bundle, uint32_t steps, uint32_t stepBytes) {
  std::vector<kpx::RmemId> ids = bundle.getRmemIds();
  governHeightByLength(bundle, steps, static_cast<uint32_t>(ids.size()));
  ids.push_back({kpx::RmemType::SequenceLength, kInPlaceLengthWord, static_cast<float>(stepBytes), 0.0f});
  bundle.setRmemIds(ids);
}

// Where a move reads or writes: an address, and the RMEM word of the
// activation offset that moves it on when the model has them.
struct Place {
  uint64_t address = 0;
  uint32_t offsetWord = 0;
};

void between(emu::isa::ProgramBuilder& program, Place from, Place to, bool offsets) {
  program.sourceAndTarget(from.address, to.address);
  if (offsets) program.addRmemToSource(from.offsetWord).addRmemToTarget(to.offsetWord);
}

// A move from the input to the output, each moved on by its activation
// offset when the model has them.
void fromInputToOutput(emu::isa::ProgramBuilder& program, uint64_t input, uint64_t output, bool offsets) {
  between(program, {input, kAddOneInputOffsetWord}, {output, kAddOneOutputOffsetWord}, offsets);
}

kpx::Bundle variantBundle(const std::string& hardwareName, const AddOneVariant& variant, uint64_t shift,
                          PayloadWriter& payloads) {
  const uint64_t input = variant.readsFirstInput ? kAddOneInput : kAddOneInput + shift;
  const uint64_t output = kAddOneOutput + shift;
  const uint64_t programAddress = kAddOneProgram + shift;
  const std::vector<kpx::CoreConfig> cores{makeCore(0, 0, kpx::CoreMode::Single)};
  kpx::Bundle bundle = makeBundle(cores);
  const kpx::Shape3 shape = variant.shape;
  kpx::Input in = makeInput(shape, shape, shape, {deviceTarget(cores[0], input)});
  in.scales = {variant.inputScale};
  in.userDataTypes.push_back(kpx::DataType::Float16);
  kpx::Output out = makeOutput(shape, shape, shape, {deviceTarget(cores[0], output)});
  out.scales = {variant.outputScale};
  bundle.setInputs({in});
  bundle.setOutputs({out});

  if (variant.activationOffsets) nameActivationOffsets(bundle);

  const auto npuBytes = static_cast<uint32_t>(shape[0] * shape[1] * shape[2]);
  emu::isa::ProgramBuilder program(hardwareName);
  program.marker();
  if (variant.innerActivation) {
    const Place inner{output + kAddOneInnerOffset, kAddOneOutputOffsetWord};
    between(program, {input, kAddOneInputOffsetWord}, inner, variant.activationOffsets);
    program.addOne(npuBytes);
    between(program, inner, {output, kAddOneOutputOffsetWord}, variant.activationOffsets);
    program.copy(npuBytes);
  } else {
    fromInputToOutput(program, input, output, variant.activationOffsets);
    program.addOne(npuBytes);
  }
  const std::vector<kpx::RelocationBlock> blocks{{input, kAddOneIoBlockSize, 1},
                                                 {output, kAddOneIoBlockSize, 2},
                                                 {programAddress, kAddOneProgramBlockSize, 0}};
  payloads.setPrograms(bundle, cores[0], hardwareName, program, programAddress, blocks);
  return bundle;
}

kpx::Bundle inPlaceBundle(const std::string& hardwareName, const InPlaceModelSpec& spec, PayloadWriter& payloads) {
  const std::vector<kpx::CoreConfig> cores{makeCore(static_cast<uint32_t>(quenlark::Cluster::Cluster0),
                                                    static_cast<uint32_t>(quenlark::Core::Core0),
                                                    kpx::CoreMode::Single)};
  kpx::Bundle bundle = makeBundle(cores);
  kpx::Shape3 npuOut = spec.shape;
  if (spec.paddedOutput) npuOut[1] *= 2;
  kpx::Input input = makeInput(spec.shape, spec.shape, spec.shape, {deviceTarget(cores[0], kAddOneInput)});
  input.npuDataType = spec.inputType;
  input.repositionType = spec.layout;
  input.userDataTypes = {spec.inputType};
  kpx::Output output = makeOutput(spec.shape, npuOut, npuOut, {deviceTarget(cores[0], kAddOneOutput)});
  output.npuDataType = kpx::DataType::Float32;
  output.repositionType = spec.layout;
  output.userDataTypes = {kpx::DataType::Float32};
  if (spec.layout == kpx::RepositionType::Efficient) {
    // One run: the NPU's layout is the user's.
    const auto elements = static_cast<int32_t>(spec.shape[0] * spec.shape[1] * spec.shape[2]);
    input.references = {{{0}, {elements}, {0}}};
    output.references = {{{0}, {elements}, {0}}};
  }
  bundle.setInputs({input});
  bundle.setOutputs({output});
  if (spec.activationOffsets) nameActivationOffsets(bundle);

  const auto inBytes = static_cast<uint32_t>(inPlaceBytes(spec, spec.inputType));
  const uint64_t outBytes = inPlaceBytes(spec, kpx::DataType::Float32);
  emu::isa::ProgramBuilder program(hardwareName);
  program.marker();
  if (spec.lengthSteps > 0) {
    governHeight(bundle, spec.lengthSteps, inBytes);
    fromInputToOutput(program, kAddOneInput, kAddOneOutput, spec.activationOffsets);
    program.lengthFromRmem(kInPlaceLengthWord).addOne(0);
  } else {
    for (uint64_t at = 0; at < outBytes; at += inBytes) {
      fromInputToOutput(program, kAddOneInput, kAddOneOutput + at, spec.activationOffsets);
      program.addOne(inBytes);
    }
  }

  // Blocks large enough for the longest item; the output's block ends where
  // the program's begins.
  const uint64_t longest = outBytes * std::max<uint32_t>(spec.lengthSteps, 1) * (spec.paddedOutput ? 2 : 1);
  const uint64_t ioBlock = std::max<uint64_t>(kAddOneIoBlockSize, (longest + 4095) / 4096 * 4096);
  const std::vector<kpx::RelocationBlock> blocks{
      {kAddOneInput, ioBlock, 1}, {kAddOneOutput, ioBlock, 2}, {kAddOneProgram, kAddOneProgramBlockSize, 0}};
  payloads.setPrograms(bundle, cores[0], hardwareName, program, kAddOneProgram, blocks, spec.startWrites);
  return bundle;
}

}  // namespace

uint64_t imemOf(const std::string& hardwareName, quenlark::CoreId core) {
  Platform platform(hardwareName);
  Platform::ClusterInfo cluster = platform.getClusterInfo(static_cast<Platform::Cluster>(core.cluster));
  return cluster.getOrAddCoreInfo(static_cast<Platform::Core>(core.core))
      .getAddress(Platform::MemorySection::IMEM);
}

void addSites(kpx::RelocationInfo& info, const std::map<uint64_t, emu::isa::AddressSites>& sites) {
  for (const auto& [address, at] : sites) {
    kpx::RelocAddrSets& sets = info.relocAddrs[address];
    sets.first.insert(at.lowWords.begin(), at.lowWords.end());
    sets.second.insert(at.highByte1.begin(), at.highByte1.end());
    sets.third.insert(at.highByte0.begin(), at.highByte0.end());
  }
}

void relocatePrograms(kpx::Bundle& bundle, const std::vector<kpx::RelocationBlock>& blocks,
                      const emu::isa::ProgramBuilder& program, uint64_t address,
                      const emu::isa::ProgramBuilder& initStart, uint64_t imem) {
  kpx::RelocationInfo main = makeRelocation(blocks, kpx::CoreMode::Single, 0);
  addSites(main, program.sites());
  main.values = {address};
  kpx::RelocationInfo init = makeRelocation(blocks, kpx::CoreMode::Single, 1);
  addSites(init, initStart.sites());
  init.values = {imem};
  bundle.setRelocationInfo({main, init});
}

kpx::Model addOneModel(const std::string& hardwareName, kpx::HardwareVersion version,
                       const std::vector<AddOneVariant>& variants, const std::string& payloadDirectory) {
  PayloadWriter payloads(payloadDirectory);
  std::vector<kpx::Bundle> bundles;
  std::vector<kpx::Metadatum> graphs;
  for (size_t k = 0; k < variants.size(); ++k) {
    bundles.push_back(variantBundle(hardwareName, variants[k], k * kAddOneVariantStride, payloads));
    const kpx::Shape3 shape = variants[k].shape;
    const std::vector<int64_t> dims{1, shape[0], shape[1], shape[2]};
    LayerGraph graph;
    graph.input("x").output("y").npu("net", {"x"}, {"y"}, static_cast<int32_t>(k)).shape("x", dims).shape("y", dims);
    graphs.push_back(graph.metadatum());
  }
  if (payloads.failed()) return {};
  kpx::Model model = makeModel(std::move(bundles), version);
  // One variant needs no graph: the model runs its one bundle.
  if (variants.size() > 1) model.setMetadata(graphs);
  return model;
}

uint64_t inPlaceBytes(const InPlaceModelSpec& spec, kpx::DataType type) {
  const kpx::Shape3& s = spec.shape;
  return uint64_t{s[0]} * s[1] * s[2] * (type == kpx::DataType::Float32 ? 4 : 1);
}

kpx::Model inPlaceModel(const std::string& hardwareName, kpx::HardwareVersion version, const InPlaceModelSpec& spec,
                        const std::string& payloadDirectory) {
  PayloadWriter payloads(payloadDirectory);
  kpx::Bundle bundle = inPlaceBundle(hardwareName, spec, payloads);
  if (payloads.failed()) return {};
  return makeModel({bundle}, version);
}

}  // namespace zktest
