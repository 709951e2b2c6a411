#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The few file-system services the model library needs, in one place:
// the common path helpers and file utilities, and a ranged read of its own.
namespace kpx::fsb {

bool exists(const std::string& path);
bool isDirectory(const std::string& path);
std::string absolute(const std::string& path);
std::string join(const std::string& left, const std::string& right);
void removeAll(const std::string& path);
void removeFile(const std::string& path);
// A new directory "/tmp/kpx_" plus 8 random characters; empty on failure.
std::string createExtractionDirectory();
bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes);

// Reads size bytes at offset of the file at path; false when the file is
// not a readable regular file or holds fewer bytes there.
bool readFileRange(const std::string& path, uint64_t offset, uint64_t size, std::vector<uint8_t>& bytes);

}  // namespace kpx::fsb
