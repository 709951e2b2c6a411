/*
 * Turns enum values, shapes and column widths into the pieces of text the report's tables are
 * built from. The functions share no state and return new strings; the report writer passes the
 * lines of shapeLines through padRight to fill their column.
 */
#include "summary/summary_text.h"

#include "qcommon/unreachable.h"

namespace quenlark::summary {
namespace {

constexpr size_t kShapesPerLine = 4;

}  // namespace

std::string toString(CoreMode value) {
  switch (value) {
    case CoreMode::Single: return "Single";
    case CoreMode::Multi: return "Multi";
    case CoreMode::Global: return "Global";
    case CoreMode::Global4: return "Global4";
    case CoreMode::Global8: return "Global8";
    case CoreMode::Auto: return "Auto";
    case CoreMode::Error: return "Error";
  }
  QCOMMON_LOG_UNHANDLED_ENUM("CoreMode", static_cast<unsigned>(value));
  return qcommon::kUnreachableText;
}

std::string toString(Cluster value) {
  switch (value) {
    case Cluster::Cluster0: return "Cluster0";
    case Cluster::Cluster1: return "Cluster1";
    case Cluster::Error: return "Error";
  }
  QCOMMON_LOG_UNHANDLED_ENUM("Cluster", static_cast<uint32_t>(value));
  return qcommon::kUnreachableText;
}

std::string toString(Core value) {
  switch (value) {
    case Core::Core0: return "Core0";
    case Core::Core1: return "Core1";
    case Core::Core2: return "Core2";
    case Core::Core3: return "Core3";
    case Core::All: return "All";
    case Core::GlobalCore: return "GlobalCore";
    case Core::Error: return "Error";
  }
  QCOMMON_LOG_UNHANDLED_ENUM("Core", static_cast<uint32_t>(value));
  return qcommon::kUnreachableText;
}

std::string shapeText(const SummaryShape& shape) {
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + ")";
}

std::vector<std::string> shapeLines(const std::vector<SummaryShape>& shapes) {
  // Starting with one line that holds "[" keeps lines.back() valid and makes an empty list come
  // out as "[]".
  std::vector<std::string> lines{"["};
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (i != 0) {
      lines.back() += ", ";
      // The comma goes on the old line before the break, so five shapes give a first line of four
      // that ends in ", " and a second line with the fifth and "]".
      if (i % kShapesPerLine == 0) lines.emplace_back();
    }
    lines.back() += shapeText(shapes[i]);
  }
  lines.back() += "]";
  return lines;
}

std::string padRight(const std::string& text, size_t width) {
  // The size test must come first: the subtraction is unsigned and would wrap for a text longer
  // than width.
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string padLeft(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

}  // namespace quenlark::summary
