#pragma once

// Version 7 files as the library's writer makes them, from a model that
// holds every record version 7 adds: for the sweeps, beside the files the
// byte builder writes.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kpx/model.h"
#include "kpx_bytes.h"
#include "temp_dir.h"

namespace kpxtest {

inline std::vector<uint8_t> withV7Records(kpx::Model model, const TempDir& dir, uint32_t version) {
  model.setRepoCommitHashes({{"compiler", "0123abcd"}, {"runtime", "ab"}});
  kpx::GcExecutor gcx;
  gcx.is_present = true;
  gcx.executor = {1, 2, 3, 4, 5, 6, 7, 8};
  gcx.abi = {9, 10};
  model.setGcExecutor(gcx);
  kpx::RelocationInfo info;
  info.blocks[0x100] = {0x100, 0x40, 3};
  info.blocks[0x200] = {0x200, 0x10, 4};
  info.relocAddrs[0x108] = {{1, 2}, {3}, {4, 5, 6}};
  info.values = {0x1122334455667788, 9};
  info.lowNibble = 3;
  info.highNibble = 12;
  for (kpx::Bundle& bundle : model.getBundles()) bundle.setRelocationInfo({info, kpx::RelocationInfo{}});
  const std::string path = dir.file("writer7.kpx");
  EXPECT_TRUE(model.save(path, version));
  return readFile(path);
}

}  // namespace kpxtest
