#include "model_run_seeds.h"

#include "infer_fixture.h"

namespace model_run {

std::vector<SeedFile> writeSeeds(const std::string& directory) {
  struct Kind {
    zktest::Hardware hardware;
    bool relocatable;
  };
  const Kind kinds[] = {
      {zktest::kTarsaRB, false}, {zktest::kTarsaRB, true}, {zktest::kBellmirRA, false}, {zktest::kBellmirRA, true}};
  std::vector<SeedFile> written;
  for (const Kind& kind : kinds) {
    infertest::ModelSpec spec;
    spec.hardware = kind.hardware;
    spec.relocatable = kind.relocatable;
    const std::string name = std::string(kind.hardware.name) + (kind.relocatable ? "-relocatable" : "-fixed");
    const std::string path = directory + "/" + name + ".kpx";
    // Fixed-address models in the oldest layout that has them, relocatable
    // ones in the newest.
    const kpx::Model model = zktest::modelFor(spec.hardware, {infertest::inferBundle(spec)});
    if (model.save(path, kind.relocatable ? kpx::kVersion7_1 : kpx::kVersion6)) written.push_back({name, path});
  }
  return written;
}

}  // namespace model_run
