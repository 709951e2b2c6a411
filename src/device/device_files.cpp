/*
 * Forwards device-file calls straight to libc, or to a replacement held in one process-wide atomic
 * pointer, where null stands for libc.
 */
#include "device/device_files.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace quenlark {

namespace {

class SystemDeviceFiles final : public DeviceFiles {
 public:
  int open(const char* path, int flags) override { return ::open(path, flags); }
  int close(int fd) override { return ::close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
  void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) override {
    return ::mmap(addr, length, prot, flags, fd, offset);
  }
  int munmap(void* addr, size_t length) override { return ::munmap(addr, length); }
  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override { return ::pread(fd, buf, count, offset); }
  ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) override {
    return ::pwrite(fd, buf, count, offset);
  }
};

std::atomic<DeviceFiles*> g_installed{nullptr};

}  // namespace

DeviceFiles& systemDeviceFiles() {
  // Built on the first call, which the language makes safe when several threads arrive at once.
  static SystemDeviceFiles files;
  return files;
}

DeviceFiles& deviceFiles() {
  // Acquire pairs with the release half of the exchange in setDeviceFiles: a thread that sees a
  // new pointer also sees the object as it was built before installation.
  DeviceFiles* installed = g_installed.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : systemDeviceFiles();
}

// Null comes back when libc was in use, so passing the result in again restores the earlier state.
DeviceFiles* setDeviceFiles(DeviceFiles* files) { return g_installed.exchange(files, std::memory_order_acq_rel); }

}  // namespace quenlark
