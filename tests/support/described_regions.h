#pragma once

// The on-chip memories of the carried hardware descriptions, written out by
// hand from their address tables rather than computed by code under test:
// where each memory starts, where the next address the description gives
// (any core's, any memory's) ends it, and every core whose record names
// that start. The runtime's regions and the emulated card's map are each
// held to it, so neither can agree with the other on a wrong extent.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core_ids.h"

namespace zktest {

struct DescribedRegion {
  const char* hardware;
  const char* what;
  uint64_t base = 0;
  uint64_t end = 0;
  std::vector<quenlark::CoreId> cores;  // ascending
};

// How many on-chip memories each description gives: tarsa-rb seven per
// numbered core and two more per cluster (its global IMEM, its global
// core's RMEM); tarsa-rc eight per numbered core (LMEM), two per cluster
// and the L3 SRAM both clusters share; the bellmir cards their core's
// seven, the global IMEM and, from bellmir-rb-usb on, the global RMEM.
struct DescribedCount {
  const char* hardware;
  size_t regions;
};

inline const std::vector<DescribedCount>& describedRegionCounts() {
  static const std::vector<DescribedCount> counts{{"tarsa-rb", 60},  {"tarsa-rc", 69},       {"bellmir-ra", 8},
                                                  {"bellmir-rb", 8}, {"bellmir-rb-usb", 9}, {"bellmir-rc", 9}};
  return counts;
}

inline const std::vector<DescribedRegion>& describedRegions() {
  using namespace devtest;
  static const std::vector<DescribedRegion> regions{
      {"tarsa-rb", "core 0's BUFFER, shared with the global core", 0x100000000, 0x100800000, {c00, c0g}},
      {"tarsa-rb", "core 0's IMEM", 0x100800000, 0x100900000, {c00}},
      {"tarsa-rb", "core 0's CLMEM", 0x100900000, 0x100A00000, {c00, c0g}},
      {"tarsa-rb", "core 0's WMEM", 0x100B00000, 0x100C00000, {c00, c0g}},
      {"tarsa-rb", "core 0's RMEM, up to core 1's BUFFER", 0x100C00000, 0x101000000, {c00}},
      {"tarsa-rb", "core 3's RMEM, up to the global IMEM", 0x103C00000, 0x108800000, {c03}},
      {"tarsa-rb", "cluster 0's global IMEM", 0x108800000, 0x108C00000, {c00, c01, c02, c03, c0g}},
      {"tarsa-rb", "the global core's RMEM", 0x108C00000, 0x109000000, {c0g}},
      {"tarsa-rb", "core 0's SRAM", 0x109000000, 0x109400000, {c00, c0g}},
      {"tarsa-rb", "core 3's SRAM, up to cluster 1", 0x109C00000, 0x110000000, {c03}},
      {"tarsa-rb", "cluster 1 core 2's IMEM", 0x112800000, 0x112900000, {c12}},
      {"tarsa-rb", "cluster 1 core 3's SRAM, up to device memory", 0x119C00000, 0x800000000, {c13}},
      {"tarsa-rc", "core 0's RMEM, up to its LMEM", 0x100C00000, 0x100D00000, {c00}},
      {"tarsa-rc", "core 0's LMEM, up to core 1's BUFFER", 0x100D00000, 0x101000000, {c00, c0g}},
      {"tarsa-rc", "cluster 0's global RMEM", 0x108C00000, 0x109000000, {c00, c01, c02, c03, c0g}},
      {"tarsa-rc", "core 3's SRAM, up to the L3 SRAM", 0x109C00000, 0x10F000000, {c03}},
      {"tarsa-rc", "the L3 SRAM", 0x10F000000, 0x110000000, {c00, c01, c02, c03, c0g, c10, c11, c12, c13, c1g}},
      {"tarsa-rc", "cluster 1 core 3's SRAM, up to device memory", 0x119C00000, 0x800000000, {c13}},
      {"bellmir-ra", "the core's IMEM", 0x100800000, 0x100900000, {c00}},
      {"bellmir-ra", "RMEM, up to the global IMEM", 0x100C00000, 0x108000000, {c00, c0g}},
      {"bellmir-ra", "the global IMEM", 0x108000000, 0x109000000, {c00, c0g}},
      {"bellmir-ra", "SRAM, up to device memory", 0x109000000, 0x800000000, {c00, c0g}},
      {"bellmir-rb", "RMEM, up to the global IMEM", 0x100C00000, 0x108800000, {c00}},
      {"bellmir-rb", "the global IMEM", 0x108800000, 0x109000000, {c00}},
      {"bellmir-rb", "SRAM, up to device memory", 0x109000000, 0x800000000, {c00}},
      {"bellmir-rb-usb", "the global IMEM, up to the global RMEM", 0x108800000, 0x108C00000, {c00}},
      {"bellmir-rb-usb", "the global RMEM", 0x108C00000, 0x109000000, {c00}},
      {"bellmir-rc", "SRAM, up to device memory", 0x109000000, 0x800000000, {c00}},
  };
  return regions;
}

}  // namespace zktest
