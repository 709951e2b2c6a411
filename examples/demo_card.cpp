/*
 * One program function serves all eight local cores: each run asks its context for the running
 * core's DDR window and works out the addresses from there.
 */
#include "demo_card.h"

#include <optional>

#include "demo_model.h"
#include "emu/programs.h"

namespace demo {

namespace {

bool demoProgram(emu::ProgramContext& context) {
  const std::optional<emu::MemorySpan> ddr = context.section("DDR");
  if (!ddr) {
    context.fault(0, "the core has no DDR window");
    return false;
  }
  // addOne returns a callable, built per run because its addresses depend on the core.
  return emu::programs::addOne(ddr->address + kImageOffset, ddr->address + kScoresOffset, kElements)(context);
}

}  // namespace

void attachDemoProgram(emu::CardModel& card) {
  for (const quenlark::Cluster cluster : {quenlark::Cluster::Cluster0, quenlark::Cluster::Cluster1})
    for (const quenlark::Core core :
         {quenlark::Core::Core0, quenlark::Core::Core1, quenlark::Core::Core2, quenlark::Core::Core3})
      card.attachProgram({cluster, core}, demoProgram);
}

}  // namespace demo
