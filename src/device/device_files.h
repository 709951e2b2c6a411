#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace quenlark {

// What an ioctl of the card's kernel drivers answers when a wait runs out: the
// kernel's -ETIMEDOUT.
inline constexpr int kTimedOut = -110;

// The system calls through which the card devices reach their kernel
// drivers' device files. Device classes call `deviceFiles()` instead of libc
// directly, so that tests can put emulated kernel drivers behind the same
// calls. Every function has the contract of the libc call of the same name:
// -1 (or MAP_FAILED) with errno set on failure.
class DeviceFiles {
 public:
  virtual ~DeviceFiles() = default;

  virtual int open(const char* path, int flags) = 0;
  virtual int close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) = 0;
  virtual int munmap(void* addr, size_t length) = 0;
  virtual ssize_t pread(int fd, void* buf, size_t count, off_t offset) = 0;
  virtual ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) = 0;
};

// The libc calls themselves.
DeviceFiles& systemDeviceFiles();

// The implementation in use: the libc one unless a test installed another.
DeviceFiles& deviceFiles();

// Installs `files` (null: back to libc) and returns the one it replaces.
// Meant for test support that installs emulated device files for the
// lifetime of a scope. A device object keeps the files in use when it was
// made, whose descriptors it opened, for its whole life: the files it was
// made with must outlive it.
DeviceFiles* setDeviceFiles(DeviceFiles* files);

}  // namespace quenlark
