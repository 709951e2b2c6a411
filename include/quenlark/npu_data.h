#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quenlark/accelerator.h"
#include "quenlark/export.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"

namespace quenlark {

class NPUDataImpl;

// One model input or output kept between requests, in host memory or in the
// device memory of a card, made by Model::acquireInputNPUData or
// Model::acquireOutputNPUData. Requests on data kept on the card read and
// write it there, without converting or copying it; `launch` moves data to
// a card and `cpu` back to the host, where `rawData` reaches it in the
// user's layout and data type. Copies of a handle share one datum. A handle
// without a datum (default-made, or from an acquisition that failed) logs
// each call and answers with InternalError or an empty value.
//
// Threads: any thread may call any method, also on copies of one handle at
// once. A move (launch, cpu, copyFrom into the datum) waits for the
// requests that use the datum and holds off those that come, and the other
// way round; several requests may use one datum at once. The memory
// `rawData` gives stays valid while the datum is on the host and a handle
// to it lives; the caller must not write it while a request reads it.
// Destroying the Accelerator the datum lies on ends it: it waits for the
// requests and moves that use the datum, frees its memory, and from then on
// the datum is no longer valid.
class ZK_API NPUData {
 public:
  NPUData() = default;
  explicit NPUData(std::shared_ptr<NPUDataImpl> impl);

  // Host to the card of `accelerator`; InternalError when the datum is on
  // a card already or no longer valid.
  StatusCode launch(const Accelerator& accelerator);
  // Card to host; OK at once for data on the host.
  StatusCode cpu();
  // This datum's content from `other`, of the same shape, data type and
  // NPU layout; each stays where it is.
  StatusCode copyFrom(const NPUData& other);

  // The shape it was acquired with; empty for a handle without a datum.
  const std::vector<int64_t>& shape() const;
  DataType dataType() const;
  // The device number and name of the accelerator the datum lies on; -1 and
  // the empty text on the host, and once no longer valid.
  int devNo() const;
  std::string deviceName() const;
  // The host data in the user's layout while on the host, with OK; null
  // with InternalError otherwise.
  void* rawData(StatusCode& sc) const;

  // The runtime's own access to the implementation.
  const std::shared_ptr<NPUDataImpl>& getImpl() const noexcept { return impl_; }

 private:
  std::shared_ptr<NPUDataImpl> impl_;
};

}  // namespace quenlark
