// The table of hardware indices the program editors choose an instruction
// form by: which names it knows, how it matches them, how it refuses.

#include "device/hardware_index.h"

#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using quenlark::hwNameToIndex;

const std::vector<std::string> kHardware = {"bellmir-ra", "tarsa-rb", "bellmir-rb", "bellmir-rc", "tarsa-rc"};

TEST(HwNameToIndex, NamesAreMatchedWithoutRegardToCase) {
  for (size_t i = 0; i < kHardware.size(); ++i) EXPECT_EQ(hwNameToIndex(kHardware[i]), static_cast<int>(i));
  EXPECT_EQ(hwNameToIndex("BELLMIR-RB"), 2);
  EXPECT_EQ(hwNameToIndex("Tarsa-Rc"), 4);
  const std::pair<std::string, std::string> refused[] = {
      {"TARSA-RA", "tarsa-ra is not supported"},
      {"tarsa-ra", "tarsa-ra is not supported"},
      {"Bellmir-RB-usb", "Unknown HW: Bellmir-RB-usb"},
      {"", "Unknown HW: "},
  };
  for (const auto& [name, text] : refused) {
    try {
      hwNameToIndex(name);
      ADD_FAILURE() << name << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
    // What the program editors ask: the same refusal, without the exception.
    EXPECT_EQ(hwNameToIndex(name, std::nothrow), std::nullopt) << name;
  }
  for (size_t i = 0; i < kHardware.size(); ++i)
    EXPECT_EQ(hwNameToIndex(kHardware[i], std::nothrow), std::optional<int>(static_cast<int>(i)));
  EXPECT_EQ(hwNameToIndex("Tarsa-Rc", std::nothrow), std::optional<int>(4));
}

}  // namespace
