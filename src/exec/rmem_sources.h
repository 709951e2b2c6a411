#pragma once

// Where a run takes the value of each type of RMEM word from. The host's
// runs, the pinned images and the card's executor all put a run's values
// into RMEM words, or into the start-up program's writes of them, by it.

#include <cstdint>

#include "kpx/enums.h"

namespace quenlark {

enum class RmemSource : uint8_t {
  DramBase,          // where the card placed the model's memory
  Request,           // the request's row: its length, cache, batch entry
  InputActivation,   // the run's slot, inputs side
  OutputActivation,  // the run's slot, outputs side
  Kept,              // no run writes it: the program's own value stays
  Invalid,           // no type a file may hold
};

inline RmemSource rmemSourceOf(kpx::RmemType type) {
  using T = kpx::RmemType;
  switch (type) {
    case T::DramBaseOffset: return RmemSource::DramBase;
    case T::SequenceLength:
    case T::CacheSize:
    case T::CacheWindowSize:
    case T::BatchId:
    case T::BatchLen:
    case T::BatchSeqLen:
    case T::BatchInputOffset:
    case T::BatchOutputOffset: return RmemSource::Request;
    case T::DramActivationOffset:
    case T::InputActivationOffset: return RmemSource::InputActivation;
    case T::OutputActivationOffset: return RmemSource::OutputActivation;
    case T::CacheTailStart:
    case T::CacheTailSize:
    case T::CacheTailMask:
    case T::CacheMoveSrc:
    case T::CacheMoveDst:
    case T::CacheMoveSize:
    case T::CacheClearStart:
    case T::CacheClearSize:
    case T::FramebufferCommandQueueFlag: return RmemSource::Kept;
    default: return RmemSource::Invalid;
  }
}

// Whether a run gives the word of the type a value (an invalid type is
// refused where the values are made).
inline bool takesRunValue(kpx::RmemType type) {
  const RmemSource source = rmemSourceOf(type);
  return source != RmemSource::Kept && source != RmemSource::Invalid;
}

inline bool takesRequestValue(kpx::RmemType type) { return rmemSourceOf(type) == RmemSource::Request; }

// Where a program finds the run's activation slot.
inline bool isActivationWord(kpx::RmemType type) {
  const RmemSource source = rmemSourceOf(type);
  return source == RmemSource::InputActivation || source == RmemSource::OutputActivation;
}

}  // namespace quenlark
