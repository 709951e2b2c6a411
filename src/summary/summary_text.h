#pragma once

// The small texts of the model summary report.

#include <string>
#include <vector>

#include "quenlark/type.h"
#include "summary/summary_graph.h"

namespace quenlark::summary {

// One text per value; any other value is logged at error level and gives
// "Unreachable".
std::string toString(CoreMode value);
std::string toString(Cluster value);
std::string toString(Core value);

// "(1, 224, 224, 3)"; an empty shape gives "()".
std::string shapeText(const SummaryShape& shape);

// The shapes as "[" shape, shape, ... "]" over lines of at most four
// shapes; a line that is followed by another ends with ", ".
std::vector<std::string> shapeLines(const std::vector<SummaryShape>& shapes);

// The text padded with spaces to width, or whole when it is longer.
std::string padRight(const std::string& text, size_t width);
std::string padLeft(const std::string& text, size_t width);

}  // namespace quenlark::summary
