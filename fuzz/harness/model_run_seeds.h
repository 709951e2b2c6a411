#pragma once

// The writer-made models the model-run fuzz target starts from and the
// hostile-file sweep changes: one NPU program on core 0 of cluster 0 with
// one input and one output, for each family (tarsa-rb, bellmir-ra) and each
// kind (fixed addresses in the core's device memory, relocatable blocks),
// and on tarsa-rb of each kind one whose input and output heights a
// sequence length governs.

#include <string>
#include <vector>

namespace model_run {

struct SeedFile {
  std::string name;  // family and kind, for messages
  std::string path;
};

// Writes the seeds into directory, replacing files of the same names.
std::vector<SeedFile> writeSeeds(const std::string& directory);

}  // namespace model_run
