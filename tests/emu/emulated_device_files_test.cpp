/*
 * Checks the emulated device-file layer, which routes open, ioctl, mmap, pread, pwrite and close
 * calls to a node registered under a path. A small node backed by card memory stands behind the
 * path, so bytes written through one call can be seen through another. The card's ledger records
 * open files and mappings, and the tests read it to see what is still held. Other tests arm
 * injected failures, swap the layer in and out of the global accessor, and run the system
 * implementation against real device files.
 */
#include "emu/emulated_device_files.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "device/device_files.h"
#include "emu/card_model.h"

using emu::EmulatedDeviceFiles;
using emu::LedgerKind;
using emu::SeamCall;

namespace {

// A device file whose contents are card memory from address 0: enough of a
// kernel driver to show the seam carries every call to the right node.
class CardMemoryNode : public emu::DeviceNode {
 public:
  explicit CardMemoryNode(emu::CardModel& card) : card_(card) {}
  int ioctl(int fd, unsigned long request, void* arg) override {
    // Requests other than kEcho fall through to the base class; the first test sees -1 with ENOTTY
    // for one.
    if (request != kEcho) return DeviceNode::ioctl(fd, request, arg);
    *static_cast<uint32_t*>(arg) += 1;
    return 0;
  }
  void* mmap(int, size_t length, int, int, off_t offset) override {
    // The offset is taken as a card address, so the returned pointer is card memory itself and not
    // a copy. A range the card cannot provide gives null here, which callers of the file layer see
    // as MAP_FAILED.
    uint8_t* p = card_.memory().hostPointer(static_cast<uint64_t>(offset), length);
    if (p == nullptr) errno = EINVAL;
    return p;
  }
  ssize_t pread(int, void* buf, size_t count, off_t offset) override {
    // A transfer is all or nothing at the node: it reports the full count or fails with EFAULT.
    // Short counts in these tests come from injection.
    if (!card_.read(static_cast<uint64_t>(offset), buf, count)) {
      errno = EFAULT;
      return -1;
    }
    return static_cast<ssize_t>(count);
  }
  ssize_t pwrite(int, const void* buf, size_t count, off_t offset) override {
    if (!card_.write(static_cast<uint64_t>(offset), buf, count)) {
      errno = EFAULT;
      return -1;
    }
    return static_cast<ssize_t>(count);
  }
  static constexpr unsigned long kEcho = 0xC0044101;

 private:
  emu::CardModel& card_;
};

// Cluster 0 core 0's IMEM on a bellmir-rb card: memory that needs no block.
constexpr uint64_t kImem = 0x100800000;

class EmulatedDeviceFilesTest : public ::testing::Test {
 protected:
  EmulatedDeviceFilesTest() : card(emu::addressMapFor("bellmir-rb")), files(card.ledger()) {
    files.addNode("/dev/bellmir-npu0", std::make_shared<CardMemoryNode>(card));
  }
  // Must be declared before files, which is constructed from this card's ledger and is destroyed
  // first. The node also keeps a reference to the card.
  emu::CardModel card;
  EmulatedDeviceFiles files;
};

TEST_F(EmulatedDeviceFilesTest, CallsReachTheNodeAndResourcesAreLedgered) {
  const int fd = files.open("/dev/bellmir-npu0", O_RDWR);
  ASSERT_GE(fd, EmulatedDeviceFiles::kFirstDescriptor);
  EXPECT_TRUE(card.ledger().holds(LedgerKind::OpenFile, static_cast<uint64_t>(fd)));

  uint32_t word = 41;
  // The node adds one in place, so 41 becomes 42 only if the caller's own pointer reached it.
  EXPECT_EQ(files.ioctl(fd, CardMemoryNode::kEcho, &word), 0);
  EXPECT_EQ(word, 42u);
  errno = 0;
  EXPECT_EQ(files.ioctl(fd, 0x1234, &word), -1);
  EXPECT_EQ(errno, ENOTTY);

  const char text[] = "through the seam";
  // sizeof counts the terminating zero, 17 bytes here, so the string comparison through the
  // mapping below finds its end.
  EXPECT_EQ(files.pwrite(fd, text, sizeof text, kImem), static_cast<ssize_t>(sizeof text));
  void* map = files.mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kImem);
  ASSERT_NE(map, MAP_FAILED);
  EXPECT_STREQ(static_cast<const char*>(map), text);
  // Stored through the mapping and read back with pread, which shows that both reach the same
  // memory.
  static_cast<char*>(map)[0] = 'T';
  char back[sizeof text] = {};
  EXPECT_EQ(files.pread(fd, back, sizeof back, kImem), static_cast<ssize_t>(sizeof back));
  EXPECT_EQ(back[0], 'T');
  EXPECT_EQ(card.ledger().count(LedgerKind::Mapping), 1u);

