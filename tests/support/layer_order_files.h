#pragma once

// Tarsa-rb files on c00 whose layer order names layers again and again, at
// two bytes of file an entry, over layers of many input names (two bytes
// each: the same tensor named again): what reading a layer graph costs when
// the order, not the layers, makes it long. Written by the project's own
// kpx writer; for the description's tests, the creation and summary
// benchmarks and the model-run fuzz target's regressions.

#include <cstddef>

#include "kpx/model.h"

namespace zktest {

// One bundle of `inputs` inputs, each fed by the host (every one takes the
// model's input "in") and one output "out", run by `layers` layers of its
// own, "a0", "a1" and so on, each naming "in" `inputs` times: the layer
// order names them in turn, `entries` entries in all (a0, a1, a0, a1, ...).
kpx::Model alternatingLayersModel(size_t entries, size_t inputs, size_t layers);

// An NPU layer "n" that writes "x" from the model's input, then a host
// layer "h" ("Adding") over `inputs` names of "x", which the layer order
// names `entries` times; "h" is the model's output.
kpx::Model repeatedHostLayerModel(size_t entries, size_t inputs);

// An NPU layer "a" of `outputs` outputs o0, o1, ..., read back by the host,
// a host layer "r" that reads them all, and a host layer "b" that lets
// them all go: the order a, r, then b and a in turn, `entries` entries,
// then a and r again. Every entry changes what each of the outputs holds.
kpx::Model flippingOutputsModel(size_t entries, size_t outputs);

// An NPU layer "n" that writes "x" from the model's input, `producers` host
// layers "p0", "p1" and so on over "x", and a host layer "r" ("Adding")
// over all their names, which the layer order names after "n" and again
// after each of them: each run of "r" finds one producer more than the one
// before, and the rest of its inputs none.
kpx::Model producersBetweenRunsModel(size_t producers);

}  // namespace zktest
