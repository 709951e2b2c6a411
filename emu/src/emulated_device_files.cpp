/*
 * Stands in for the kernel's file calls on devices that exist only in memory. Nodes are registered
 * by path; open ties one to a new descriptor, and later calls find the node through that
 * descriptor and hand it the work, while open files and mappings are entered in a ledger. Each
 * file call first passes the schedule, which can make it fail or cut a transfer short. The mutex
 * guards the tables and is released before a node's own code runs.
 */
#include "emu/emulated_device_files.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace emu {

// With these defaults a node that overrides nothing can still be opened and closed, while control
// calls, mappings and transfers on it fail with errno set.
int DeviceNode::open(int, int) { return 0; }

void DeviceNode::close(int) {}

int DeviceNode::ioctl(int, unsigned long, void*) {
  errno = ENOTTY;
  return -1;
}

// Failure is nullptr here, not MAP_FAILED: EmulatedDeviceFiles::mmap translates it and leaves the
// errno the node set.
void* DeviceNode::mmap(int, size_t, int, int, off_t) {
  errno = ENODEV;
  return nullptr;
}

void DeviceNode::munmap(void*, size_t) {}

ssize_t DeviceNode::pread(int, void*, size_t, off_t) {
  errno = EINVAL;
  return -1;
}

ssize_t DeviceNode::pwrite(int, const void*, size_t, off_t) {
  errno = EINVAL;
  return -1;
}

EmulatedDeviceFiles::EmulatedDeviceFiles(Ledger& ledger) : ledger_(ledger) {}

EmulatedDeviceFiles::~EmulatedDeviceFiles() = default;

void EmulatedDeviceFiles::addNode(const std::string& path, std::shared_ptr<DeviceNode> node) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A path added again gets the newer node for later opens; descriptors already open keep the
  // earlier one.
  nodes_[path] = std::move(node);
}

void EmulatedDeviceFiles::removeNode(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only later opens miss the node, since open files and mappings hold their own shared_ptr to it.
  nodes_.erase(path);
}

void EmulatedDeviceFiles::failCall(SeamCall call, uint64_t nth, int error) { schedule_.fail(call, nth, error); }

void EmulatedDeviceFiles::shortenTransfer(SeamCall call, uint64_t nth, size_t bytes) {
  schedule_.shorten(call, nth, bytes);
}

uint64_t EmulatedDeviceFiles::callCount(SeamCall call) const { return schedule_.count(call); }

// Hands out a shared_ptr copy, so the node outlives a close on another thread while the caller
// still uses it; nullptr means the descriptor is not open.
std::shared_ptr<DeviceNode> EmulatedDeviceFiles::nodeOf(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = open_.find(fd);
  return it == open_.end() ? nullptr : it->second;
}

int EmulatedDeviceFiles::open(const char* path, int flags) {
  // An entry with error 0 only shortens a transfer, which has no meaning for an open, so the call
  // goes on as usual.
  if (const auto injected = schedule_.enter(SeamCall::Open); injected && injected->error != 0) {
    errno = injected->error;
    return -1;
  }
  std::shared_ptr<DeviceNode> node;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = nodes_.find(path == nullptr ? std::string() : std::string(path));
    if (it == nodes_.end()) {
      errno = ENOENT;
      return -1;
    }
    node = it->second;
  }
  int fd = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbers only go up and are not given back: if the node refuses descriptor 5, the next open
    // gets 6.
    fd = nextDescriptor_++;
  }
  if (node->open(fd, flags) != 0) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  // Entered only once the node has accepted, so a refused open leaves nothing to undo in the table
  // or the ledger.
  open_.emplace(fd, node);
  ledgerOf(*node).add(LedgerKind::OpenFile, static_cast<uint64_t>(fd), path);
  return fd;
}

int EmulatedDeviceFiles::close(int fd) {
  // An injected failure returns before the tables are touched, so the descriptor stays open and
  // can be closed again.
  if (const auto injected = schedule_.enter(SeamCall::Close); injected && injected->error != 0) {
    errno = injected->error;
    return -1;
  }
  std::shared_ptr<DeviceNode> node;
  std::vector<std::pair<uintptr_t, Mapping>> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = open_.find(fd);
    if (it == open_.end()) {
      errno = EBADF;
      return -1;
    }
    // The local pointer keeps the node alive for the calls below, after its table entries are
    // gone.
    node = std::move(it->second);
    open_.erase(it);
    ledgerOf(*node).remove(LedgerKind::OpenFile, static_cast<uint64_t>(fd));
    // Mappings keep a file alive until they go; here the file's user has
    // gone for good, so the kernel reclaims them with it.
    for (auto m = mappings_.begin(); m != mappings_.end();) {
      if (m->second.fd != fd) {
        ++m;
        continue;
      }
      ledgerOf(*node).leaveToKernel(LedgerKind::Mapping, m->first);
      left.emplace_back(m->first, std::move(m->second));
      m = mappings_.erase(m);
    }
  }
  // Done without the lock, and before the node's close, so the node sees its mappings go while the
  // file is still open to it.
  for (auto& [address, mapping] : left) mapping.node->munmap(reinterpret_cast<void*>(address), mapping.length);
  node->close(fd);
  return 0;
}

