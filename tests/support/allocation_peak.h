#pragma once

// How much memory a piece of code holds at once, and hands out in all,
// counted by a replacement
// of operator new for the whole test program: for the programs of their
// own that measure it (a program that links this shares its operator new
// with nothing else). The bytes of blocks of 256 bytes and more are
// counted: what grows with a file or a cache, not the small records made
// on the way; the blocks themselves, of every size.

#include <cstdint>
#include <functional>

namespace zktest {

// What the counted blocks came to while `run` ran: the most they held,
// beyond what they held when it began, and the bytes handed out in all (a
// block made and freed again and again counts each time: what the work
// done comes to). And the blocks of every size handed out: how often the
// code asked for memory, small records and all.
struct Allocations {
  int64_t peak = 0;
  int64_t handedOut = 0;
  int64_t blocks = 0;
};
Allocations allocationsOf(const std::function<void()>& run);

// The peak alone.
int64_t allocationPeakOf(const std::function<void()>& run);

}  // namespace zktest
