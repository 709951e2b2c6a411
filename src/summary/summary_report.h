#pragma once

// The writing half of the model summary report: everything it shows has
// been gathered before the first line is written.

#include <iosfwd>
#include <string>
#include <vector>

#include "kpx/bundle.h"
#include "summary/summary_graph.h"

namespace quenlark::summary {

struct Report {
  std::string path;                     // as the caller gave it
  std::string devices;                  // the device names, joined
  const kpx::Bundle* firstBundle = nullptr;  // null for a model without bundles
  std::vector<SummaryVariant> variants;
  const SummaryGraph* graph = nullptr;  // the bundles' recorded output shapes
};

void writeReport(const Report& report, std::ostream& stream);

}  // namespace quenlark::summary
