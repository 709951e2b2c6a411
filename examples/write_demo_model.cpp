// Writes the small model files the demonstration reads, with the project's
// own model writer. It runs at build time, so the demonstration itself needs
// nothing but the exported interface.
#include <cstdio>

#include "demo_model.h"
#include "kpx/format.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <model file to write> <model file with a host layer to write>\n", argv[0]);
    return 2;
  }
  const bool written = demo::demoModel().save(argv[1], kpx::kVersion7_1);
  return written && demo::demoHostModel().save(argv[2], kpx::kVersion7_1) ? 0 : 1;
}
