// The scheduler a launched model gets until task execution is wired in.

#include "model/model_impl.h"

namespace quenlark {

namespace {

// Runs nothing: it has no watchdog and no intake thread, so the Tasks a
// model posts stay queued until dispose fails them. The task scheduler of
// task execution takes its place.
class NoExecutionScheduler final : public ModelScheduler {
 public:
  NPUWatchdog* findWatchdog(CoreId, uint8_t) override { return nullptr; }
  void joinIntake() override {}
};

}  // namespace

std::unique_ptr<ModelScheduler> ModelImpl::createScheduler(AcceleratorImpl&) {
  return std::make_unique<NoExecutionScheduler>();
}

NPUWatchdog* ModelImpl::findWatchdog(CoreId core, uint8_t mode) {
  return accelerator == nullptr ? nullptr : accelerator->findWatchdog(this, core, mode);
}

}  // namespace quenlark
