// libFuzzer target for kpx::Model::load.
//
// Each input is written to a file of its own and loaded, in place or
// extracting as the input's length says. The whole-file checksum is put
// right first, so that the fuzzer reaches the records behind it.
//
// Seeds: on start the target writes files made by the library's own writers
// (every version it can write) into the first corpus directory on its
// command line, unless they are there already:
//   mkdir corpus && ./kpx_load_fuzz corpus

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "kpx/model.h"

namespace {

std::string scratchPath(const char* name) {
  return "/tmp/kpx_fuzz_" + std::to_string(::getpid()) + "_" + name;
}

bool writeBytes(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && ok;
}

// A model with something in every record the writers know.
kpx::Model seedModel(const std::string& payloadPath) {
  kpx::Model model;
  model.setHeader(0x30000, 0x80500, kpx::HardwareVersion::TarsaRB);
  kpx::Metadatum meta;
  meta.payload = {1, 2, 3};
  kpx::Metadatum dummy;
  dummy.dummyFill = true;
  dummy.size = 64;
  model.setMetadata({meta, dummy});

  kpx::Target target;
  target.coreConfig.cluster = kpx::kCluster0;
  target.coreConfig.core = kpx::kCore0;
  target.coreConfig.coreMode = kpx::CoreMode::Multi;
  target.coreConfig.targetCores = {kpx::kCore0, kpx::kCore1};
  target.address = 0x1000;
  kpx::Input input;
  input.name = "in";
  input.targets = {target};
  input.channelWiseScale = true;
  input.originalShape = {1, 1, 2};
  input.scales = {1.0f, 2.0f};
  input.zeroPoints = {1, 2};
  input.asymmetric = true;
  input.repositionType = kpx::RepositionType::Efficient;
  input.references = {{{1, 2}, {3, 4}, {5, 6}}};
  input.axisSeqLens = {0, 16, 0};
  input.seqLenIndex = {-1, 0, -1};
  kpx::Output output;
  output.name = "out";
  output.targets = {target};
  output.originalShape = {1, 1, 1};
  output.scales = {0.5f};
  output.zeroPoints = {0};
  output.axisSeqLens = {0, 16, 0};
  kpx::CoreConfig core = target.coreConfig;
  core.sizePeInput = 16;
  kpx::SectionBinary section;
  section.targets = {target};
  section.payloadPath = payloadPath;
  section.sectionIdentifier = kpx::SectionIdentifier::IMEM;
  kpx::SectionBinary empty;
  empty.noPayload = true;
  empty.payloadSize = 4096;
  kpx::RmemId rmem;
  rmem.type = kpx::RmemType::SequenceLength;
  kpx::CacheDesignation cache;
  cache.targets = {target};
  cache.size = 256;
  kpx::SequenceLength sequence;
  sequence.name = "s";
  sequence.inputAxes[0] = {kpx::SequenceLengthAxis{}};
  sequence.outputAxes[0] = {kpx::SequenceLengthAxis{}};
  sequence.rmemsSeqLen = {0};

  kpx::Bundle bundle;
  bundle.setInferenceScenario(kpx::InferenceScenario::LLM);
  bundle.setMetadata({meta});
  bundle.setCores({core});
  bundle.setInputs({input});
  bundle.setOutputs({output});
  bundle.setSectionBinaries({section, empty});
  bundle.setRmemIds({rmem});
  bundle.setCacheDesignations({cache});
  bundle.setSequenceLengths({sequence});
  model.setBundles({bundle, bundle});
  return model;
}

void writeSeeds(const std::string& directory) {
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const std::string payload = scratchPath("payload.bin");
  const uint8_t bytes[] = {9, 8, 7, 6, 5, 4, 3, 2};
  if (!writeBytes(payload, bytes, sizeof bytes)) return;
  const kpx::Model model = seedModel(payload);
  for (uint32_t version : {0x20000u, 0x30000u, 0x40000u, 0x50000u, 0x60000u, 0x70000u, 0x70001u}) {
    const std::string path = directory + "/writer_" + std::to_string(version >> 16) + "_" +
                             std::to_string(version & 0xffff) + ".kpx";
    if (::access(path.c_str(), F_OK) == 0) continue;
    // Versions this build cannot write are refused on standard error and
    // leave nothing behind.
    model.save(path, version);
  }
  ::unlink(payload.c_str());
}

// Puts the byte sum of everything else into the checksum slot of the
// header form the version word names.
void fixChecksum(std::vector<uint8_t>& bytes) {
  if (bytes.size() < 8) return;
  const uint32_t version = static_cast<uint32_t>(bytes[4]) | static_cast<uint32_t>(bytes[5]) << 8 |
                           static_cast<uint32_t>(bytes[6]) << 16 | static_cast<uint32_t>(bytes[7]) << 24;
  const size_t slot = (version >> 16) >= 6 && (version >> 16) <= 7 ? 20 : 16;
  if (bytes.size() < slot + 4) return;
  std::memset(bytes.data() + slot, 0, 4);
  uint32_t sum = 0;
  for (uint8_t b : bytes) sum += b;
  for (size_t i = 0; i < 4; ++i) bytes[slot + i] = static_cast<uint8_t>(sum >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Every malformed input logs; the fuzzer's own output is what matters.
  spdlog::set_level(spdlog::level::off);
  for (int i = 1; i < *argc; ++i) {
    if ((*argv)[i][0] != '-') {
      writeSeeds((*argv)[i]);
      break;
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  fixChecksum(bytes);
  const std::string path = scratchPath("input.kpx");
  if (!writeBytes(path, bytes.data(), bytes.size())) return 0;
  {
    kpx::Model model;
    // Odd lengths extract their payloads, even ones leave them in place.
    model.load(path, (size & 1) == 0);
  }
  ::unlink(path.c_str());
  return 0;
}
