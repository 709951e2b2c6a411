#pragma once

#include <cstdint>
#include <string>

// The oldest model-file layout still read and written, in its three variants
// 0x20000, 0x20001 and 0x20002.
namespace kpx {

class Model;

// Closes every bundle of a version-2 file.
inline constexpr uint32_t kBundleEndV2 = 0xdeadbeef;

bool loadV2(const std::string& path, Model& model, bool inPlace);
bool saveV2(const std::string& path, const Model& model, uint32_t formatVersion);

}  // namespace kpx
