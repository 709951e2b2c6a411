#pragma once

// The index of each hardware description's name among the instruction-set
// generations the program editors know: which form of RMEM-write word a
// program for that hardware carries. It is a table of hardware names, so it
// lives with the other decisions taken on names, in the device layer.

#include <new>
#include <optional>
#include <string>

namespace quenlark {

// The hardware index of bellmir-ra, whose RMEM-write word differs from every
// other hardware's.
inline constexpr int kBellmirRaIndex = 0;

// The hardware index of a hardware name, matched without regard to case:
// bellmir-ra 0, tarsa-rb 1, bellmir-rb 2, bellmir-rc 3, tarsa-rc 4. Throws
// std::runtime_error "tarsa-ra is not supported" for tarsa-ra and "Unknown
// HW: " followed by the name as given for anything else.
int hwNameToIndex(const std::string& name);
// The same index, or nothing where the form above throws: for the program
// editors, which report a refused name with a code of their own.
std::optional<int> hwNameToIndex(const std::string& name, std::nothrow_t);

}  // namespace quenlark
