#pragma once

// The writer-made models the model-run fuzz target starts from and the
// hostile-file sweep changes: one NPU program on core 0 of cluster 0 with
// one input and one output, for each family (tarsa-rb, bellmir-ra) and each
// kind (fixed addresses in the core's device memory, relocatable blocks);
// on tarsa-rb of each kind one whose input and output heights a sequence
// length governs ("-sequence"); and on tarsa-rb a fixed-address one of rows
// of a fixed length ("-rows"), a relocatable recurrent one whose blocks
// hold one step ("-recurrent"), and a fixed-address one of BatchParam
// items under a layer graph ("-batch"). The names of all but the first four
// end in their extra.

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
