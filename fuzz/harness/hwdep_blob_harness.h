#pragma once

// The body of the hardware-description fuzz target, shared by the libFuzzer
// entry point and by the replay test that runs every input that ever
// crashed it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hwdep_fuzz {

// Sends every log line, at every level, through its formatting into a sink
// that drops it: the description's print is part of what is under test.
void prepareLogging();

// Builds a description from the bytes as the library builds one from a
// carried blob and, when they are read, asks it everything it answers.
// Returns whether the bytes were read; a fault aborts.
bool readBlob(const uint8_t* data, size_t size);

// Writes into directory one file per blob kind the library reads: every
// carried description, and one blob of each older format version made by
// the tests' own encoder. A file of the same name is replaced. Returns the
// paths written.
std::vector<std::string> writeSeeds(const std::string& directory);

}  // namespace hwdep_fuzz
