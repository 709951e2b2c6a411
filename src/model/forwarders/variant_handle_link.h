#pragma once

// What the variant handles of a model hold of it: a small shared record
// that names the model while it lives and nothing once it has gone. A
// handle keeps the record, never the model, so it can tell that its model
// went and fail with a status instead of reaching freed memory.
//
// Contract: any thread, any time. The record's mutex guards the model
// pointer: a handle holds it shared for the whole of one call, and the
// model's end takes it alone to cut the record before anything of the
// model is taken apart. So the end waits for the handle calls that run, and
// every later one finds no model. A handle call takes the mutex once and
// before any lock of the model (the use lock and those beneath it).

#include <memory>

#include "base/thread_annotations.h"

namespace quenlark {

class ModelImpl;

class ModelLink {
 public:
  explicit ModelLink(ModelImpl& model) : model_(&model) {}
  ModelLink(const ModelLink&) = delete;
  ModelLink& operator=(const ModelLink&) = delete;

  SharedMutex& mutex() const ZK_RETURN_CAPABILITY(mutex_) { return mutex_; }
  // The model, or null once it has gone.
  ModelImpl* model() const ZK_REQUIRES_SHARED(mutex_) { return model_; }
  // Waits for the calls that hold the record, then forgets the model.
  void cut() ZK_EXCLUDES(mutex_) {
    LockGuard<SharedMutex> hold(mutex_);
    model_ = nullptr;
  }

 private:
  mutable SharedMutex mutex_;
  ModelImpl* model_ ZK_GUARDED_BY(mutex_);
};

// The model's side: the one record its handles share, cut when the model
// ends (ModelImpl's destructor does it first; this part's own destructor
// again, for a model whose construction stopped halfway).
class VariantHandleLink {
 public:
  explicit VariantHandleLink(ModelImpl& model) : link_(std::make_shared<ModelLink>(model)) {}
  ~VariantHandleLink() { cut(); }
  VariantHandleLink(const VariantHandleLink&) = delete;
  VariantHandleLink& operator=(const VariantHandleLink&) = delete;

  const std::shared_ptr<ModelLink>& link() const { return link_; }
  void cut() { link_->cut(); }

 private:
  const std::shared_ptr<ModelLink> link_;
};

}  // namespace quenlark
