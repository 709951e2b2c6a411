#pragma once

// One link of the asynchronous pipeline's chain: it takes over a job and
// normally ends by handing a job to the next link. The pipeline owns every
// element; the links between them own nothing.

#include <string>
#include <utility>

#include "async/pipeline/job.h"

namespace quenlark {

class PipelineElement {
 public:
  explicit PipelineElement(std::string name) : name_(std::move(name)) {}
  virtual ~PipelineElement() = default;
  PipelineElement(const PipelineElement&) = delete;
  PipelineElement& operator=(const PipelineElement&) = delete;

  // Takes over one job and processes it.
  virtual void chain(Job&& job) = 0;
  // Whether the element is wired as its work needs; logs why not.
  virtual bool check() const { return true; }

  // Links `next` after this element.
  void setNext(PipelineElement& next) {
    next_ = &next;
    next.prev_ = this;
  }

  const std::string& name() const { return name_; }
  PipelineElement* prev() const { return prev_; }
  PipelineElement* next() const { return next_; }

 protected:
  void forward(Job&& job) { next_->chain(std::move(job)); }

 private:
  std::string name_;
  PipelineElement* prev_ = nullptr;
  PipelineElement* next_ = nullptr;
};

}  // namespace quenlark
