// The value formatters and the indented table of the model dump. Numbers
// are formatted without the stream, so the caller's flags and locale
// neither change the dump nor are changed by it.
#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "kpx/print.h"

namespace kpx {
namespace {

// Labels longer than this push their value to the right instead of pushing
// every value of the table.
constexpr int64_t kMaxValueColumn = 48;

// Shows at most the first three elements but the full count, so a long list stays on one line. The
// values 1, 2, 3, 4 give "1, 2, 3, ... (size: 4)"; an empty list gives "- (size: 0)" without
// touching list[0].
template <typename T, typename Format>
std::string shortList(const std::vector<T>& list, Format format) {
  std::string text = list.empty() ? "-" : format(list[0]);
  for (size_t i = 1; i < list.size() && i < 3; ++i) text += ", " + format(list[i]);
  if (list.size() > 3) text += ", ...";
  return text + fmt::format(" (size: {})", list.size());
}

}  // namespace

std::string toHex(uint32_t value) { return fmt::format("0x{:x}", value); }

std::string toHexDec(uint64_t value) { return fmt::format("0x{:x} ({})", value, value); }

// The hex half goes through uint32_t to show the bit pattern instead of a minus sign: -1 becomes
// "0xffffffff (-1)".
std::string toHexDec(int32_t value) { return fmt::format("0x{:x} ({})", static_cast<uint32_t>(value), value); }

// A labelled row with an empty value still gets its colon and padding in write(), so its line ends
// in spaces.
void TableBuilder::addRow(const std::string& label) { rows_.push_back({level_, label, ""}); }

void TableBuilder::addRow(const std::string& label, const std::string& text) { rows_.push_back({level_, label, text}); }

void TableBuilder::addRow(const std::string& label, uint32_t value) { addRow(label, fmt::format("{}", value)); }

void TableBuilder::addRow(const std::string& label, uint64_t value) { addRow(label, fmt::format("{}", value)); }

void TableBuilder::addRow(const std::string& label, uint32_t a, uint32_t b, uint32_t c) {
  addRow(label, fmt::format("[{}, {}, {}]", a, b, c));
}

void TableBuilder::addRow(const std::string& label, int32_t a, int32_t b, int32_t c) {
  addRow(label, fmt::format("[{}, {}, {}]", a, b, c));
}

void TableBuilder::addRow(const std::string& label, const std::vector<float>& list) {
  addRow(label, shortList(list, [](float v) { return fmt::format("{:f}", static_cast<double>(v)); }));
}

void TableBuilder::addRow(const std::string& label, const std::vector<int8_t>& list) {
  addRow(label, shortList(list, [](int8_t v) { return fmt::format("{}", static_cast<int>(v)); }));
}

void TableBuilder::addRow(const std::string& label, const std::vector<int32_t>& list) {
  addRow(label, shortList(list, [](int32_t v) { return fmt::format("{}", v); }));
}

// Shown as signed words, like the other integer lists.
void TableBuilder::addRow(const std::string& label, const std::vector<uint32_t>& list) {
  addRow(label, shortList(list, [](uint32_t v) { return fmt::format("{}", static_cast<int32_t>(v)); }));
}

void TableBuilder::addHexRow(const std::string& label, int32_t value) { addRow(label, toHexDec(value)); }

void TableBuilder::addHexRow(const std::string& label, uint64_t value) { addRow(label, toHexDec(value)); }

void TableBuilder::addTargetRow(const Target& target) {
  std::string value = toHexDec(target.address);
  if (target.absolute) value += " (absolute)";
  addRow(toHex(target.placementId()) + " (" + to_str(target.coreConfig.coreMode) + ")", value);
}

void TableBuilder::write(std::ostream& stream) const {
  if (rows_.empty()) return;
  int64_t widest = 0;
  for (const TableRow& row : rows_)
    widest = std::max(widest, static_cast<int64_t>(row.label.size()) + 2 * static_cast<int64_t>(row.indent));
  // With a widest label of 10 the column is 12: that label is followed by its colon and two
  // spaces, and its value starts at offset 13, as do those of shorter labels.
  const int64_t column = std::min(widest + 2, kMaxValueColumn);

  std::string text;
  for (const TableRow& row : rows_) {
    const int64_t lead = 2 * static_cast<int64_t>(row.indent);
    text.append(static_cast<size_t>(std::max<int64_t>(lead, 0)), ' ');
    if (!row.label.empty()) {
      text += row.label;
      text += ':';
      // Subtracting the lead lines up nested rows with outer ones. A label that overruns the
      // column makes the difference negative; the lower bound of 1 then keeps one space before the
      // value and stops the cast to size_t from giving a huge count.
      text.append(static_cast<size_t>(std::max<int64_t>(1, column - lead - static_cast<int64_t>(row.label.size()))),
                  ' ');
    } else {
      // The extra 1 stands in for the colon this row lacks, so its value lines up with those of
      // labelled rows.
      text.append(static_cast<size_t>(std::max<int64_t>(1, column - lead + 1)), ' ');
    }
    text += row.value;
    text += '\n';
  }
  // One unformatted write, so a field width set on the stream does not pad the table.
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace kpx
