#pragma once

// The prologue of every request on a model, written once: the request's
// trace event, its number when it takes one before anything else, the
// placement's use lock held shared from there to its end, the refusal of a
// model that is not launched, and whatever its body throws turned into a
// status by the runtime's one handler (base/exception_status.h). What differs
// from one kind of request to another is a RequestKind.
//
//   RequestScope request(placement_, requests_, kInferRequest);
//   return request.run(placement_, [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
//     ...  // the body, checked by the thread-safety analysis under the lock
//   });
//
// The scope is a scoped capability: from its construction on, the analysis
// knows the caller holds the placement's use lock shared, and checks that
// run is given the placement whose lock it holds. The body states the same
// requirement in the caller's own terms, so everything it reads of the
// launch is checked against it; only run's call of the body, which names
// the lock through its parameter, is beyond what the analysis can match.
//
// Contract: a request's own thread makes and ends its scope; a scope lives
// on that thread's stack and is never shared. Like every reader of the use
// lock, a request must not take it twice (thread_annotations.h).

#include <cstdint>
#include <optional>
#include <type_traits>

#include "base/exception_status.h"
#include "base/thread_annotations.h"
#include "model/launch/launch_placement.h"
#include "model/request/request_path.h"
#include "qcommon/tracer.h"
#include "quenlark/status_code.h"

namespace quenlark {

// What tells one kind of request from another in the prologue.
struct RequestKind {
  // The name of the trace event that spans the request; null for none.
  const char* traceEvent = nullptr;
  // Whether the request is refused with Model_NotLaunched, before its body
  // runs, when the model is not launched.
  bool needsLaunch = true;
  // What the request does, as the log names it when its body throws
  // (statusOfCurrentException, base/exception_status.h: "Out of memory during
  // <what>." or "<What> failed: <reason>"). Never null.
  const char* what = nullptr;
};

class ZK_SCOPED_CAPABILITY RequestScope {
 public:
  // The trace event begins, then the use lock is taken.
  RequestScope(const LaunchPlacement& placement, const RequestKind& kind) ZK_ACQUIRE_SHARED(placement.useMutex())
      : kind_(kind), mutex_(placement.useMutex()) {
    begin(nullptr);
    mutex_.lock_shared();
  }
  // The trace event begins, the request takes its number from `numbers`,
  // then the use lock is taken: a request that waits for a launch or a
  // dispose, or that finds the model not launched, has used up its number.
  RequestScope(const LaunchPlacement& placement, RequestPath& numbers, const RequestKind& kind)
      ZK_ACQUIRE_SHARED(placement.useMutex())
      : kind_(kind), mutex_(placement.useMutex()) {
    begin(&numbers);
    mutex_.lock_shared();
  }
  // The lock goes, then the trace event ends.
  ~RequestScope() ZK_RELEASE() { mutex_.unlock_shared(); }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  // The number the scope took; 0 for a scope made without `numbers`.
  uint64_t requestId() const { return requestId_; }

  // The body's result. When the kind needs a launch and the model is not
  // launched, the body does not run and the result is
  // refuse(Model_NotLaunched); when the body throws, whatever it throws,
  // refuse(the status statusOfCurrentException gives, logged). `placement`
  // is the one the scope holds.
  template <typename Body, typename Refuse>
  std::invoke_result_t<Body&> run(const LaunchPlacement& placement, Body&& body, Refuse&& refuse)
      ZK_REQUIRES_SHARED(placement.useMutex()) {
    if (kind_.needsLaunch && !placement.isLaunched()) return refuse(StatusCode::Model_NotLaunched);
    try {
      return enter(body);
    } catch (...) {
      return refuse(statusOfCurrentException(kind_.what));
    }
  }
  // The same for a body whose result is the request's status.
  template <typename Body>
  StatusCode run(const LaunchPlacement& placement, Body&& body) ZK_REQUIRES_SHARED(placement.useMutex()) {
    return run(placement, body, [](StatusCode status) { return status; });
  }

 private:
  // What comes before the lock: the trace event, and the number when the
  // request takes one first.
  void begin(RequestPath* numbers) {
    if (kind_.traceEvent != nullptr) trace_.emplace(&qcommon::globalEventTracer, "", kind_.traceEvent);
    if (numbers != nullptr) requestId_ = numbers->nextRequestId();
  }
  // The body requires the use lock under the caller's name for it, which
  // the analysis cannot match with run's parameter; run holds it.
  template <typename Body>
  static std::invoke_result_t<Body&> enter(Body& body) ZK_NO_THREAD_SAFETY_ANALYSIS {
    return body();
  }

  const RequestKind kind_;
  SharedMutex& mutex_;
  // Ends after the destructor has let the lock go.
  std::optional<qcommon::TSEventScope> trace_;
  uint64_t requestId_ = 0;
};

}  // namespace quenlark
