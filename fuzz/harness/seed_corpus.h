#pragma once

// The start-up step every fuzz target shares: its seeds go into the first
// corpus directory on the command line.

#include <filesystem>

namespace zk_fuzz {

// Calls write with the first argument that is not an option, when that is a
// directory; a file there is an input to replay, not a corpus to seed.
template <typename Write>
void seedFirstCorpus(int argc, char** argv, Write write) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    std::error_code error;
    if (std::filesystem::is_directory(argv[i], error)) write(argv[i]);
    return;
  }
}

}  // namespace zk_fuzz
