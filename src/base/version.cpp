/*
 * Answers build-identity queries from constants, so the calls work without opening a card or
 * driver.
 */
#include "quenlark/version.h"

#include "base/zk_build_info.h"

namespace quenlark {

std::string getZkRuntimeVersion() { return "v1.5.0"; }
std::string getZkRuntimeGitVersion() { return ZK_GIT_VERSION; }
std::string getZkRuntimeVendor() { return ""; }
std::string getZkRuntimeProduct() { return ""; }

}  // namespace quenlark
