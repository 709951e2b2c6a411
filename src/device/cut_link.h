#pragma once

// A small shared record that names a model while it lives and nothing once
// it has gone: whoever may outlive the model keeps the record, never the
// model itself, so that it can tell the model went and answer without
// reaching freed memory. The accelerator keeps one per registered model
// (ModelTie, acc_impl.h); a model's variant handles share another
// (ModelLink, model/forwarders/variant_handle_link.h).
//
// Contract: any thread, any time. The record's mutex guards the pointer: a
// user holds it shared for the whole of one call into the model, and the
// model's end takes it alone to cut the record before anything of the model
// is taken apart. So the end waits for the calls that run, and every later
// one finds no model. Where the mutex lies in the lock order is each user's
// to say.

#include "base/thread_annotations.h"

namespace quenlark {

template <typename Model>
class CutLink {
 public:
  explicit CutLink(Model& model) : model_(&model) {}
  CutLink(const CutLink&) = delete;
  CutLink& operator=(const CutLink&) = delete;

  SharedMutex& mutex() const ZK_RETURN_CAPABILITY(mutex_) { return mutex_; }
  // The model, or null once it has gone.
  Model* model() const ZK_REQUIRES_SHARED(mutex_) { return model_; }
  // Waits for the calls that hold the record, then forgets the model.
  void cut() ZK_EXCLUDES(mutex_) {
    LockGuard<SharedMutex> hold(mutex_);
    model_ = nullptr;
  }

 private:
  mutable SharedMutex mutex_;
  Model* model_ ZK_GUARDED_BY(mutex_);
};

}  // namespace quenlark
