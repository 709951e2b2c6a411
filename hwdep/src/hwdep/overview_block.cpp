/*
 * Reads the part that starts the format 2 and 3 descriptions: three texts, then a fixed block of
 * twenty bytes. Each text is stored as soon as it is read, while the block's fields are stored
 * only after all of them were read. A failure can therefore leave texts behind in the platform.
 */
#include "hwdep/overview_block.h"

#include <spdlog/spdlog.h>

#include <string>

#include "hwdep/hw_dep.h"

namespace quenlark::hwdep {

bool readOverview(Platform& platform, BlobCursor& at, int32_t highestWord14, const char* section) {
  auto truncated = [section] {
    SPDLOG_ERROR("Hardware description ends inside section {}", section);
    return false;
  };
  std::string vendor, description, name;
  if (!at.readText(vendor)) return truncated();
  platform.setVendor(vendor);
  if (!at.readText(description)) return truncated();
  platform.setDescription(description);
  if (!at.readText(name)) return truncated();
  platform.setHardwareName(name);

  int32_t word0 = 0, hardwareVersion = 0, word10 = 0, word14 = 0;
  uint8_t byte8 = 0;
  bool flag9 = false, flag18 = false, flag19 = false;
  // The reads must keep this order, as the cursor moves with each: 4 + 4 + 1 + 1 + 4 + 4 + 1 + 1 =
  // 20 bytes, which is kOverviewBlockSize.
  if (!at.readI32(word0) || !at.readI32(hardwareVersion) || !at.readU8(byte8) || !at.readBool(flag9) ||
      !at.readI32(word10) || !at.readI32(word14) || !at.readBool(flag18) || !at.readBool(flag19))
    return truncated();
  platform.setOverviewWord0(word0);
  platform.setHardwareVersion(hardwareVersion);
  platform.setOverviewByte8(byte8 < 5 ? byte8 : Platform::kUnset32);
  platform.setOverviewFlag9(flag9);
  platform.setOverviewWord10(word10);
  // With a highest value of 3, a stored 3 becomes 2, while 0 and 4 become unset.
  platform.setOverviewWord14(word14 >= 1 && word14 <= highestWord14 ? word14 - 1 : Platform::kUnset32);
  platform.setOverviewFlag18(flag18);
  platform.setOverviewFlag19(flag19);
  return true;
}

}  // namespace quenlark::hwdep
