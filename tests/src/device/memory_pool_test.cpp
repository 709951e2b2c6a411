#include "device/memory_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "throw_on_error_lines.h"

using quenlark::Buffer;
using quenlark::BufferStatus;
using quenlark::HostAllocator;
using quenlark::MemoryPool;
using quenlark::StatusCode;
using quenlark::TrackedBuffer;
using spdlog::level::err;

namespace {

const std::string kNotFound = "`buf` not found";

// Heap blocks, with a record of what was allocated and freed. A size can be
// made to fail, or to wait in the allocator until released.
class RecordingAllocator : public HostAllocator {
 public:
  StatusCode allocateHostMemory(void** buffer, uint64_t size) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (size == failingSize) return StatusCode::Driver_FailedToAllocateHostMemory;
    if (size == blockingSize) {
      ++blocked_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !blocking_; });
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    live_[block] = size;
    ++allocations;
    *buffer = block;
    return StatusCode::OK;
  }
  StatusCode freeHostMemory(void* buffer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    freedSizes.push_back(live_.at(buffer));
    live_.erase(buffer);
    std::free(buffer);
    return StatusCode::OK;
  }
  ~RecordingAllocator() override {
    for (auto& [block, size] : live_) std::free(block);
  }

  void waitUntilBlocked() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return blocked_ > 0; });
  }
  void unblock() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      blocking_ = false;
    }
    changed_.notify_all();
  }
  size_t liveCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
  }

  uint64_t failingSize = ~uint64_t{0};
  uint64_t blockingSize = ~uint64_t{0};
  int allocations = 0;
  std::vector<uint64_t> freedSizes;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<void*, uint64_t> live_;
  int blocked_ = 0;
  bool blocking_ = true;
};

void* take(MemoryPool& pool, uint64_t size) {
  void* buffer = nullptr;
  EXPECT_EQ(pool.allocateHostMemory(&buffer, size), StatusCode::OK);
  return buffer;
}

TEST(MemoryPoolTest, ReusesOnlyExactSizesOldestFirst) {
  RecordingAllocator allocator;
  MemoryPool pool(&allocator);
  void* big = take(pool, 8192);
  ASSERT_EQ(pool.freeHostMemory(big), StatusCode::OK);
  void* small = take(pool, 4096);
  EXPECT_NE(small, big) << "a larger free buffer is never handed out";
  EXPECT_EQ(pool.freeBufferCount(), 1u);

  void* first = take(pool, 1024);
  void* second = take(pool, 1024);
  ASSERT_EQ(pool.freeHostMemory(first), StatusCode::OK);
  ASSERT_EQ(pool.freeHostMemory(second), StatusCode::OK);
  EXPECT_EQ(take(pool, 1024), first) << "the buffer given back longest ago comes first";
  EXPECT_EQ(take(pool, 1024), second);
  EXPECT_EQ(take(pool, 8192), big);
  EXPECT_EQ(allocator.allocations, 4);
  EXPECT_EQ(pool.bufferCount(), 4u);
}

TEST(MemoryPoolTest, RefusalsLeaveThePoolAndThePointerAlone) {
  zktest::LogCapture log;
  void* const untouched = reinterpret_cast<void*>(0x1234);
  void* out = untouched;

  MemoryPool empty;
  EXPECT_EQ(empty.allocateHostMemory(&out, 64), StatusCode::MemoryPool_AllocatorNotSet);
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(log.count(err), 0u) << "a missing allocator is not logged here";

  RecordingAllocator allocator;
  allocator.failingSize = 128;
  MemoryPool pool(&allocator);
  EXPECT_EQ(pool.allocateHostMemory(&out, 128), StatusCode::Driver_FailedToAllocateHostMemory)
      << "the allocator's own status";
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(pool.bufferCount(), 0u);

  // Given back twice, never handed out, or null: not found, logged each time.
  void* buffer = take(pool, 64);
  EXPECT_EQ(pool.freeHostMemory(buffer), StatusCode::OK);
  EXPECT_EQ(pool.freeHostMemory(buffer), StatusCode::MemoryPool_BufNotFound);
  int stranger = 0;
  EXPECT_EQ(pool.freeHostMemory(&stranger), StatusCode::MemoryPool_BufNotFound);
  EXPECT_EQ(pool.freeHostMemory(nullptr), StatusCode::MemoryPool_BufNotFound);
  EXPECT_EQ(log.messages(err), (std::vector<std::string>{kNotFound, kNotFound, kNotFound}));
  EXPECT_EQ(pool.freeBufferCount(), 1u);
}

