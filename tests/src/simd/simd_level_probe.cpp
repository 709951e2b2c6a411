// Child-process helper for the SIMD level tests: the level is fixed once
// per process, so each scenario runs in a fresh one.
//
//   probe                     print the process level ("level=avx2")
//   probe --set-after VALUE   convert once, set ZKRUNTIME_SIMD_LEVEL to
//                             VALUE, convert again, print both levels
//   probe --without-avx512    resolve ZKRUNTIME_SIMD_LEVEL as on a
//   probe --without-avx2      processor lacking those instructions
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "simd/x86_64/simd_dispatch.h"
#include "simd/x86_64/simd_level.h"

int main(int argc, char** argv) {
  using namespace quenlark;
  if (argc >= 2 && (std::strcmp(argv[1], "--without-avx512") == 0 || std::strcmp(argv[1], "--without-avx2") == 0)) {
    CpuFeatures features = detectCpuFeatures();
    features.avx512 = false;
    if (std::strcmp(argv[1], "--without-avx2") == 0) features.avx2 = false;
    std::printf("level=%s\n", toString(resolveSimdLevel(std::getenv("ZKRUNTIME_SIMD_LEVEL"), features)));
    return 0;
  }
  unsigned char in[64] = {}, out[64];
  convertUintInput(out, in, 64);
  std::printf("level=%s\n", toString(resolve()));
  if (argc >= 3 && std::strcmp(argv[1], "--set-after") == 0) {
    setenv("ZKRUNTIME_SIMD_LEVEL", argv[2], 1);
    convertUintInput(out, in, 64);
    std::printf("level=%s\n", toString(resolve()));
  }
  std::fflush(stdout);
  return out[0] == 0x80 ? 0 : 3;
}
