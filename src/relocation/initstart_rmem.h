#pragma once

// RMEM writes carried inside an INIT_START program: value-word and
// RMEM-write pairs placed before the program's closing instruction, so that
// the program itself loads the RMEM values a model needs, and changed in
// place later. Results are plain integers that callers turn into their own
// statuses and messages.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quenlark {

inline constexpr int kInitStartOk = 0;
inline constexpr int kInitStartBadSize = 1;       // not a whole number of words
inline constexpr int kInitStartMalformed = 2;     // short, no marker, or not closed
inline constexpr int kInitStartUnknownHw = 3;     // refused by hwNameToIndex
inline constexpr int kInitStartUnpairedWrite = 4; // an RMEM write without its value word
inline constexpr int kInitStartNoProgram = 5;
inline constexpr int kInitStartAddressTooWide = 6;  // an RMEM address the hardware's write word cannot hold

// RMEM address -> value.
using RmemValues = std::map<uint32_t, uint32_t>;

// out becomes the program up to its closing instruction, then one value word
// and one RMEM write per entry of values (ascending address), then the
// closing instruction; words after it are dropped. out is written only when
// the result is kInitStartOk; the program is never changed.
int insertInitstartRmem(const std::vector<uint8_t>& program, const RmemValues& values, const std::string& hwName,
                        std::vector<uint8_t>& out);

// The RMEM addresses the program's RMEM writes name, into `addresses`
// (cleared first); the program is not changed. Results as
// updateInitstartRmem's, whose checks it makes.
int initstartRmemAddresses(const uint8_t* program, size_t size, const std::string& hwName,
                           std::set<uint32_t>& addresses);

// Gives the value words of the program's RMEM writes the values of their
// addresses (of two writes to one address, the later one's); addresses no
// write carries are ignored. Nothing is changed unless the result is
// kInitStartOk.
int updateInitstartRmem(uint8_t* program, size_t size, const RmemValues& values, const std::string& hwName);

}  // namespace quenlark
