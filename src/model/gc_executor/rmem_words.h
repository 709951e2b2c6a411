#pragma once

// The RMEM words whose values a request's run gives on the card's
// executor. There they reach a program only through its own RMEM writes,
// which each scenario rewrites: the launch checks that the programs carry
// them, the scenarios fill them in.

#include "kpx/enums.h"

namespace quenlark {

// A value of the request's row: its length, its cache, its batch entry.
inline bool takesRowValue(kpx::RmemType type) {
  using T = kpx::RmemType;
  switch (type) {
    case T::SequenceLength:
    case T::CacheSize:
    case T::CacheWindowSize:
    case T::BatchId:
    case T::BatchLen:
    case T::BatchSeqLen:
    case T::BatchInputOffset:
    case T::BatchOutputOffset: return true;
    default: return false;
  }
}

// Where a program finds the request's activation slot.
inline bool isActivationWord(kpx::RmemType type) {
  using T = kpx::RmemType;
  return type == T::DramActivationOffset || type == T::InputActivationOffset || type == T::OutputActivationOffset;
}

}  // namespace quenlark
