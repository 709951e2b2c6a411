#pragma once

// The text forms of a model: the texts of every kpx enum, the value
// formatters and the indented table that Model::print fills. The dump is for
// people who inspect model files; nothing parses it back.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "kpx/enums.h"
#include "kpx/records.h"

namespace kpx {

// One text per enum value; a value without a text is logged at error level
// and gives "Unreachable".
std::string to_str(CoreMode value);
std::string to_str(DataType value);
std::string to_str(SectionIdentifier value);
std::string to_str(RepositionType value);
std::string to_str(HardwareVersion value);
std::string to_str(IOType value);
std::string to_str(InferenceScenario value);
std::string to_str(CacheType value);
std::string to_str(RmemType value);
std::string to_str(Axis value);
std::string to_str(SequenceLengthAxisType value);
std::string to_str(SequenceLengthType value);

// "0x" and the value in lower-case hexadecimal ("0x70001").
std::string toHex(uint32_t value);
// "0x1000 (4096)"; a negative value shows its two's complement in
// hexadecimal and its signed decimal ("0xffffffff (-1)").
std::string toHexDec(uint64_t value);
std::string toHexDec(int32_t value);

struct TableRow {
  int32_t indent = 0;
  std::string label;
  std::string value;  // empty: the row is a heading
};

// Collects labelled rows, each at the level current when it was added, and
// writes them with the values lined up in one column.
class TableBuilder {
 public:
  void addRow(const std::string& label);
  void addRow(const std::string& label, const std::string& text);
  void addRow(const std::string& label, const char* text) { addRow(label, std::string(text)); }
  void addRow(const std::string& label, uint32_t value);
  void addRow(const std::string& label, uint64_t value);
  void addRow(const std::string& label, uint32_t a, uint32_t b, uint32_t c);
  void addRow(const std::string& label, int32_t a, int32_t b, int32_t c);
  // Short lists: at most three elements, then the element count.
  void addRow(const std::string& label, const std::vector<float>& list);
  void addRow(const std::string& label, const std::vector<int8_t>& list);
  void addRow(const std::string& label, const std::vector<int32_t>& list);
  void addRow(const std::string& label, const std::vector<uint32_t>& list);
  void addHexRow(const std::string& label, int32_t value);
  void addHexRow(const std::string& label, uint64_t value);
  // One placement: its core id and the embedded core designation's mode as
  // the label, its address as the value.
  void addTargetRow(const Target& target);

  void indent() { ++level_; }
  void unindent() { --level_; }
  int32_t level() const { return level_; }
  const std::vector<TableRow>& rows() const { return rows_; }

  // One line per row; an empty table writes nothing.
  void write(std::ostream& stream) const;

 private:
  std::vector<TableRow> rows_;
  int32_t level_ = 0;
};

}  // namespace kpx
