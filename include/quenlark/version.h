#pragma once

#include <string>

#include "quenlark/export.h"

namespace quenlark {

ZK_API std::string getZkRuntimeVersion();
// Eight lower-case hexadecimal digits of the revision the library was built
// from; "00000000" for a build from a tree without git metadata.
ZK_API std::string getZkRuntimeGitVersion();
ZK_API std::string getZkRuntimeVendor();
ZK_API std::string getZkRuntimeProduct();

}  // namespace quenlark