TEST(MemoryPoolTest, ResetFreesWhatCameBackAndForgetsWhatDidNot) {
  zktest::LogCapture log;
  RecordingAllocator first, second;
  MemoryPool pool(&first);
  std::vector<void*> held;
  for (uint64_t size : {300, 100, 200}) held.push_back(take(pool, size));
  for (void* b : held) ASSERT_EQ(pool.freeHostMemory(b), StatusCode::OK);
  void* a = take(pool, 10);
  take(pool, 20);
  take(pool, 30);
  take(pool, 100);  // reused: no longer free

  pool.reset(&second);
  EXPECT_EQ(first.freedSizes, (std::vector<uint64_t>{200, 300})) << "free buffers go back in ascending size";
  EXPECT_EQ(log.messages(err),
            (std::vector<std::string>{
                "`MemoryPool::reset` called with 4 unreleased buffer(s); memory will be leaked. Call "
                "`Model::releaseBuffer` (or `Model::releaseBuffers`) for every allocated buffer before calling "
                "`Model::dispose`."}));
  EXPECT_EQ(pool.bufferCount(), 0u);
  EXPECT_EQ(pool.freeHostMemory(a), StatusCode::MemoryPool_BufNotFound) << "a forgotten buffer is not the pool's";
  EXPECT_EQ(first.liveCount(), 4u) << "buffers in use are never freed";

  // The new allocator serves from now on; destroying the pool frees its
  // free buffers, quietly when none is in use.
  log.clear();
  {
    MemoryPool scoped(&second);
    ASSERT_EQ(scoped.freeHostMemory(take(scoped, 64)), StatusCode::OK);
  }
  EXPECT_EQ(second.freedSizes, (std::vector<uint64_t>{64}));
  EXPECT_EQ(log.count(err), 0u);
  void* out = nullptr;
  ASSERT_EQ(pool.allocateHostMemory(&out, 8), StatusCode::OK);
  EXPECT_EQ(second.allocations, 2);
  pool.reset(nullptr);
  EXPECT_EQ(pool.allocateHostMemory(&out, 8), StatusCode::MemoryPool_AllocatorNotSet);
}

// Its line about the buffers in use, and the allocator's release of a free
// one, may throw: the pool has been reset and every other free buffer has
// gone back by then.
TEST(MemoryPoolTest, AResetThatThrowsHasDoneItsWorkFirst) {
  struct ThrowingAllocator : RecordingAllocator {
    StatusCode freeHostMemory(void* buffer) override {
      if (buffer == refused) throw std::runtime_error("refused");
      return RecordingAllocator::freeHostMemory(buffer);
    }
    void* refused = nullptr;
  };
  for (const bool allocatorThrows : {false, true}) {
    SCOPED_TRACE(allocatorThrows ? "the allocator throws" : "the line throws");
    ThrowingAllocator allocator;
    RecordingAllocator next;
    MemoryPool pool(&allocator);
    std::vector<void*> held;
    for (uint64_t size : {100, 200, 300}) held.push_back(take(pool, size));
    for (void* b : held) ASSERT_EQ(pool.freeHostMemory(b), StatusCode::OK);
    take(pool, 40);  // in use: the reset logs an error line
    if (allocatorThrows) {
      allocator.refused = held[0];
      EXPECT_THROW(pool.reset(&next), std::runtime_error);
    } else {
      const zktest::ThrowOnErrorLines throwing(zktest::ThrowOnErrorLines::Spared::kNone);
      EXPECT_THROW(pool.reset(&next), zktest::NotAStdException);
    }
    EXPECT_EQ(allocator.freedSizes, allocatorThrows ? (std::vector<uint64_t>{200, 300})
                                                    : (std::vector<uint64_t>{100, 200, 300}));
    EXPECT_EQ(pool.bufferCount(), 0u);
    take(pool, 8);
    EXPECT_EQ(next.allocations, 1) << "the new allocator serves";
    pool.reset(nullptr);
  }
}

