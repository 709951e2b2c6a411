#pragma once

// Fixed-address tarsa-rb files of two bundles whose on-card hand-over
// costs their creation work that grows faster than the file: a writer
// (bundle 0, fed by the host) and a reader (bundle 1) of what it wrote, in
// a few hundred bytes per record. Finding which bundle last wrote each byte
// the reader reads cuts each of its reads where its writers change, and
// matches each of its on-card placements with the reads: a file whose reads
// each cross many of the writer's spans, or of many on-card inputs, asks
// for pieces or matches by the square of its records. Written by the
// project's own kpx writer; for the bound tests of the activation layout,
// the creation benchmarks and the model-run fuzz target's regressions.
//
// Every tensor is one span of int8 (1 x 4 x 64, 256 bytes) in a layer graph
// from the writer's input to the reader's output; an on-card input takes one
// of the writer's tensors in a room that may run over more (rows of 256
// bytes). A writer's spans lie kSpanStride apart, so that every second
// stretch of 256 bytes is written by nobody: a read across n spans is cut
// in 2n pieces.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kpx/model.h"
#include "quenlark/type.h"

namespace zktest {

// Where the files keep things in each core's device memory: the writer's
// host-fed input, the programs, and the first span the writer writes.
inline constexpr uint64_t kEntangledHostInput = 0x10000;
inline constexpr uint64_t kEntangledPrograms = 0x100000;
inline constexpr uint64_t kEntangledSpans = 0x1000000;
inline constexpr uint64_t kSpanBytes = 256;
inline constexpr uint64_t kSpanStride = 512;

// One output laid in `spans` spans on core c00 of cluster 0 (its targets,
// all on that core, kSpanStride apart), and a reader of one on-card input
// placed `spans` times on that core: each placement at the first span, a
// room over all of them (acrossAll), or each at a span of its own and as
// long as one (the same records, and no read crosses a gap). With a
// `shift`, placement s of those across all lies s x shift bytes further
// on: no two read the same bytes, and a placement that crosses the end of
// a span into a gap does not hold the writer's part there.
kpx::Model spreadOutputModel(size_t spans, bool acrossAll = true, uint64_t shift = 0);

// A writer of `tensors` outputs on `cores` (Single), each one span
// kSpanStride after the one before on every core, and a reader of as many
// on-card inputs on the same cores, each placed at the first output with a
// room over all of them: every input is cut in 2 x tensors pieces on each
// core.
kpx::Model wideInputsModel(size_t tensors, const std::vector<quenlark::CoreId>& cores);

// A writer of `inputs` outputs on `cores` (Single), laid as
// wideInputsModel's, and a reader of as many on-card inputs, input i over
// output i alone: each read is one piece, and the reader's placements are
// many.
kpx::Model manyInputsModel(size_t inputs, const std::vector<quenlark::CoreId>& cores);

// A writer of one output on c00 and a reader of it whose one on-card input
// is placed `copies` times at the same address, the road running the
// writer once and then the reader `steps` times: the layer order naming the
// reader's layer again and again, or with `layers`, naming as many layers
// of the reader's bundle once each (about 110 bytes of file a layer).
kpx::Model repeatedReaderModel(size_t steps, size_t copies, bool layers = false);

// The same road over a reader that writes its output where it read its
// input, on c00: each run of it reads what the one before wrote.
kpx::Model relayModel(size_t steps);

// A host-fed Multi layer on cluster 0 and nine Single layers on its four
// local cores in a cycle, layer j reading what layers j - 1 and j - 8
// (modulo nine) wrote, each over a span of its own; `roads` variants, the
// d-th running the Multi layer and then the cycle's layers in turn for
// `steps` + d steps, the layer order naming them again and again.
kpx::Model cycleRoadsModel(size_t roads, size_t steps);

// The first `count` of the local cores of clusters 0 and 1, for a count
// of "1", "2", "4" or "8"; none for any other: the cores the programs that
// write and create these files take.
std::vector<quenlark::CoreId> entangledCores(const std::string& count);

// The address of a place of the files on a core: the start of the core's
// device memory plus `offset`.
uint64_t entangledAddress(quenlark::CoreId core, uint64_t offset);

// Writes the model as a kpx file of format 7.1 at path; false when the
// writer refuses it.
bool saveEntangled(const kpx::Model& model, const std::string& path);

}  // namespace zktest
