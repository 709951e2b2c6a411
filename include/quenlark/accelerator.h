#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quenlark/export.h"
#include "quenlark/pinned_memory.h"
#include "quenlark/status_code.h"

namespace quenlark {

class AcceleratorImpl;

// One opened NPU card. Models launched on it, and the memory bound to it,
// live until the accelerator is destroyed. Movable, not copyable; a
// moved-from accelerator may only be destroyed or assigned to.
//
// Threads: any thread may call getDeviceName, and launch models on one
// accelerator, dispose them and run their inference, all at the same time;
// the accelerator keeps what it holds for its models under a lock of its
// own. Destroying it disposes every model still launched on it, each once
// the model's running inference calls have returned; those models stay valid
// handles, to be launched again or destroyed (also on another thread while
// the accelerator goes). It then ends the pinned memory and the NPUData
// still in its memory, each once the requests and moves that use it have
// returned; they stay valid handles that report themselves no longer valid
// (unavailable). An Accelerator must not be destroyed, moved or assigned to
// while another thread calls it or launches a model on it.
class ZK_API Accelerator {
 public:
  // Opens device number `devNo` of the card `name` selects: "auto" (the one
  // kind of card present), a family name ("tarsa", "bellmir",
  // "bellmir-usb") or a device name such as "bellmir-rb", in any case.
  // Null, with the reason in `sc`, when the card cannot be opened.
  static std::unique_ptr<Accelerator> create(const std::string& name, int devNo, StatusCode& sc);
  static std::unique_ptr<Accelerator> create(const std::string& name, StatusCode& sc);
  static std::unique_ptr<Accelerator> create(StatusCode& sc);
  static std::unique_ptr<Accelerator> create(int devNo, StatusCode& sc);
  // Deprecated: `verbose` has no effect.
  static std::unique_ptr<Accelerator> create(int devNo, bool verbose, StatusCode& sc);

  Accelerator();
  explicit Accelerator(std::unique_ptr<AcceleratorImpl> impl);
  ~Accelerator();
  Accelerator(Accelerator&& other) noexcept;
  Accelerator& operator=(Accelerator&& other) noexcept;
  Accelerator(const Accelerator&) = delete;
  Accelerator& operator=(const Accelerator&) = delete;

  // The device name of the opened card, e.g. "tarsa-rb".
  std::string getDeviceName() const;

  // Device memory of the card mapped into the process, for inference in
  // place (Model::inferPinnedMemory): `shape` elements of T, uint8_t or
  // float. Only bellmir-ra and bellmir-rb cards have it. Never an empty
  // handle: when the memory cannot be had, an unavailable buffer and the
  // reason in `sc` (Model_IsNotSupportedHardware on other cards,
  // Model_ShapeMismatched for a dimension below 1, else the card's).
  // Destroying the accelerator ends the buffers still alive, each once the
  // inference calls that use it have returned: their handles stay valid and
  // report themselves unavailable. Any thread, beside any call.
  template <typename T>
  PinnedMemory<T> allocatePinnedMemory(const std::vector<int64_t>& shape, StatusCode& sc);

  // The runtime's own access to the implementation.
  AcceleratorImpl* getImpl() const noexcept { return impl_.get(); }

 private:
  std::unique_ptr<AcceleratorImpl> impl_;
};

extern template PinnedMemory<uint8_t> Accelerator::allocatePinnedMemory<uint8_t>(const std::vector<int64_t>&,
                                                                                StatusCode&);
extern template PinnedMemory<float> Accelerator::allocatePinnedMemory<float>(const std::vector<int64_t>&,
                                                                            StatusCode&);

// The device names of the kinds of card present on this machine.
ZK_API std::vector<std::string> getAvailableDevices();

// The device numbers that may be passed to Accelerator::create together with
// `name`; positions in ZKRUNTIME_VISIBLE_DEVICES when that variable is in
// use. Empty when the name selects nothing.
ZK_API std::vector<int> getAvailableDeviceNumbers(const std::string& name);
ZK_API std::vector<int> getAvailableDeviceNumbers();

}  // namespace quenlark
