#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Whole-file helpers over buffered streams. Each failure is logged once at
// error level and reported through the result; nothing throws.
namespace qcommon {

// Opens `path` for reading when it is a regular file, and gives its size;
// null for anything else (a directory, a pipe, a device), without waiting
// for a pipe's writer. Logs nothing.
FILE* openRegularFile(const std::string& path, uint64_t& size);

// The size of a regular file in bytes; -1 (logged) when it cannot be opened
// or is not a regular file.
long getFileSize(const std::string& path);
// The size of an open stream's file, which is left rewound to its start;
// -1 when the stream is not a regular file. Logs nothing.
long getFileSize(FILE* file);

// `length` characters drawn from the 62 letters and digits, from a freshly
// seeded engine on every call.
std::string makeRandomName(size_t length);

// Creates "/tmp/" + prefix + a random part of `length` characters (mode
// 0775) and returns its path. The name is claimed by creating the directory
// itself, so two callers never get the same one. Empty (logged) when no
// directory could be created.
std::string createTempDirectory(const std::string& prefix, size_t length);

// Create or truncate `path` and write the text or bytes. True only when
// every byte reached the file, including those the stream buffered until
// the file was closed.
bool writeTextFile(const std::string& path, const char* text);
bool writeBinaryFile(const std::string& path, const void* data, size_t size);

// Read a whole regular file. The destination ends at the file's size even
// when the read comes up short.
bool readTextFile(const std::string& path, std::string& text);
bool readBinaryFile(const std::string& path, std::vector<uint8_t>& data);
bool readBinaryFile(const std::string& path, std::vector<int8_t>& data);
bool readBinaryFile(const std::string& path, std::vector<char>& data);

}  // namespace qcommon