TEST(MemoryPoolTest, ListsGoBackWholeSkippingPlaceholders) {
  zktest::LogCapture log;
  RecordingAllocator allocator;
  MemoryPool pool(&allocator);
  auto* a = static_cast<int8_t*>(take(pool, 16));
  auto* b = static_cast<int8_t*>(take(pool, 32));
  std::vector<std::vector<Buffer>> lists{{{a, 16}, {nullptr, 16}}, {}, {{b, 32}}};
  EXPECT_EQ(pool.freeHostMemory(lists), StatusCode::OK);
  EXPECT_TRUE(lists.empty());
  EXPECT_EQ(pool.freeBufferCount(), 2u);
  EXPECT_EQ(log.count(err), 0u) << "placeholders are skipped silently";

  // A stranger in the lists is logged and skipped, the walk still gives
  // back the buffers after it, and the lists still count as given back.
  auto* c = static_cast<int8_t*>(take(pool, 16));
  int8_t stranger[4];
  auto status = std::make_shared<BufferStatus>();
  std::vector<std::vector<TrackedBuffer>> tracked{{{{stranger, 4}, status}, {{c, 16}, status}}};
  EXPECT_EQ(pool.freeHostMemory(tracked), StatusCode::OK);
  EXPECT_TRUE(tracked.empty());
  EXPECT_EQ(status.use_count(), 1) << "the statuses go with the lists";
  EXPECT_EQ(pool.freeBufferCount(), 2u);
  EXPECT_EQ(pool.bufferCount(), 2u) << "the stranger is not taken in";
  EXPECT_EQ(log.messages(err), (std::vector<std::string>{kNotFound}));
}

// A buffer that comes back twice through the list forms (in two lists, or
// twice in one) is taken back once: the pool then hands it to one request
// only, and the single form still reports the second return.
TEST(MemoryPoolTest, ListsGiveABufferBackOnlyOnce) {
  zktest::LogCapture log;
  RecordingAllocator allocator;
  MemoryPool pool(&allocator);
  auto* a = static_cast<int8_t*>(take(pool, 16));
  std::vector<std::vector<Buffer>> lists{{{a, 16}, {a, 16}}};
  EXPECT_EQ(pool.freeHostMemory(lists), StatusCode::OK);
  lists = {{{a, 16}}};
  EXPECT_EQ(pool.freeHostMemory(lists), StatusCode::OK);
  EXPECT_EQ(log.messages(err), (std::vector<std::string>{kNotFound, kNotFound}));
  EXPECT_EQ(pool.freeBufferCount(), 1u);
  EXPECT_EQ(pool.freeHostMemory(a), StatusCode::MemoryPool_BufNotFound);

  void* first = take(pool, 16);
  void* second = take(pool, 16);
  EXPECT_EQ(first, a);
  EXPECT_NE(second, first);
  EXPECT_EQ(allocator.allocations, 2);
  EXPECT_EQ(pool.freeBufferCount(), 0u);
}

// The allocator runs without the pool's lock: while one thread waits in it,
// another is served from the free buffers and gives buffers back.
TEST(MemoryPoolTest, AllocatesOutsideTheLock) {
  RecordingAllocator allocator;
  allocator.blockingSize = 100;
  MemoryPool pool(&allocator);
  void* reusable = take(pool, 50);
  ASSERT_EQ(pool.freeHostMemory(reusable), StatusCode::OK);

  auto slow = std::async(std::launch::async, [&pool] {
    void* buffer = nullptr;
    return std::make_pair(pool.allocateHostMemory(&buffer, 100), buffer);
  });
  allocator.waitUntilBlocked();
  EXPECT_EQ(take(pool, 50), reusable);
  EXPECT_EQ(pool.freeHostMemory(reusable), StatusCode::OK);
  allocator.unblock();
  const auto [status, buffer] = slow.get();
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(pool.freeHostMemory(buffer), StatusCode::OK) << "the new buffer was registered after the allocation";
}

