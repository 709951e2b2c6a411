/*
 * Translates between flag lists, lock modes and the cores they stand for. Slots 0 to 4 of a
 * Selection are Cluster0 and slots 5 to 9 Cluster1, with the GlobalCore first in each; coreAt()
 * defines that order and the other conversions go through it. alternatives() yields groups of
 * cores to choose from, while unlockSelection() lists cores to pass to release().
 */
#include "emu/lock_rule.h"

namespace emu::lock_rule {

using quenlark::Cluster;
using quenlark::Core;
using quenlark::CoreId;

CoreId coreAt(size_t index) {
  const Cluster cluster = index < 5 ? Cluster::Cluster0 : Cluster::Cluster1;
  // Index 7 gives Cluster1 and the core with value 2.
  const size_t within = index % 5;
  return CoreId{cluster, within == 0 ? Core::GlobalCore : static_cast<Core>(within)};
}

std::vector<CoreId> selected(const Selection& selection) {
  std::vector<CoreId> cores;
  for (size_t i = 0; i < selection.size(); ++i)
    if (selection[i] != 0) cores.push_back(coreAt(i));
  return cores;
}

// Repeated cores set the same slot, and a core that matches no slot is dropped.
Selection selectionOf(const std::vector<CoreId>& cores) {
  Selection selection{};
  for (size_t i = 0; i < selection.size(); ++i)
    for (const CoreId& core : cores)
      if (core == coreAt(i)) selection[i] = 1;
  return selection;
}

// An unknown kind gives no groups, and so does an empty selection, except for Kind::Card, which
// ignores the selection.
std::vector<std::vector<CoreId>> alternatives(const CardModel& card, uint32_t kind, const Selection& selection) {
  std::vector<std::vector<CoreId>> groups;
  switch (static_cast<Kind>(kind)) {
    case Kind::Core:
      for (const CoreId& core : selected(selection)) groups.push_back({core});
      break;
    case Kind::Cluster:
      // One flag anywhere in a cluster brings in all five of its cores: slot 7 alone gives slots 5
      // to 9.
      for (size_t first : {size_t{0}, size_t{5}}) {
        bool named = false;
        for (size_t i = first; i < first + 5; ++i) named = named || selection[i] != 0;
        if (!named) continue;
        std::vector<CoreId> cluster;
        for (size_t i = first; i < first + 5; ++i) cluster.push_back(coreAt(i));
        groups.push_back(cluster);
      }
      break;
    case Kind::Card:
      groups.push_back(card.cores());
      break;
  }
  return groups;
}

std::optional<Kind> kindForMode(uint8_t mode, size_t listed) {
  switch (mode) {
    case 0: return Kind::Core;
    case 1:
    case 3: return Kind::Cluster;
    // Mode 2 means the card when as many cores are listed as a Selection has slots, otherwise a
    // cluster.
    case 2: return listed == Selection{}.size() ? Kind::Card : Kind::Cluster;
    case 4: return Kind::Card;
    default: return std::nullopt;
  }
}

std::vector<CoreId> unlockSelection(CoreId core, uint8_t mode) {
  // The given core comes first in every mode, and is the whole list for mode 0 or a mode above 4.
  std::vector<CoreId> cores{core};
  const Core numbered[] = {Core::Core0, Core::Core1, Core::Core2, Core::Core3};
  if (mode >= 1 && mode <= 3) {
    for (const Core c : numbered) cores.push_back({core.cluster, c});
  } else if (mode == 4) {
    for (const Core c : numbered) cores.push_back({Cluster::Cluster0, c});
    cores.push_back({Cluster::Cluster1, Core::GlobalCore});
    for (const Core c : numbered) cores.push_back({Cluster::Cluster1, c});
  }
  return cores;
}

bool release(CardModel& card, uint64_t owner, const std::vector<CoreId>& cores) {
  bool released = false;
  // The call stands left of the || so that it still runs for later cores once one has been
  // released.
  for (const CoreId& core : cores) released = card.releaseFor(core, owner) || released;
  return released;
}

}  // namespace emu::lock_rule
