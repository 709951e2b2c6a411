#pragma once

// The model summary report behind getModelSummary.

#include <iosfwd>
#include <string>
#include <vector>

#include "kpx/records.h"
#include "quenlark/summary.h"
#include "summary/summary_graph.h"

namespace kpx {

// The core-mode table of a list of cores, as the report shows it. Leaves the
// stream left-adjusted.
std::ostream& operator<<(std::ostream& stream, const std::vector<CoreConfig>& cores);

}  // namespace kpx

namespace quenlark {

// Writes the report of the model file at path; writes nothing when the
// file cannot be loaded or described.
void writeModelSummary(const std::string& path, std::ostream& stream);
// The same over the given layer graph.
void writeModelSummary(const std::string& path, std::ostream& stream, SummaryGraph& graph);

}  // namespace quenlark
