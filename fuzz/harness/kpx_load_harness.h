#pragma once

// The body of the model-file fuzz target, shared by the libFuzzer entry
// point and by the replay test that runs every input that ever crashed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kpx_fuzz {

// Sends every log line, at every level, through its formatting into a sink
// that drops it: malformed inputs log on nearly every call, and the
// formatting of what they log is part of what is under test.
void prepareLogging();

// Writes the bytes to a file of their own with the whole-file checksum put
// right (so that the records behind it are reached) and loads it, keeping
// the payloads in place or extracting them. Returns what the load returned.
bool loadModelBytes(const uint8_t* data, size_t size, bool inPlace);

// One fuzz input: loadModelBytes with the payload mode taken from the
// length (odd lengths extract, even ones keep in place), so that the fuzzer
// reaches both.
bool loadOneInput(const uint8_t* data, size_t size);

// Every format version word the library has a writer for.
std::vector<uint32_t> writableVersions();

// Writes into directory one file per writable version, made by the library's
// own writers from a model with something in every record; a file of the
// same name is replaced. Returns the paths written.
std::vector<std::string> writeSeeds(const std::string& directory);

}  // namespace kpx_fuzz
