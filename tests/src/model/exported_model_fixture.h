#pragma once

// What the tests of the exported Model share: an emulated tarsa-rb card
// behind its device file, opened through the exported Accelerator, and a
// one-bundle model of fixed device addresses in the DDR window of Core0 of
// Cluster0, whose one input and one output share a shape.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulated_card.h"
#include "hwdep/hw_dep.h"
#include "model_test_support.h"
#include "quenlark/accelerator.h"
#include "quenlark/model.h"

namespace apitest {

using namespace quenlark;
using namespace modeltest;

// The model's bundle and where its input and output lie on the card.
struct FixedModel {
  kpx::Model file;
  uint64_t input = 0;
  uint64_t output = 0;
};

// Float32, int8 and uint8 users; everything at the kit's offsets in Core0's
// DDR window, as device addresses.
inline FixedModel fixedModelOnCore0(kpx::Shape3 shape) {
  Platform::ClusterInfo cluster = Platform("tarsa-rb").getClusterInfo(Platform::Cluster::Cluster0);
  const uint64_t ddr = cluster.getOrAddCoreInfo(Platform::Core::Core0).getAddress(Platform::MemorySection::DDR);
  const auto placed = [ddr](std::vector<kpx::Target> targets) {
    for (kpx::Target& target : targets) {
      target.address += ddr;
      target.absolute = true;
    }
    return targets;
  };
  kpx::Bundle bundle = placedBundle(designate(kpx::CoreMode::Single, {c00}), {{shape}, {shape}});
  std::vector<kpx::Input> inputs = bundle.getInputs();
  inputs[0].userDataTypes = {kpx::DataType::Float32, kpx::DataType::Int8, kpx::DataType::Uint8};
  inputs[0].targets = placed(inputs[0].targets);
  bundle.setInputs(inputs);
  std::vector<kpx::Output> outputs = bundle.getOutputs();
  outputs[0].targets = placed(outputs[0].targets);
  bundle.setOutputs(outputs);
  std::vector<kpx::SectionBinary> sections = bundle.getSectionBinaries();
  for (kpx::SectionBinary& section : sections) section.targets = placed(section.targets);
  bundle.setSectionBinaries(sections);
  return {modelFor(kTarsaRB, {bundle}), inputs[0].targets.at(0).address, outputs[0].targets.at(0).address};
}

// A tarsa-rb card behind "/dev/tarsa0" and the exported accelerator over it.
class EmulatedTarsa : public ::testing::Test {
 protected:
  void SetUp() override {
    card_ = &machine_.addCard("tarsa-rb");
    machine_.addTarsaFile(*card_, 0);
    StatusCode status = StatusCode::InternalError;
    acc_ = Accelerator::create("tarsa", 0, status);
    ASSERT_NE(acc_, nullptr) << statusCodeToString(status);
  }

  // The model written and created for Core0, not launched.
  std::unique_ptr<Model> create(const kpx::Model& file) {
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<Model> model = Model::create(files_.write(file), singleConfig({c00}), status);
    EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    return model;
  }

  zktest::EmulatedMachine machine_;
  zktest::ModelFiles files_;
  emu::CardModel* card_ = nullptr;
  std::unique_ptr<Accelerator> acc_;
};

}  // namespace apitest
