#pragma once

// The four working elements of the asynchronous pipeline. On the worker of
// the first queue: InputRepositionElement sizes the request, takes host
// buffers for its inputs from the model's pool and converts the input
// tensors into them; NPUOpElement takes the output buffers and has the
// model core post the NPU Tasks. On the worker of the second queue:
// OutputRepositionElement waits for the Tasks and converts the output
// buffers into new tensors (or runs a variant with host layers through the
// model core); LastElement hands the outputs or the failure to the job
// manager.
//
// Every failure becomes an error job that travels on to LastElement, and
// whoever finds the job's buffers no longer needed gives them back to the
// pool, after every Task that uses them has ended: on every path the pool
// has them all back before the job's Future answers.

#include <cstdint>

#include "async/async_infer_job_manager.h"
#include "async/pipeline/async_model_core.h"
#include "async/pipeline/job.h"
#include "async/pipeline/pipeline_element.h"

namespace quenlark {

class NPUOpElement;

class InputRepositionElement final : public PipelineElement {
 public:
  using PipelineElement::PipelineElement;
  void chain(Job&& job) override;
  // It reaches the model core through the NPUOpElement after it.
  bool check() const override;
};

class NPUOpElement final : public PipelineElement {
 public:
  NPUOpElement(const std::string& name, AsyncModelCore& core) : PipelineElement(name), core_(core) {}
  void chain(Job&& job) override;
  AsyncModelCore& core() const { return core_; }

 private:
  AsyncModelCore& core_;
};

class OutputRepositionElement final : public PipelineElement {
 public:
  using PipelineElement::PipelineElement;
  void chain(Job&& job) override;
  // It reaches the model core through the NPUOpElement two before it.
  bool check() const override;
};

class LastElement final : public PipelineElement {
 public:
  LastElement(const std::string& name, AsyncInferJobManager& jobManager)
      : PipelineElement(name), jobManager_(jobManager) {}
  void chain(Job&& job) override;

 private:
  AsyncInferJobManager& jobManager_;
};

}  // namespace quenlark
