/*
 * Builds the in-place model for a bellmir card and saves it to a path, with a payload directory
 * that exists only while the model is built and saved. An unknown card name throws before anything
 * is created on disk.
 */
#include "pinned_model.h"

#include <filesystem>
#include <stdexcept>

#include "add_one_model.h"

namespace fixture {

void writePinnedModel(const std::string& path, const std::string& hardware, bool uint8) {
  kpx::HardwareVersion version{};
  if (hardware == "bellmir-ra") version = kpx::HardwareVersion::BellmirRA;
  else if (hardware == "bellmir-rb") version = kpx::HardwareVersion::BellmirRB;
  else throw std::invalid_argument("no pinned-memory model for \"" + hardware + "\"");

  zktest::InPlaceModelSpec spec;
  spec.inputType = uint8 ? kpx::DataType::Uint8 : kpx::DataType::Float32;
  spec.shape = {kPinnedShape[0], kPinnedShape[1], kPinnedShape[2]};
  // The payloads wait beside the file until the writer has copied them in.
  const std::filesystem::path payloads = path + ".payloads";
  std::filesystem::create_directories(payloads);
  const kpx::Model model = zktest::inPlaceModel(hardware, version, spec, payloads.string());
  // A model without bundles counts as refused and is not saved. The payload directory goes before
  // the throw either way.
  const bool saved = !model.getBundles().empty() && model.save(path, kpx::kVersion7_1);
  std::filesystem::remove_all(payloads);
  if (!saved) throw std::runtime_error("the kpx writer refused the model for " + path);
}

}  // namespace fixture
