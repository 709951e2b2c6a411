// Writes one of the files of entangled_files.h, for the fuzz targets'
// regressions and for looking at one by hand:
//
//   zk_write_entangled_file FAMILY COUNT CORES PATH [COPIES]
//
// FAMILY: `spread` (spreadOutputModel, every placement across all spans),
// `spread-apart` (the same records, each placement over a span of its own),
// `wide` (wideInputsModel), `many` (manyInputsModel), `repeated`
// (repeatedReaderModel: COUNT reader steps, its input placed COPIES times,
// one unless given), `repeated-layers` (the same, a layer a step), `relay`
// (relayModel: COUNT reader steps) or `cycle` (cycleRoadsModel: COPIES
// roads of COUNT steps and more); COUNT: its spans, tensors, inputs or
// steps; CORES: 1 (c00), 2 (c00, c01), 4 (c00-c03) or 8 (c00-c03,
// c10-c13), which `spread`, `spread-apart`, `repeated`, `repeated-layers`,
// `relay` and `cycle` take as 1 alone (`cycle` lies on cluster 0 whatever
// it is given).
// And the layer-order files of layer_order_files.h, on c00 (CORES 1):
// `alternating` (alternatingLayersModel: two layers of one bundle named in
// turn, COUNT entries, each layer COPIES input names), `npu-again` (the
// same with one layer) and `host-again` (repeatedHostLayerModel: a host
// layer of COPIES input names named COUNT times), `flips`
// (flippingOutputsModel: COUNT entries over COPIES outputs).
// The same arguments write the same bytes.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "entangled_files.h"
#include "layer_order_files.h"

using quenlark::CoreId;

int main(int argc, char** argv) {
  const char* usage =
      "usage: zk_write_entangled_file spread|spread-apart|wide|many|repeated|repeated-layers|relay|cycle|alternating|"
      "npu-again|host-again|flips COUNT "
      "1|2|4|8 PATH [COPIES]\n";
  if (argc != 5 && argc != 6) {
    std::fputs(usage, stderr);
    return 2;
  }
  const std::string family = argv[1];
  char* end = nullptr;
  const unsigned long long count = std::strtoull(argv[2], &end, 10);
  const std::vector<CoreId> cores = zktest::entangledCores(argv[3]);
  const bool spread = family == "spread" || family == "spread-apart";
  const bool relay = family == "relay";
  const bool cycle = family == "cycle";
  const bool layers = family == "repeated-layers";
  const bool repeated = family == "repeated" || layers || relay;
  const bool order = family == "alternating" || family == "npu-again" || family == "host-again" ||
                     family == "flips";
  unsigned long long copies = 1;
  char* copiesEnd = nullptr;
  if (argc == 6) copies = std::strtoull(argv[5], &copiesEnd, 10);
  const bool copiesTaken = argc == 6 && (cycle || order || (repeated && !relay)) && *copiesEnd == '\0';
  if (*end != '\0' || count == 0 || cores.empty() || ((spread || repeated || cycle || order) && cores.size() != 1) ||
      !(spread || repeated || cycle || order || family == "wide" || family == "many") || (argc == 6 && !copiesTaken) ||
      copies == 0) {
    std::fputs(usage, stderr);
    return 2;
  }
  const kpx::Model model = family == "alternating" ? zktest::alternatingLayersModel(count, copies, 2)
                           : family == "npu-again"  ? zktest::alternatingLayersModel(count, copies, 1)
                           : family == "host-again" ? zktest::repeatedHostLayerModel(count, copies)
                           : family == "flips"      ? zktest::flippingOutputsModel(count, copies)
                           : spread     ? zktest::spreadOutputModel(count, family == "spread")
                           : relay    ? zktest::relayModel(count)
                           : cycle    ? zktest::cycleRoadsModel(copies, count)
                           : repeated ? zktest::repeatedReaderModel(count, copies, layers)
                           : family == "wide" ? zktest::wideInputsModel(count, cores)
                                              : zktest::manyInputsModel(count, cores);
  if (!zktest::saveEntangled(model, argv[4])) {
    std::fprintf(stderr, "the kpx writer refused the model for %s\n", argv[4]);
    return 1;
  }
  return 0;
}
