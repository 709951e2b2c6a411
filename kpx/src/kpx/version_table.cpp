#include "version_table.h"

#include "kpx/format.h"

namespace kpx {

// Each format family registers its reader and writer here as it is added;
// a word without an entry is refused by load and save as an unknown version.
VersionReader findVersionReader(uint32_t formatVersion) {
  switch (formatVersion) {
    default:
      return nullptr;
  }
}

VersionWriter findVersionWriter(uint32_t formatVersion) {
  switch (formatVersion) {
    default:
      return nullptr;
  }
}

}  // namespace kpx
