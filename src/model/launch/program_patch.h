#pragma once

// What the launch steps share about the programs of a placed model:
// patching a program with the addresses its relocation record lists.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "kpx/records.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"
#include "relocation/relocation_records.h"

namespace quenlark {

// The record of the program at address in the bundle's table;
// Model_BrokenKPX, logged (a model whose relocation records do not cover its
// programs), when there is none.
Result<const ProgramRelocation*> findProgramRelocation(const std::vector<ProgramRelocations>& table, size_t bundle,
                                                       uint64_t address);

// Writes every address of the record into the words that encode it;
// InternalError, logged, when one does not fit an instruction word.
StatusCode patchOwnAddresses(const ProgramRelocation& record, std::span<uint8_t> program);

}  // namespace quenlark
