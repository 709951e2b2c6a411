# The logging and standard headers are in nearly every translation unit and
# cost more to parse than most of our files do to compile; parse them once
# per target.
set(ZK_COMMON_PCH
  <algorithm> <cstdint> <cstring> <functional> <map> <memory> <optional>
  <sstream> <string> <string_view> <vector> <spdlog/spdlog.h>)

# A batched build parses them once per batch anyway, and precompiling them
# per target then costs more than it saves.
function(zk_precompile_common target)
  if(ZK_PRECOMPILED_HEADERS AND NOT ZK_UNITY_BUILD)
    target_precompile_headers(${target} PRIVATE ${ZK_COMMON_PCH} ${ARGN})
  endif()
endfunction()
