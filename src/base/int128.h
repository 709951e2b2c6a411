#pragma once

// 128-bit integers, for products of sizes read from files that must be
// compared exactly before anything is allocated. They are a compiler
// extension; marking them as one keeps -Wpedantic quiet about each use.

namespace quenlark {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

}  // namespace quenlark
