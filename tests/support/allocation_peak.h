#pragma once

// How much memory a piece of code holds at once, counted by a replacement
// of operator new for the whole test program: for the programs of their
// own that measure it (a program that links this shares its operator new
// with nothing else). Blocks of 256 bytes and more are counted: what grows
// with a file or a cache, not the small records made on the way.

#include <cstdint>
#include <functional>

namespace zktest {

// The most the counted blocks held, beyond what they held when it began,
// while `run` ran.
int64_t allocationPeakOf(const std::function<void()>& run);

}  // namespace zktest
