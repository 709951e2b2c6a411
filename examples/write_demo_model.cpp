// Writes the small model file the demonstration reads, with the project's
// own model writer. It runs at build time, so the demonstration itself needs
// nothing but the exported interface.
#include <cstdio>

#include "demo_model.h"
#include "kpx/format.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <model file to write>\n", argv[0]);
    return 2;
  }
  return demo::demoModel().save(argv[1], kpx::kVersion7_1) ? 0 : 1;
}