// Threads that take and give back buffers of a few sizes at once never get
// one buffer twice, and the pool never holds more buffers than were in use
// at once.
TEST(MemoryPoolTest, ThreadsShareThePoolSafely) {
  RecordingAllocator allocator;
  MemoryPool pool(&allocator);
  constexpr int kThreads = 4, kRounds = 500;
  std::mutex ownersMutex;
  std::map<void*, int> owners;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const uint64_t size = 64 << (i % 3);
        void* buffer = nullptr;
        ASSERT_EQ(pool.allocateHostMemory(&buffer, size), StatusCode::OK);
        {
          std::lock_guard<std::mutex> lock(ownersMutex);
          ASSERT_TRUE(owners.emplace(buffer, t).second) << "a buffer handed out twice";
        }
        static_cast<uint8_t*>(buffer)[size - 1] = static_cast<uint8_t>(t);
        {
          std::lock_guard<std::mutex> lock(ownersMutex);
          owners.erase(buffer);
        }
        ASSERT_EQ(pool.freeHostMemory(buffer), StatusCode::OK);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(pool.bufferCount(), size_t{3 * kThreads});
  EXPECT_EQ(pool.freeBufferCount(), pool.bufferCount());
}

// Threads that give back copies of the same lists at once (a buffer
// released twice, from two threads) put each buffer back once: afterwards
// the pool hands every buffer out once, to one request each.
TEST(MemoryPoolTest, RacingReleasesOfOneListTakeEachBufferOnce) {
  zktest::LogCapture log;
  RecordingAllocator allocator;
  MemoryPool pool(&allocator);
  constexpr int kThreads = 4, kRounds = 20, kBuffers = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Buffer> buffers;
    for (int i = 0; i < kBuffers; ++i) buffers.push_back({static_cast<int8_t*>(take(pool, 128)), 128});
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        std::vector<std::vector<Buffer>> lists{buffers};
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        EXPECT_EQ(pool.freeHostMemory(lists), StatusCode::OK);
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(pool.freeBufferCount(), size_t{kBuffers});
    std::vector<void*> again;
    for (int i = 0; i < kBuffers; ++i) again.push_back(take(pool, 128));
    std::sort(again.begin(), again.end());
    EXPECT_EQ(std::unique(again.begin(), again.end()), again.end()) << "a buffer handed out twice";
    for (void* b : again) ASSERT_EQ(pool.freeHostMemory(b), StatusCode::OK);
  }
  EXPECT_EQ(pool.bufferCount(), size_t{kBuffers}) << "every round reused the same buffers";
  EXPECT_EQ(log.count(err), size_t{(kThreads - 1) * kBuffers * kRounds});
}

// A buffer is the pool's while it is handed out, for at most its own size:
// not once given back, not after a reset, never memory of another pool.
TEST(MemoryPoolTest, HoldsOnlyWhatItHandedOutForItsSize) {
  RecordingAllocator allocator;
  MemoryPool pool(&allocator), other(&allocator);
  void* held = take(pool, 64);
  void* back = take(pool, 32);
  void* elsewhere = take(other, 64);
  ASSERT_EQ(pool.freeHostMemory(back), StatusCode::OK);
  const struct {
    const char* what;
    const void* buffer;
    uint64_t bytes;
    bool held;
  } rows[] = {
      {"handed out, its size", held, 64, true},
      {"handed out, less", held, 1, true},
      {"handed out, more than its size", held, 65, false},
      {"given back", back, 32, false},
      {"another pool's", elsewhere, 64, false},
      {"inside a buffer", static_cast<const int8_t*>(held) + 1, 1, false},
      {"null", nullptr, 0, false},
  };
  for (const auto& row : rows) EXPECT_EQ(pool.holds(row.buffer, row.bytes), row.held) << row.what;
  pool.reset(&allocator);
  EXPECT_FALSE(pool.holds(held, 64)) << "after a reset";
  ASSERT_EQ(other.freeHostMemory(elsewhere), StatusCode::OK);
}

}  // namespace
