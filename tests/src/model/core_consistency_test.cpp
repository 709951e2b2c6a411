// The per-core-mode consistency check of a model file's placements.

#include <gtest/gtest.h>

#include <functional>

#include "kpx_model_builder.h"
#include "model/description/core_mode_resolution.h"
#include "model_test_support.h"

namespace {

using namespace quenlark;
using namespace modeltest;

// Whether every mode the bundle designates passes, and the lines logged.
bool everyModePasses(const kpx::Bundle& bundle, std::vector<std::string>* errors = nullptr) {
  const kpx::Model model = zktest::modelFor(kTarsaRB, {bundle});
  zktest::LogCapture log;
  bool passed = true;
  for (const kpx::CoreConfig& core : bundle.getCores())
    passed = checkKPXCoresAtEachMode(model, core.coreMode) && passed;
  if (errors != nullptr) *errors = log.messages(err);
  return passed;
}

// Bundles placed as the compiler places each mode pass the check of every
// mode they designate, whatever else they designate beside.
TEST(CoreConsistency, CompiledPlacementsPass) {
  const std::vector<CoreList> bundles{
      designate(kpx::CoreMode::Single, {c00, c03, c11}),
      designate(kpx::CoreMode::Multi, kTarsaCores),
      // Two global cores: the model runs from Cluster0's.
      designate(kpx::CoreMode::Global, kTarsaCores),
      // Three global designations: every global core of the mode counts.
      joined(designate(kpx::CoreMode::Global, {c0g, c1g}), designate(kpx::CoreMode::Multi, kTarsaCluster0)),
      designate(kpx::CoreMode::Global4, kTarsaCluster1),
      designate(kpx::CoreMode::Global8, kTarsaCores),
      joined(designate(kpx::CoreMode::Single, {c00}), designate(kpx::CoreMode::Global4, kTarsaCluster0)),
  };
  for (size_t i = 0; i < bundles.size(); ++i) {
    std::vector<std::string> errors;
    EXPECT_TRUE(everyModePasses(placedBundle(bundles[i]), &errors)) << "bundle " << i;
    EXPECT_TRUE(errors.empty()) << "bundle " << i;
  }
}

struct MismatchCase {
  const char* name;
  CoreList designations;
  std::function<void(kpx::Bundle&)> alter;
  kpx::CoreMode mode;
  std::string message;
};

class CoreMismatch : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(CoreMismatch, FailsWithItsLine) {
  const MismatchCase& c = GetParam();
  kpx::Bundle bundle = placedBundle(c.designations);
  c.alter(bundle);
  // The broken bundle comes second: every bundle is checked.
  const kpx::Model model =
      zktest::modelFor(kTarsaRB, {placedBundle(designate(kpx::CoreMode::Single, {c00})), bundle});
  zktest::LogCapture log;
  EXPECT_FALSE(checkKPXCoresAtEachMode(model, c.mode));
  EXPECT_EQ(log.messages(err), std::vector<std::string>{c.message});
}

const char* const kInputMismatch =
    "The KPX file is invalid. A core mismatch was detected in INPUT designations (core mode 0x{}). Please check if it "
    "was compiled properly.";

std::string withMode(std::string text, int mode) {
  text.replace(text.find("{}"), 2, std::to_string(mode));
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    EveryPlacement, CoreMismatch,
    ::testing::Values(
        MismatchCase{"DesignationOnAnUnsetCluster", designate(kpx::CoreMode::Single, {c00}),
                     [](kpx::Bundle& b) {
                       std::vector<kpx::CoreConfig> cores = b.getCores();
                       cores.push_back(zktest::makeCore(kpx::kClusterError, kpx::kCore0));
                       b.setCores(cores);
                     },
                     kpx::CoreMode::Single, "Invalid target core (Core id 0x7fff0001) detected."},
        MismatchCase{"UnknownCoreMode", designate(kpx::CoreMode::Single, {c00}), [](kpx::Bundle&) {},
                     static_cast<kpx::CoreMode>(5), "Unexpected core mode, 0x5"},
        MismatchCase{"InputMissingACore", designate(kpx::CoreMode::Single, {c00, c10}),
                     [](kpx::Bundle& b) {
                       std::vector<kpx::Input> inputs = b.getInputs();
                       inputs[0].targets.pop_back();
                       b.setInputs(inputs);
                     },
                     kpx::CoreMode::Single, withMode(kInputMismatch, 0)},
        MismatchCase{"OutputOnACoreOfAnotherMode", designate(kpx::CoreMode::Multi, kTarsaCluster0),
                     [](kpx::Bundle& b) {
                       // The global core takes the program, not the data.
                       std::vector<kpx::Output> outputs = b.getOutputs();
                       outputs[0].targets.push_back(zktest::makeTarget(b.getCores().back(), zktest::kOutputBase));
                       b.setOutputs(outputs);
                     },
                     kpx::CoreMode::Multi,
                     "The KPX file is invalid. A core mismatch was detected in OUTPUT designations (core mode 0x1). "
                     "Please check if it was compiled properly."},
        MismatchCase{"SectionMissingACore", designate(kpx::CoreMode::Global4, kTarsaCores),
                     [](kpx::Bundle& b) {
                       std::vector<kpx::SectionBinary> sections = b.getSectionBinaries();
                       sections[0].targets.pop_back();
                       b.setSectionBinaries(sections);
                     },
                     kpx::CoreMode::Global4,
                     "The KPX file is invalid. A core mismatch was detected in binary section 0x10 (core mode 0x3). "
                     "Please check if it was compiled properly."},
        MismatchCase{"SectionOnItsOwnOtherCore", designate(kpx::CoreMode::Single, {c00}),
                     [](kpx::Bundle& b) {
                       // The placement's own core wins over its designation.
                       std::vector<kpx::SectionBinary> sections = b.getSectionBinaries();
                       sections[0].targets[0].cluster = kpx::kCluster0;
                       sections[0].targets[0].core = kpx::kCore1;
                       b.setSectionBinaries(sections);
                     },
                     kpx::CoreMode::Single,
                     "The KPX file is invalid. A core mismatch was detected in binary section 0x10 (core mode 0x0). "
                     "Please check if it was compiled properly."},
        MismatchCase{"GlobalDataOnBothOfTwoGlobalCores", designate(kpx::CoreMode::Global, {c0g, c1g}),
                     [](kpx::Bundle& b) {
                       std::vector<kpx::Input> inputs = b.getInputs();
                       inputs[0].targets.push_back(zktest::makeTarget(b.getCores()[1], zktest::kInputBase));
                       b.setInputs(inputs);
                     },
                     kpx::CoreMode::Global, withMode(kInputMismatch, 2)}),
    [](const ::testing::TestParamInfo<MismatchCase>& p) { return std::string(p.param.name); });

// Only targets of the checked mode count: data a mode does not place at all
// passes when the mode takes no core for data either.
TEST(CoreConsistency, OnlyTheModesTargetsCount) {
  // Global4 designated on local cores only: no core of that mode takes data.
  const kpx::Bundle bundle = placedBundle(
      joined(designate(kpx::CoreMode::Single, {c00}), designate(kpx::CoreMode::Global4, {c00, c01})));
  EXPECT_TRUE(everyModePasses(bundle));

  // A section whose own core names the designated one passes, whatever its
  // designation says.
  kpx::Bundle own = placedBundle(designate(kpx::CoreMode::Single, {c01}));
  std::vector<kpx::SectionBinary> sections = own.getSectionBinaries();
  sections[0].targets[0].cluster = kpx::kCluster0;
  sections[0].targets[0].core = kpx::kCore1;
  sections[0].targets[0].coreConfig.core = kpx::kCore3;
  own.setSectionBinaries(sections);
  EXPECT_TRUE(everyModePasses(own));
}

}  // namespace
