#pragma once

#include <stdexcept>

namespace quenlark::gc_scenario {

// Whatever lowering, encoding and linking find wrong with a scenario. The
// builder reports by exception only and catches none of its own.
class LinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quenlark::gc_scenario
