// The task scheduler of a launched model: it feeds the model's queue to the
// watchdogs of its target cores, which read the model through its view.

#include "exec/npu_task_scheduler.h"
#include "model/model_impl.h"

namespace quenlark {

std::unique_ptr<ModelScheduler> ModelImpl::createScheduler(AcceleratorImpl& acc) {
  auto scheduler = std::make_unique<NPUTaskScheduler>(watchdogView, acc, *this);
  schedulerStatus = scheduler->status();
  return scheduler;
}

NPUWatchdog* ModelImpl::findWatchdog(CoreId core, uint8_t mode) {
  return accelerator == nullptr ? nullptr : accelerator->findWatchdog(this, core, mode);
}

}  // namespace quenlark
