/*
 * Loads fuzz bytes as a model file and aborts when a loaded model refers to payload bytes that are
 * not there, or leaves its extraction directory behind. loadModelBytes repairs the checksum,
 * writes a scratch file, loads it, has checkLoaded follow the payload references, and looks for
 * the directory once the model is destroyed. For seeds, writeSeeds saves one sample model in each
 * version that writableVersions finds. That model names a scratch payload file, which has to exist
 * until the last save.
 */
#include "kpx_load_harness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "kpx/format.h"
#include "kpx/model.h"
#include "kpx/version_table.h"

namespace kpx_fuzz {
namespace {

// The process id keeps parallel fuzzer processes apart. Within one process the same name gives the
// same path, so calls that use it must not overlap.
std::string scratchPath(const char* name) {
  const std::filesystem::path directory = std::filesystem::temp_directory_path();
  return (directory / ("kpx_fuzz_" + std::to_string(::getpid()) + "_" + name)).string();
}

// An empty input skips fwrite and leaves an empty file, which is a case worth loading too.
bool writeBytes(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
  // The file is closed even after a failed write, and the result of closing counts because
  // buffered bytes may reach the disk only then.
  return std::fclose(file) == 0 && ok;
}

// Reads lowest byte first and checks no bounds: the caller must know that four bytes follow
// offset.
uint32_t wordAt(const std::vector<uint8_t>& bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// Puts the byte sum of everything else into the checksum slot of the header
// form the version word names. Files too short for a slot stay as they are.
void fixChecksum(std::vector<uint8_t>& bytes) {
  // The version word fills bytes 4 to 7, so anything shorter names no header form.
  if (bytes.size() < 8) return;
  const uint32_t major = wordAt(bytes, 4) >> 16;
  // Unknown major numbers take the older form, so they get a checksum as well.
  const kpx::HeaderForm form = major == 6 || major == 7 ? kpx::HeaderForm::V6ToV7 : kpx::HeaderForm::V2ToV5;
  const size_t slot = static_cast<size_t>(kpx::checksumOffset(form));
  if (bytes.size() < slot + 4) return;
  // The slot must be zero before the sum is taken, or the old checksum would count towards the new
  // one.
  std::memset(bytes.data() + slot, 0, 4);
  // Wraps modulo 2^32. A sum of 0x1234 is stored as the bytes 34 12 00 00.
  uint32_t sum = 0;
  for (uint8_t b : bytes) sum += b;
  for (size_t i = 0; i < 4; ++i) bytes[slot + i] = static_cast<uint8_t>(sum >> (8 * i));
}

// What a successful load promises beyond not crashing; a broken promise
// aborts, so that the fuzzer keeps the input like any other crash.
[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "kpx_fuzz: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// A payload reference must lead to exactly the bytes it names: inside the
// model file when kept in place, an extracted file of that size otherwise.
void checkPayload(const char* what, const std::string& payloadPath, bool inPlace, uint64_t offset, uint64_t size,
                  uint64_t fileSize) {
  if (inPlace) {
    // Compares without adding, since offset + size could wrap: offset 10 with size 2^64 - 5 would
    // add up to 5 and seem to fit. The first test keeps the subtraction from wrapping in turn.
    if (offset > fileSize || size > fileSize - offset) {
      broken(std::string(what) + " in place at " + std::to_string(offset) + " + " + std::to_string(size) +
             " lies beyond the " + std::to_string(fileSize) + "-byte file");
    }
    return;
  }
  std::error_code error;
  // The overload with an error code lets a missing file be reported as a broken promise instead of
  // raising an exception. Only the size is compared, not the contents.
  const uintmax_t extracted = std::filesystem::file_size(payloadPath, error);
  if (error || extracted != size) {
    broken(std::string(what) + " extracted to '" + payloadPath + "' does not hold its " + std::to_string(size) +
           " bytes");
  }
}

void checkMetadata(const std::vector<kpx::Metadatum>& list, uint64_t fileSize) {
  for (const kpx::Metadatum& entry : list) {
    // Fill entries name no stored bytes, and an entry held in memory needs no reference followed.
    if (entry.dummyFill || !entry.payload.empty()) continue;
    checkPayload("metadata entry", entry.payloadPath, entry.inPlace, entry.offset, entry.size, fileSize);
  }
}

void checkLoaded(const kpx::Model& model, uint64_t fileSize) {
  checkMetadata(model.getMetadata(), fileSize);
  const kpx::GcExecutor& executor = model.getGcExecutor();
  if (executor.is_present) {
    // Only a part that is not in memory yet claims a size has a reference to follow; the ABI below
    // is treated alike.
    if (executor.executor.empty() && executor.executorSize != 0) {
      checkPayload("executor", executor.executorPath, executor.inPlace, executor.executorOffset,
                   executor.executorSize, fileSize);
    }
    if (executor.abi.empty() && executor.abiSize != 0) {
      checkPayload("executor ABI", executor.abiPath, executor.inPlace, executor.abiOffset, executor.abiSize,
                   fileSize);
    }
  }
  for (const kpx::Bundle& bundle : model.getBundles()) {
    checkMetadata(bundle.getMetadata(), fileSize);
    for (const kpx::SectionBinary& section : bundle.getSectionBinaries()) {
      // Such a section may state a size, as the sample's 4096 does, without any bytes behind it.
      if (section.noPayload) continue;
      checkPayload("section binary", section.payloadPath, section.inPlace, section.payloadOffset,
                   section.payloadSize, fileSize);
    }
  }
}

// A model with something in every record the writers know, so that every
// record reader has a well-formed example to start mutating from.
kpx::Model seedModel(const std::string& payloadPath) {
  // The returned model holds payloadPath, not the contents, for its metadata and section, so the
  // file must outlive every save.
  kpx::Model model;
  model.setHeader(kpx::kVersion3, 0x80500, kpx::HardwareVersion::TarsaRB);
  // Taken from the payload file rather than held in memory: the version 2
  // writer only copies metadata from files.
  kpx::Metadatum meta;
  meta.payloadPath = payloadPath;
  kpx::Metadatum dummy;
  dummy.dummyFill = true;
  dummy.size = 64;
  model.setMetadata({meta, dummy});
  model.setRepoCommitHashes({{"compiler", "0123abcd"}, {"runtime", "89ef4567"}});
  kpx::GcExecutor executor;
  executor.is_present = true;
  // Held in memory, unlike the metadata and the section, so the writers meet both sources of
  // bytes.
  executor.executor = {0x11, 0x22, 0x33};
  executor.abi = {0x44, 0x55};
  model.setGcExecutor(executor);

  kpx::Target target;
  target.coreConfig.cluster = kpx::kCluster0;
  target.coreConfig.core = kpx::kCore0;
  target.coreConfig.coreMode = kpx::CoreMode::Multi;
  target.coreConfig.targetCores = {kpx::kCore0, kpx::kCore1};
  target.address = 0x1000;
  kpx::Input input;
  input.name = "in";
  input.targets = {target};
  // The original shape has two channels, hence two scales and two zero points.
  input.channelWiseScale = true;
  input.originalShape = {1, 1, 2};
  input.scales = {1.0f, 2.0f};
  input.zeroPoints = {1, 2};
  input.asymmetric = true;
  input.repositionType = kpx::RepositionType::Efficient;
  input.references = {{{1, 2}, {3, 4}, {5, 6}}};
  input.axisSeqLens = {0, 16, 0};
  // Only the middle axis has a sequence length: entry 0, the single one given to the bundle below.
  // -1 marks an axis without one.
  input.seqLenIndex = {-1, 0, -1};
  kpx::Output output;
  output.name = "out";
  output.targets = {target};
  output.originalShape = {1, 1, 1};
  output.scales = {0.5f};
  output.zeroPoints = {0};
  output.axisSeqLens = {0, 16, 0};
  // A copy, so the input size set next does not reach the configuration inside target.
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

  kpx::RelocationInfo relocation;
  // The block and its address sets share the key 0x100, which the block also repeats as its own
  // first value.
  relocation.blocks[0x100] = kpx::RelocationBlock{0x100, 0x40, 2};
  relocation.relocAddrs[0x100] = kpx::RelocAddrSets{{1, 2}, {3}, {}};
  relocation.values = {7, 8};
  relocation.lowNibble = 1;
  relocation.highNibble = 2;

  kpx::Bundle bundle;
  bundle.setRelocationInfo({relocation});
  bundle.setInferenceScenario(kpx::InferenceScenario::LLM);
  bundle.setMetadata({meta});
  bundle.setCores({core});
  bundle.setInputs({input});
  bundle.setOutputs({output});
  bundle.setSectionBinaries({section, empty});
  bundle.setRmemIds({rmem});
  bundle.setCacheDesignations({cache});
  bundle.setSequenceLengths({sequence});
  // The same bundle twice, so that the files hold a list of more than one.
  model.setBundles({bundle, bundle});
  return model;
}

}  // namespace

void prepareLogging() {
  auto logger = std::make_shared<spdlog::logger>("kpx_fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
  // At spdlog's default level, trace and debug calls would return before formatting anything.
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

// False covers both a refused load and a scratch file that could not be written.
bool loadModelBytes(const uint8_t* data, size_t size, bool inPlace) {
  // A copy, because the checksum is patched and the fuzzer's input must not change.
  std::vector<uint8_t> bytes(data, data + size);
  fixChecksum(bytes);
  const std::string path = scratchPath("input.kpx");
  if (!writeBytes(path, bytes.data(), bytes.size())) return false;
  bool loaded = false;
  std::string directory;
  bool removesDirectory = false;
  {
    // The inner scope destroys the model before the directory is looked for. The path and the flag
    // are copied out first, after failed loads as well, since those must clean up too.
    kpx::Model model;
    loaded = model.load(path, inPlace);
    if (loaded) checkLoaded(model, bytes.size());
    directory = model.getDirectory();
    removesDirectory = model.getRemoveDirectory();
  }
  ::unlink(path.c_str());
  // Whatever the outcome, a model takes its extracted payloads with it.
  std::error_code error;
  // Checked only when the model said it would remove the directory.
  if (removesDirectory && !directory.empty() && std::filesystem::exists(directory, error)) {
    broken("extraction directory '" + directory + "' outlived its model");
  }
  return loaded;
}

bool loadOneInput(const uint8_t* data, size_t size) { return loadModelBytes(data, size, (size & 1) == 0); }

std::vector<uint32_t> writableVersions() {
  // Version words are a major number in the high half and a minor one in
  // the low half; asking the table about every small pair finds whatever
  // it holds without a second list to keep in step with it.
  std::vector<uint32_t> versions;
  // Tries 65536 words in rising order; major 3 and minor 1 make 0x00030001. A version with either
  // number above 0xff would not be found.
  for (uint32_t major = 0; major <= 0xff; ++major) {
    for (uint32_t minor = 0; minor <= 0xff; ++minor) {
      const uint32_t word = major << 16 | minor;
      if (kpx::findVersionWriter(word) != nullptr) versions.push_back(word);
    }
  }
  return versions;
}

std::vector<std::string> writeSeeds(const std::string& directory) {
  std::vector<std::string> written;
  const std::string payload = scratchPath("payload.bin");
  const uint8_t bytes[] = {9, 8, 7, 6, 5, 4, 3, 2};
  // Without the payload file no seed can be made, so the list comes back empty.
  if (!writeBytes(payload, bytes, sizeof bytes)) return written;
  const kpx::Model model = seedModel(payload);
  for (uint32_t version : writableVersions()) {
    // Names the file by both halves of the version word: 0x00060001 gives writer_6_1.kpx.
    const std::string path = (std::filesystem::path(directory) / ("writer_" + std::to_string(version >> 16) + "_" +
                                                                   std::to_string(version & 0xffff) + ".kpx"))
                                 .string();
    // A version whose save fails is left out of the result, and the others are still tried.
    if (model.save(path, version)) written.push_back(path);
  }
  ::unlink(payload.c_str());
  return written;
}

}  // namespace kpx_fuzz
