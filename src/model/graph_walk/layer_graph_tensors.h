#pragma once

// The tensors of one layer-graph run, kept by name: what every layer reads
// and writes, and how an NPU layer's first input tells the layout it comes
// in. Shared with the global-core executor, which names its tensors the
// same way.

#include <map>
#include <string>
#include <vector>

#include "kestrel/tensor.h"
#include "quenlark/status_code.h"
#include "reposition/buffer_descriptor.h"
#include "reposition/memory_format.h"

namespace quenlark {

// Name -> tensor, ordered by plain byte comparison of the names. Storing and
// fetching copy the tensor value only: copies share their storage.
using TensorMap = std::map<std::string, kestrel::Tensor>;

// For each name, in order, the tensor held under it; throws
// std::out_of_range ("map::at") for a name the map does not hold.
std::vector<kestrel::Tensor> gatherTensorsByName(const TensorMap& map, const std::vector<std::string>& names);

// Stores tensors[i] under names[i], inserting or replacing. Fewer tensors
// than names is a broken layer: InternalError, logged, and nothing stored.
StatusCode assignTensorsByName(TensorMap& map, const std::vector<std::string>& names,
                               const std::vector<kestrel::Tensor>& tensors);

// Whether the tensor ([batch, d1, d2, d3]) is laid out HWC or CHW against
// the base dimensions of the descriptor; an axis with a maximum also takes
// any whole multiple of its base. HWC wins when both fit. Neither (or a
// tensor of another rank) logs and sets Model_ShapeMismatched; the warning
// for CHW, which a graph with host layers does not expect, is logged too.
MemoryFormat guessMemoryFormat(const kestrel::Tensor& tensor, const BufferDescriptor& descriptor,
                               const std::string& name, StatusCode& sc);

}  // namespace quenlark
