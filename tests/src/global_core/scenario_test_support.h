#pragma once

// Small makers and checks shared by the scenario builder's tests.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "global_core/gc_abi.h"
#include "global_core/scenario_lowering.h"

namespace gc_test {

namespace gcs = quenlark::gc_scenario;
using Kind = gcs::HLOp::Kind;

// Bytes 1, 2, 3, ... from seed on, never 0, so that a payload is told apart
// from the zero padding around it.
std::vector<uint8_t> payloadBytes(size_t size, uint8_t seed = 1);

gcs::HLOp runGlobal(size_t payload, uint8_t seed = 1);
gcs::HLOp clusterRun(size_t payload, uint8_t seed = 1);
gcs::HLOp runLocalOnCore(size_t payload, uint32_t core, uint8_t seed = 1);
gcs::HLOp runLocal(size_t payload, uint32_t imemDmaSize = 128,
                   std::array<uint64_t, 4> coreImemAddr = {0x1000, 0x2000, 0x3000, 0x4000}, uint8_t seed = 1);
gcs::HLOp syncOp();
gcs::HLOp copyData(uint64_t src, uint64_t dst, uint32_t size);
gcs::HLOp ofKind(uint32_t kind);

// The parsed fullAbiDocument.
gcs::GcAbi fullAbi();

// The start-info layout of fullAbiDocument: 8 words, imem_dma_size at 0,
// core k at 1 + k, RMEM of 4096 words.
gcs::StartInfoLayout fullLayout();

// "NAME(param=value, ...)" per op, values in decimal.
std::vector<std::string> opTexts(const std::vector<gcs::ScenarioOp>& ops);

// The text of the exception of exactly type E (a subclass fails the test)
// that call throws; empty when it throws nothing or something else.
template <typename E>
std::string failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    EXPECT_TRUE(typeid(e) == typeid(E)) << "thrown as " << typeid(e).name() << ": " << e.what();
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "thrown as " << typeid(e).name() << ": " << e.what();
    return "";
  }
  ADD_FAILURE() << "nothing thrown";
  return "";
}

}  // namespace gc_test