int EmulatedDeviceFiles::ioctl(int fd, unsigned long request, void* arg) {
  if (const auto injected = schedule_.enter(SeamCall::Ioctl); injected && injected->error != 0) {
    errno = injected->error;
    return -1;
  }
  const auto node = nodeOf(fd);
  if (!node) {
    errno = EBADF;
    return -1;
  }
  return node->ioctl(fd, request, arg);
}

void* EmulatedDeviceFiles::mmap(void*, size_t length, int prot, int flags, int fd, off_t offset) {
  if (const auto injected = schedule_.enter(SeamCall::Mmap); injected && injected->error != 0) {
    errno = injected->error;
    return MAP_FAILED;
  }
  const auto node = nodeOf(fd);
  if (!node) {
    errno = EBADF;
    return MAP_FAILED;
  }
  if (length == 0) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  void* p = node->mmap(fd, length, prot, flags, offset);
  if (p == nullptr) return MAP_FAILED;
  std::lock_guard<std::mutex> lock(mutex_);
  // The start address is the key munmap looks up, so a node must not return the address of a
  // mapping that is still live.
  mappings_[reinterpret_cast<uintptr_t>(p)] = Mapping{node, length, fd};
  ledgerOf(*node).add(LedgerKind::Mapping, reinterpret_cast<uintptr_t>(p),
              fmt::format("0x{:x} bytes at file offset 0x{:x}", length, static_cast<uint64_t>(offset)));
  return p;
}

// The address and the length must both match the mmap. With 0x2000 bytes mapped at p, unmapping
// 0x1000 bytes at p or at p + 0x1000 gives EINVAL, and the mapping stays.
int EmulatedDeviceFiles::munmap(void* addr, size_t length) {
  if (const auto injected = schedule_.enter(SeamCall::Munmap); injected && injected->error != 0) {
    errno = injected->error;
    return -1;
  }
  Mapping mapping;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = mappings_.find(reinterpret_cast<uintptr_t>(addr));
    // Only whole mappings go back: a partial unmap is a caller's mistake
    // worth failing loudly in a test.
    if (it == mappings_.end() || it->second.length != length) {
      errno = EINVAL;
      return -1;
    }
    mapping = std::move(it->second);
    mappings_.erase(it);
    ledgerOf(*mapping.node).remove(LedgerKind::Mapping, reinterpret_cast<uintptr_t>(addr));
  }
  mapping.node->munmap(addr, length);
  return 0;
}

ssize_t EmulatedDeviceFiles::pread(int fd, void* buf, size_t count, off_t offset) {
  const auto injected = schedule_.enter(SeamCall::Pread);
  if (injected && injected->error != 0) {
    errno = injected->error;
    return -1;
  }
  const auto node = nodeOf(fd);
  if (!node) {
    errno = EBADF;
    return -1;
  }
  // A shortened transfer reaches the node as a smaller count: 4096 bytes asked with a limit of 100
  // become 100, while a limit of 8192 leaves 4096. An entry without an error must therefore carry
  // a byte count.
  return node->pread(fd, buf, injected ? std::min<size_t>(count, *injected->bytes) : count, offset);
}

ssize_t EmulatedDeviceFiles::pwrite(int fd, const void* buf, size_t count, off_t offset) {
  const auto injected = schedule_.enter(SeamCall::Pwrite);
  if (injected && injected->error != 0) {
    errno = injected->error;
    return -1;
  }
  const auto node = nodeOf(fd);
  if (!node) {
    errno = EBADF;
    return -1;
  }
  return node->pwrite(fd, buf, injected ? std::min<size_t>(count, *injected->bytes) : count, offset);
}

// The files must outlive this object, which installs their address. Nested scopes have to end in
// reverse order, because each one puts back what it found.
ScopedDeviceFiles::ScopedDeviceFiles(quenlark::DeviceFiles& files) : previous_(quenlark::setDeviceFiles(&files)) {}

ScopedDeviceFiles::~ScopedDeviceFiles() { quenlark::setDeviceFiles(previous_); }

}  // namespace emu
