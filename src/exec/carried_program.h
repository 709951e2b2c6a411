#pragma once

// A bundle's INITSTART program whose own RMEM writes carry each run's
// values, as one watchdog loads it. Such a program writes RMEM words as it
// starts, over what the host put into RMEM before, with the values the
// launch or the compiler gave them: a run's values for those words must go
// into the program itself. The watchdog rewrites the writes of its own copy
// (the launch's chunks stay as they are for whoever else reads them: the
// card's executor copies its images from them while requests run), and of
// the image relocated for a request's pinned buffers, which relocates the
// file's own program and so keeps the compiler's writes.

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "exec/watchdog_model_view.h"

namespace quenlark {

struct CarriedProgram {
  // The chunks are in place and the words they write are known: for a
  // watchdog's copy from the bundle's first run on it, for a pinned image
  // from its first run.
  bool made = false;
  // Host buffers: the driver's for a watchdog's copy (none when no chunk
  // writes a word whose value the runs give), the model pool's for a pinned
  // image.
  std::vector<BinaryChunk> chunks;
  // The RMEM words whose values the runs give that some chunk writes: the
  // words whose values go into the chunks. None: the chunks take no value.
  std::set<uint32_t> words;
  // Some word whose value the runs give is written by none, or not by all,
  // of the chunks: RMEM takes it as for a program without RMEM writes.
  bool leavesWords = false;
  // RMEM word index -> value of each of `words`, as the chunks carry them
  // now; empty until the first run puts them in, and after a rewrite that
  // failed. Values of other words do not change the chunks.
  std::map<uint32_t, uint32_t> values;
};

}  // namespace quenlark
