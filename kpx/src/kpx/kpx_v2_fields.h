#pragma once

// The packed words of a version-2 file: what the writer puts into them and
// what the reader takes out.

#include <cstdint>
#include <optional>

#include "kpx/records.h"

namespace kpx::v2 {

// The word that closes every record.
inline constexpr uint32_t kEndWord = 0x12345678;

void decodeCoreFlags(uint32_t flags, CoreConfig& core);
// Empty (logged) when a processing-element size does not fit its field.
std::optional<uint32_t> encodeCoreFlags(const CoreConfig& core);

// Fills absolute, auxiliaryMode, auxiliaryList and the embedded core
// designation; the target's own cluster and core must already be set.
void decodeTargetFlags(uint32_t flags, Target& target);
uint32_t encodeTargetFlags(const Target& target);

}  // namespace kpx::v2
