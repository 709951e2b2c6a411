/*
 * Prints one line with the runtime version, a status code's name and the core count of a
 * configuration limited to a single core.
 */
#include <iostream>

#include "quenlark/model_config.h"
#include "quenlark/status_code.h"
#include "quenlark/version.h"

int main() {
  quenlark::ModelConfig config;
  config.setSingleCoreMode({{quenlark::Cluster::Cluster0, quenlark::Core::Core0}});
  std::cout << quenlark::getZkRuntimeVersion() << ' '
            << quenlark::statusCodeToString(quenlark::StatusCode::Model_NotLaunched) << ' '
            << config.getNumCores() << '\n';
  return 0;
}
