#pragma once

// The emulated card's side of the demonstration model: the program each
// local core of a tarsa-rb card runs for it.

#include "emu/card_model.h"

namespace demo {

// Attaches to every local core of the card a program that adds one to each
// NPU value of the model's image and stores the results as its scores, in
// the DDR window of the core that runs it.
void attachDemoProgram(emu::CardModel& card);

}  // namespace demo
