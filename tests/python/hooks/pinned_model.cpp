#include "pinned_model.h"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "emu/isa.h"
#include "hwdep/hw_dep.h"
#include "kpx/format.h"

namespace fixture {

namespace {

using quenlark::Platform;

// Addresses the model names; launch moves the blocks they lie in into the
// card's device memory and patches the program where it names them.
constexpr uint64_t kInput = 0x100000;
constexpr uint64_t kOutput = 0x180000;
constexpr uint64_t kProgram = 0x200000;
constexpr uint64_t kIoBlockSize = 0x10000;
constexpr uint64_t kProgramBlockSize = 0x1000;

kpx::Target deviceTarget(const kpx::CoreConfig& core, uint64_t address) {
  kpx::Target target;
  target.coreConfig = core;
  target.address = address;
  target.absolute = true;
  return target;
}

template <typename IO>
IO tensor(const char* name, kpx::DataType type, const kpx::CoreConfig& core, uint64_t address) {
  IO io;
  io.name = name;
  io.ioType = kpx::IOType::Normal;
  const kpx::Shape3 shape{kPinnedShape[0], kPinnedShape[1], kPinnedShape[2]};
  io.originalShape = shape;
  io.reshapedShape = shape;
  io.shape = shape;
  io.scales = {1.0f};
  io.zeroPoints = {0};
  io.repositionType = kpx::RepositionType::NPUReposition;
  io.npuDataType = type;
  io.userDataTypes = {type};
  io.targets = {deviceTarget(core, address)};
  return io;
}

kpx::SectionBinary section(kpx::SectionIdentifier id, const std::vector<uint64_t>& words,
                           const kpx::CoreConfig& core, uint64_t address, const std::string& payloadPath) {
  const std::vector<uint8_t> bytes = emu::isa::bytesOf(words);
  std::ofstream(payloadPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  kpx::SectionBinary binary;
  binary.sectionIdentifier = id;
  binary.payloadPath = payloadPath;
  binary.payloadSize = bytes.size();
  binary.noPayload = false;
  binary.inPlace = false;
  kpx::Target target;
  target.coreConfig = core;
  target.address = address;
  binary.targets = {target};
  return binary;
}

// The relocation record of one program: the blocks, and where the program
// names an address in them.
kpx::RelocationInfo relocation(const emu::isa::ProgramBuilder& program, uint8_t programKind, uint64_t value) {
  kpx::RelocationInfo info;
  for (const kpx::RelocationBlock& block : std::vector<kpx::RelocationBlock>{
           {kInput, kIoBlockSize, 1}, {kOutput, kIoBlockSize, 2}, {kProgram, kProgramBlockSize, 0}})
    info.blocks[block.start] = block;
  info.lowNibble = static_cast<uint32_t>(kpx::CoreMode::Single);
  info.highNibble = programKind;
  for (const auto& [address, at] : program.sites()) {
    kpx::RelocAddrSets& sets = info.relocAddrs[address];
    sets.first.insert(at.lowWords.begin(), at.lowWords.end());
    sets.second.insert(at.highByte1.begin(), at.highByte1.end());
    sets.third.insert(at.highByte0.begin(), at.highByte0.end());
  }
  info.values = {value};
  return info;
}

}  // namespace

void writePinnedModel(const std::string& path, const std::string& hardware, bool uint8) {
  kpx::HardwareVersion version{};
  if (hardware == "bellmir-ra") version = kpx::HardwareVersion::BellmirRA;
  else if (hardware == "bellmir-rb") version = kpx::HardwareVersion::BellmirRB;
  else throw std::invalid_argument("no pinned-memory model for \"" + hardware + "\"");

  kpx::CoreConfig core;
  core.cluster = static_cast<uint32_t>(Platform::Cluster::Cluster0);
  core.core = static_cast<uint32_t>(Platform::Core::Core0);
  core.coreMode = kpx::CoreMode::Single;
  const kpx::DataType inputType = uint8 ? kpx::DataType::Uint8 : kpx::DataType::Float32;
  const uint32_t elements = static_cast<uint32_t>(kPinnedShape[0] * kPinnedShape[1] * kPinnedShape[2]);
  const uint32_t inBytes = elements * (uint8 ? 1 : 4);
  const uint32_t outBytes = elements * 4;

  emu::isa::ProgramBuilder program(hardware);
  program.marker();
  for (uint32_t at = 0; at < outBytes; at += inBytes) program.sourceAndTarget(kInput, kOutput + at).addOne(inBytes);
  emu::isa::ProgramBuilder initStart(hardware);
  initStart.marker().sourceAndTarget(kProgram, kProgram).call();
  Platform platform(hardware);
  Platform::ClusterInfo cluster = platform.getClusterInfo(Platform::Cluster::Cluster0);
  const uint64_t imem = cluster.getOrAddCoreInfo(Platform::Core::Core0).getAddress(Platform::MemorySection::IMEM);

  kpx::Bundle bundle;
  bundle.setInferenceScenario(kpx::InferenceScenario::Normal);
  bundle.setCores({core});
  bundle.setInputs({tensor<kpx::Input>("image", inputType, core, kInput)});
  bundle.setOutputs({tensor<kpx::Output>("scores", kpx::DataType::Float32, core, kOutput)});
  bundle.setSectionBinaries(
      {section(kpx::SectionIdentifier::DDR_IMEM, program.close(), core, kProgram, path + ".program"),
       section(kpx::SectionIdentifier::IMEM_INITSTART, initStart.close(), core, imem, path + ".initstart")});
  bundle.setRelocationInfo({relocation(program, 0, kProgram), relocation(initStart, 1, imem)});

  kpx::Model model;
  model.setHeader(kpx::kVersion7_1, 1, version);
  model.setBundles({bundle});
  if (!model.save(path, kpx::kVersion7_1)) throw std::runtime_error("the kpx writer refused the model for " + path);
}

}  // namespace fixture
