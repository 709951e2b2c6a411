// The task scheduler of a launched model: it feeds the model's queue to the
// watchdogs of its target cores, which read the model through its view.

#include "exec/npu_task_scheduler.h"
#include "model/launch/launch_placement.h"

namespace quenlark {

std::unique_ptr<ModelScheduler> LaunchPlacement::createScheduler(AcceleratorImpl& acc, AcceleratedModel& model) {
  // The accelerator asks while it registers the model, within the launch's
  // hold.
  useMutex_.assertHeld();
  auto scheduler = std::make_unique<NPUTaskScheduler>(watchdogView, acc, model);
  schedulerStatus = scheduler->status();
  return scheduler;
}

NPUWatchdog* LaunchPlacement::findWatchdog(AcceleratedModel& model, CoreId core, uint8_t mode) const {
  return launched && accelerator != nullptr ? accelerator->findWatchdog(&model, core, mode) : nullptr;
}

}  // namespace quenlark
