#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/device_files.h"
#include "emu/call_schedule.h"
#include "emu/ledger.h"

namespace emu {

// The kernel driver behind one emulated device file. Each call follows the
// libc contract of its name: -1 with errno set on failure. `fd` names the
// open file a call comes through: what a node hands out through it is that
// file's, and the kernel takes it back when the file closes. The defaults
// refuse what a device file without that ability refuses.
class DeviceNode {
 public:
  virtual ~DeviceNode() = default;

  virtual int open(int fd, int flags);
  // The file's last reference went (its mappings first, by munmap): what it
  // still holds is the kernel's to reclaim.
  virtual void close(int fd);
  virtual int ioctl(int fd, unsigned long request, void* arg);
  // The host address that stands for `length` bytes of the file at `offset`,
  // or null with errno set. The node keeps the memory valid until munmap.
  virtual void* mmap(int fd, size_t length, int prot, int flags, off_t offset);
  virtual void munmap(void* addr, size_t length);
  virtual ssize_t pread(int fd, void* buf, size_t count, off_t offset);
  virtual ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset);
  // The ledger of the card behind the file, which its open descriptors and
  // mappings go to as well; null for a node without a card.
  virtual Ledger* ledger() { return nullptr; }
};

enum class SeamCall : uint8_t { Open = 0, Close, Ioctl, Mmap, Munmap, Pread, Pwrite };

// Device files answered by emulated kernel drivers instead of the system.
// Descriptors are numbered far above the system's, so a stray use of one
// with libc fails instead of touching a real file. Open descriptors and
// mappings are entered in the ledger of the node's card (the seam's own
// ledger for a node without one); a mapping still held when its file
// closes is reclaimed with the file, as left to the kernel. Faults can be
// injected per kind of call. Safe to use from several threads; node calls
// run outside its lock.
class EmulatedDeviceFiles : public quenlark::DeviceFiles {
 public:
  static constexpr int kFirstDescriptor = 1 << 20;

  explicit EmulatedDeviceFiles(Ledger& ledger);
  ~EmulatedDeviceFiles() override;

  void addNode(const std::string& path, std::shared_ptr<DeviceNode> node);
  void removeNode(const std::string& path);

  // The nth call of the kind from now on (1: the next one) fails with
  // `error` before it reaches the node (EINTR included).
  void failCall(SeamCall call, uint64_t nth, int error);
  // The nth pread or pwrite from now on moves at most `bytes` bytes.
  void shortenTransfer(SeamCall call, uint64_t nth, size_t bytes);
  // Calls of the kind made so far, injected failures included.
  uint64_t callCount(SeamCall call) const;

  int open(const char* path, int flags) override;
  int close(int fd) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) override;
  int munmap(void* addr, size_t length) override;
  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override;
  ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) override;

 private:
  struct Mapping {
    std::shared_ptr<DeviceNode> node;
    size_t length;
    int fd;
  };
  Ledger& ledgerOf(DeviceNode& node) { return node.ledger() != nullptr ? *node.ledger() : ledger_; }

  std::shared_ptr<DeviceNode> nodeOf(int fd);

  Ledger& ledger_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<DeviceNode>> nodes_;
  std::map<int, std::shared_ptr<DeviceNode>> open_;
  std::map<uintptr_t, Mapping> mappings_;
  CallSchedule<SeamCall> schedule_;
  int nextDescriptor_ = kFirstDescriptor;
};

// Puts device files in place of the system's for its lifetime and restores
// what was there before.
class ScopedDeviceFiles {
 public:
  explicit ScopedDeviceFiles(quenlark::DeviceFiles& files);
  ~ScopedDeviceFiles();
  ScopedDeviceFiles(const ScopedDeviceFiles&) = delete;
  ScopedDeviceFiles& operator=(const ScopedDeviceFiles&) = delete;

 private:
  quenlark::DeviceFiles* previous_;
};

}  // namespace emu
