#include "hwdep_blob_harness.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>
#include <utility>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "hwdep/embedded_hw_descriptions.h"
#include "hwdep/hw_dep.h"
#include "legacy_blob_builder.h"

namespace hwdep_fuzz {
namespace {

using quenlark::Platform;
using quenlark::constant::platform::Core;

// What a description that was read promises beyond not crashing; a broken
// promise aborts, so that the fuzzer keeps the input like any other crash.
[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "hwdep_fuzz: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Each core record refers to the cluster record that holds it, in this
// description and not in another (a copy's records refer to the copy).
void checkOwners(const Platform& platform) {
  for (const auto& [key, cluster] : platform.getClusterInfoMap()) {
    for (const Core core : cluster.getCores()) {
      // The multi-core group is answered with the global core's record,
      // which a group without one does not have.
      if (core == Core::MultiCore) continue;
      const Platform::CoreInfo& record = cluster.getCoreInfo(core);
      if (record.getOwner() != nullptr && record.getOwner() != &cluster) broken("a core record's owner lies elsewhere");
      static_cast<void>(record.getTargetId());
    }
  }
}

// Every query of the oldest format's terms, on a copy: the slot query adds
// a cluster when there is none.
void askLegacyQueries(Platform platform) {
  for (uint32_t id = 0; id < 128; ++id) static_cast<void>(platform.getProperty(id));
  static_cast<void>(platform.getCoreRecordCount());
  for (uint32_t name = 0; name <= 5; ++name) {
    for (uint32_t slot = 0; slot <= 184; slot += 4) static_cast<void>(platform.getSlotAddress(name, slot, 0x1000));
  }
  // Documented to throw without cluster 0, which the slot queries added.
  static_cast<void>(platform.getCoreCapability());
}

bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

}  // namespace

void prepareLogging() {
  auto logger = std::make_shared<spdlog::logger>("hwdep_fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

bool readBlob(const uint8_t* data, size_t size) {
  // The blob stays where it is, as a carried one does; the description
  // keeps pointing at it while it lives.
  if (size > UINT32_MAX) return false;
  std::unique_ptr<Platform> platform;
  try {
    platform = std::make_unique<Platform>(
        quenlark::hwdep::parsePlatformBlob("fuzz", data, static_cast<uint32_t>(size)));
  } catch (const std::runtime_error&) {
    return false;  // the one refusal the construction promises
  }
  checkOwners(*platform);
  platform->print();
  const Platform copy = *platform;
  platform.reset();
  checkOwners(copy);
  askLegacyQueries(copy);
  return true;
}

std::vector<std::string> writeSeeds(const std::string& directory) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  for (const std::string& name : quenlark::hwdep::getEmbeddedHardwareNames()) {
    const auto carried = quenlark::hwdep::findEmbeddedHardwareDescription(name);
    seeds.emplace_back("carried_" + name, std::vector<uint8_t>(carried.blob, carried.blob + carried.size));
  }
  seeds.emplace_back("legacy_v1", hwtest::encodeV1(hwtest::sampleV1()));
  seeds.emplace_back("legacy_v2", hwtest::encodeV2(hwtest::sampleV2()));
  seeds.emplace_back("legacy_v3", hwtest::encodeV3(hwtest::sampleV3()).bytes());
  std::vector<std::string> written;
  for (const auto& [name, bytes] : seeds) {
    const std::string path = (std::filesystem::path(directory) / (name + ".bin")).string();
    if (writeBytes(path, bytes)) written.push_back(path);
  }
  return written;
}

}  // namespace hwdep_fuzz
