#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "emu/card_model.h"
#include "quenlark/type.h"

namespace emu {

// How a tarsa card's kernel hands out cores, shared by the emulated kernel
// driver and by the card's Driver, so that both ways in claim and release
// the same cores for the same request.
namespace lock_rule {

// The ten selection bytes of the kernel's requests: byte 0 is cluster 0's
// global core, bytes 1 to 4 its cores 0 to 3, bytes 5 to 9 the same for
// cluster 1.
using Selection = std::array<uint8_t, 10>;

// The kinds of claim: one core, one cluster (its global core and its four
// cores), both clusters.
enum class Kind : uint32_t { Core = 0, Cluster = 1, Card = 2 };

quenlark::CoreId coreAt(size_t index);
std::vector<quenlark::CoreId> selected(const Selection& selection);
Selection selectionOf(const std::vector<quenlark::CoreId>& cores);

// The groups a claim of the kind may be granted, in the order the kernel
// tries them: each selected core in byte order; each cluster with a
// selected byte, cluster 0 first; every core of the card. Empty for an
// unknown kind.
std::vector<std::vector<quenlark::CoreId>> alternatives(const CardModel& card, uint32_t kind,
                                                        const Selection& selection);

// The kind a core mode asks for, as the runtime's tarsa device chooses it:
// single one core; multi and global-4 one cluster; global both clusters
// when all ten cores are listed, else one cluster; global-8 both clusters.
// Empty for an unknown mode.
std::optional<Kind> kindForMode(uint8_t mode, size_t listed);

// The cores the device's unlock names: the core, the cores of its cluster
// for multi, global and global-4, every core of the card for global-8.
std::vector<quenlark::CoreId> unlockSelection(quenlark::CoreId core, uint8_t mode);

// The kernel's unlock: releases the selected cores that `owner` holds.
// False when it held none of them, which the kernel refuses.
bool release(CardModel& card, uint64_t owner, const std::vector<quenlark::CoreId>& cores);

}  // namespace lock_rule

}  // namespace emu
