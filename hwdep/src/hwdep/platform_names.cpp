/*
 * Turns the platform's enumerators into the texts shown to a reader. Clusters and cores go through
 * a switch on the enumerator, while memory sections and module types index a name table with their
 * raw value. Each function is independent, keeps no state and accepts values that have no
 * enumerator.
 */
#include "hwdep/hw_dep.h"

namespace quenlark::constant::platform {

// The texts of unknown values ("Error", or the empty text for a core) are
// what the description print shows for them, so they are answered quietly.

std::string toString(Cluster cluster) {
  switch (cluster) {
    case Cluster::Cluster0:
      return "cluster0";
    case Cluster::Cluster1:
      return "cluster1";
    // The record parsers cast raw blob words to Cluster, so values other than these two can arrive
    // here.
    default:
      return "Error";
  }
}

std::string toString(Core core) {
  switch (core) {
    case Core::Core0:
      return "core0";
    case Core::Core1:
      return "core1";
    case Core::Core2:
      return "core2";
    case Core::Core3:
      return "core3";
    case Core::MultiCore:
      return "multicore";
    case Core::GlobalCore:
      return "globalcore";
    // Core::Error ends here too: a ".SYS" record of an unknown kind, say 7, is stored under it and
    // prints as the empty text.
    default:
      return "";
  }
}

std::string toString(MemorySection section) {
  // The position is the enumerator's numeric value, so the order must follow MemorySection, and a
  // name left out would shift the ones after it. Raw value 12 gives "BUFFER" and 33, the last,
  // gives "LMEM".
  static constexpr const char* kNames[] = {"IMEM",
                                           "CLMEM",
                                           "DLMEM",
                                           "ALMEM",
                                           "DAMEM",
                                           "CAMEM",
                                           "AAMEM",
                                           "DDR",
                                           "DDRIMEM",
                                           "DDRCLMEM",
                                           "DDRDLMEM",
                                           "DDRWEIGHT",
                                           "BUFFER",
                                           "BUFFERSE0",
                                           "BUFFERSE1",
                                           "BUFFERSE2",
                                           "BUFFERJOKER",
                                           "WMEM",
                                           "SMEM",
                                           "BRAM",
                                           "SRAMWMEM",
                                           "SRAMACT",
                                           "SRAMWEIGHT",
                                           "GLOBALIMEM",
                                           "Status Register",
                                           "Control Register",
                                           "SRAM",
                                           "IMEMINIT",
                                           "IMEMINITSTART",
                                           "DDRSRAM",
                                           "RMEM",
                                           "GLOBALRMEM",
                                           "L3SRAM",
                                           "LMEM"};
  const auto raw = static_cast<uint32_t>(section);
  // Being unsigned, the value needs one bound only: 34 is the first to give "Error", and a
  // negative value would become a large one and do the same.
  return raw < std::size(kNames) ? kNames[raw] : "Error";
}

std::string toString(ModuleType type) {
  // The nine names stand in the order of the ".SMD" records, whose position is cast to ModuleType;
  // raw value 7 gives "Multifunction".
  static constexpr const char* kNames[] = {"Default",   "Conv",   "DConv",         "MaxPool", "Add",
                                           "Transpose", "Resize", "Multifunction", "TopK"};
  const auto raw = static_cast<uint32_t>(type);
  return raw < std::size(kNames) ? kNames[raw] : "Error";
}

}  // namespace quenlark::constant::platform