  // Only whole mappings go back, once.
  EXPECT_EQ(files.munmap(map, 0x800), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(files.munmap(map, 0x1000), 0);
  EXPECT_EQ(files.munmap(map, 0x1000), -1);

  EXPECT_EQ(files.close(fd), 0);
  // The descriptor is dead after the first close, so a second one is an error and not a silent
  // success.
  EXPECT_EQ(files.close(fd), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(card.ledger().empty()) << ::testing::PrintToString(card.ledger().describe());
  EXPECT_TRUE(card.faults().empty());
}

TEST_F(EmulatedDeviceFilesTest, MappingsStillHeldAreReclaimedWithTheirFile) {
  const int fd = files.open("/dev/bellmir-npu0", O_RDWR);
  ASSERT_GE(fd, 0);
  void* kept = files.mmap(nullptr, 0x1000, PROT_READ, MAP_SHARED, fd, kImem);
  void* returned = files.mmap(nullptr, 0x1000, PROT_READ, MAP_SHARED, fd, kImem + 0x1000);
  ASSERT_NE(kept, MAP_FAILED);
  ASSERT_NE(returned, MAP_FAILED);
  EXPECT_EQ(files.munmap(returned, 0x1000), 0);
  EXPECT_EQ(files.close(fd), 0);
  EXPECT_TRUE(card.ledger().empty());
  // Only the mapping still held at close is counted here; the one unmapped beforehand is not.
  EXPECT_EQ(card.ledger().leftToKernel(LedgerKind::Mapping), 1u);
  EXPECT_EQ(card.ledger().describeLeftToKernel(),
            std::vector<std::string>{fmt::format("mapping 0x{:x}: 0x1000 bytes at file offset 0x{:x}",
                                                 reinterpret_cast<uintptr_t>(kept), kImem)});
  EXPECT_EQ(files.munmap(kept, 0x1000), -1) << "gone with the file";
}

TEST_F(EmulatedDeviceFilesTest, RefusalsFollowTheLibcContract) {
  const struct {
    const char* path;
    // The second path is a mere prefix of the registered one, so a lookup must match the whole
    // name. Empty and null paths get ENOENT as well.
    int error;
  } missing[] = {{"/dev/bellmir-npu1", ENOENT}, {"/dev/bellmir-npu", ENOENT}, {"", ENOENT}, {nullptr, ENOENT}};
  for (const auto& m : missing) {
    errno = 0;
    EXPECT_EQ(files.open(m.path, O_RDWR), -1);
    EXPECT_EQ(errno, m.error);
  }
  // No open in this test hands out this number, so each call on it must be refused before any node
  // is involved.
  const int stale = EmulatedDeviceFiles::kFirstDescriptor + 100;
  char buf[4];
  uint32_t word = 0;
  errno = 0;
  EXPECT_EQ(files.ioctl(stale, CardMemoryNode::kEcho, &word), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(files.pread(stale, buf, 4, 0), -1);
  EXPECT_EQ(files.pwrite(stale, buf, 4, 0), -1);
  EXPECT_EQ(files.mmap(nullptr, 16, PROT_READ, MAP_SHARED, stale, 0), MAP_FAILED);

  // The node refuses what the card does not have.
  const int fd = files.open("/dev/bellmir-npu0", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(files.pread(fd, buf, 4, 0x10), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(files.mmap(nullptr, 16, PROT_READ, MAP_SHARED, fd, 0x10), MAP_FAILED);
  // Length zero is refused even though the offset is valid.
  EXPECT_EQ(files.mmap(nullptr, 0, PROT_READ, MAP_SHARED, fd, kImem), MAP_FAILED);
  EXPECT_EQ(files.close(fd), 0);
  EXPECT_TRUE(card.ledger().empty());

  // A removed node is gone for later opens.
  files.removeNode("/dev/bellmir-npu0");
  EXPECT_EQ(files.open("/dev/bellmir-npu0", O_RDWR), -1);
}

TEST_F(EmulatedDeviceFilesTest, InjectedFaultsHitExactlyTheNthCall) {
  const int fd = files.open("/dev/bellmir-npu0", O_RDWR);
  ASSERT_GE(fd, 0);
  const char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Calls are counted separately for each kind, so of the writes below the second fails, the third
  // moves 3 of its 8 bytes, and the fourth is untouched.
  files.failCall(SeamCall::Pwrite, 2, EINTR);
  files.shortenTransfer(SeamCall::Pwrite, 3, 3);
  files.failCall(SeamCall::Ioctl, 1, EIO);
  EXPECT_EQ(files.pwrite(fd, data, 8, kImem), 8);
  errno = 0;
  EXPECT_EQ(files.pwrite(fd, data, 8, kImem), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(files.pwrite(fd, data, 8, kImem + 0x100), 3) << "a short transfer";
  EXPECT_EQ(files.pwrite(fd, data, 8, kImem + 0x200), 8) << "injections apply once";
  char back[8] = {};
  ASSERT_EQ(files.pread(fd, back, 8, kImem + 0x100), 8);
  // Byte 2 is the last one transferred; byte 3 keeps the card's zero instead of the 4 in the
  // source.
  EXPECT_EQ(back[2], 3);
  EXPECT_EQ(back[3], 0);
  uint32_t word = 0;
  EXPECT_EQ(files.ioctl(fd, CardMemoryNode::kEcho, &word), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(word, 0u) << "a failed call does not reach the node";
  // Failed and shortened calls count too: 8, -1, 3 and 8 make four.
  EXPECT_EQ(files.callCount(SeamCall::Pwrite), 4u);
  EXPECT_EQ(files.callCount(SeamCall::Ioctl), 1u);

  // The position counts from the moment of arming: one open has already succeeded, yet 1 hits the
  // next.
  files.failCall(SeamCall::Open, 1, EBUSY);
  EXPECT_EQ(files.open("/dev/bellmir-npu0", O_RDWR), -1);
  EXPECT_EQ(errno, EBUSY);
  files.failCall(SeamCall::Close, 1, EINTR);
  // An injected close failure leaves the descriptor and its ledger entry in place, so the retry
  // succeeds.
  EXPECT_EQ(files.close(fd), -1);
  EXPECT_TRUE(card.ledger().holds(LedgerKind::OpenFile, static_cast<uint64_t>(fd))) << "still open";
  EXPECT_EQ(files.close(fd), 0);
  EXPECT_TRUE(card.ledger().empty());
}

TEST_F(EmulatedDeviceFilesTest, ScopedInstallationReplacesTheSystemCallsAndRestoresThem) {
  EXPECT_EQ(&quenlark::deviceFiles(), &quenlark::systemDeviceFiles());
  {
    emu::ScopedDeviceFiles installed(files);
    EXPECT_EQ(&quenlark::deviceFiles(), &files);
    const int fd = quenlark::deviceFiles().open("/dev/bellmir-npu0", O_RDWR);
    EXPECT_GE(fd, EmulatedDeviceFiles::kFirstDescriptor);
    EXPECT_EQ(quenlark::deviceFiles().close(fd), 0);
    {
      EmulatedDeviceFiles inner(card.ledger());
      // Declared after inner, so it is uninstalled before inner is destroyed. It must put back the
      // outer files, not the system ones.
      emu::ScopedDeviceFiles nested(inner);
      EXPECT_EQ(&quenlark::deviceFiles(), &inner);
    }
    EXPECT_EQ(&quenlark::deviceFiles(), &files);
  }
  EXPECT_EQ(&quenlark::deviceFiles(), &quenlark::systemDeviceFiles());
}

TEST(SystemDeviceFilesTest, CallsTheSystem) {
  auto& files = quenlark::systemDeviceFiles();
  errno = 0;
  EXPECT_EQ(files.open("/dev/no-such-npu-device-file", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  const int fd = files.open("/dev/zero", O_RDWR);
  ASSERT_GE(fd, 0);
  // Starts as ones, so the zero checked below must have come from the read.
  char buf[4] = {1, 1, 1, 1};
  EXPECT_EQ(files.pread(fd, buf, 4, 0), 4);
  EXPECT_EQ(buf[3], 0);
  EXPECT_EQ(files.pwrite(fd, buf, 4, 0), 4);
  EXPECT_EQ(files.ioctl(fd, 0x4106, nullptr), -1);
  void* map = files.mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  EXPECT_EQ(static_cast<const char*>(map)[100], 0);
  EXPECT_EQ(files.munmap(map, 4096), 0);
  EXPECT_EQ(files.close(fd), 0);
  EXPECT_EQ(files.close(fd), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
