#pragma once

// Whether what the card saw written kept to one user's memory: the blocks
// that user was given and the on-chip memory of its cores. A test reads a
// stretch of the journal (a launch, say) and asks which writes strayed.

#include <string>
#include <vector>

#include "emu/address_map.h"
#include "emu/journal.h"
#include "quenlark/type.h"

namespace emu {

// The memory writes among `events` (a stretch of the journal, in order)
// that reach outside both the blocks allocated within the stretch, while
// they are live, and the on-chip regions of `map` that one of `cores` owns;
// one line each, naming the write and the region it began in.
std::vector<std::string> writesOutside(const AddressMap& map, const std::vector<Event>& events,
                                       const std::vector<quenlark::CoreId>& cores);

}  // namespace emu
