#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zktest {

struct ProcessResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs a program in a child process with some environment variables set
// (a value of nullopt removes the variable) and collects its output. For
// behaviour that only shows at load time or at process level.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace zktest
