#pragma once

#include "base/layer_order.h"
#include "graph/op_desc.h"

namespace quenlark {

// The layers of a model variant as the layer graph describes them.
using LayerList = LayerOrder<OpDesc>;

}  // namespace quenlark
