#pragma once

// What the variant handles of a model hold of it: the record of
// device/cut_link.h. A handle keeps the record, never the model, so it can
// tell that its model went and fail with a status instead of reaching freed
// memory. A handle call holds the record's mutex shared once, and before
// any lock of the model (the use lock and those beneath it); the model's
// end cuts it first, before its dispose.

#include <memory>

#include "device/cut_link.h"

namespace quenlark {

class ModelImpl;

using ModelLink = CutLink<ModelImpl>;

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
