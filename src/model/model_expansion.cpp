// Expansion of a relocatable model for its core modes.

#include "model/model_impl.h"

namespace quenlark {

// The seam where a relocatable model gets one rewritten copy of each bundle
// per core or cluster it runs on, with the relocation records of each copy.
// Until the expansion is in place the bundles stay as compiled, which every
// later step describes the same way.
bool ModelImpl::expandModel() { return true; }

}  // namespace quenlark
