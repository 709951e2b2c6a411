#include "quenlark/ndarray.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "subprocess.h"

using quenlark::NDArray;
using quenlark::StatusCode;
using quenlark::internal::NDArrayData;

namespace {

bool aligned32(const void* p) { return reinterpret_cast<uintptr_t>(p) % 32 == 0; }

// Storage whose releases are counted, to see that it goes exactly once.
struct CountedBlock {
  int releases = 0;
  std::vector<float> bytes = std::vector<float>(16, 0.0f);
  std::shared_ptr<void> owner() {
    return std::shared_ptr<void>(bytes.data(), [this](void*) { ++releases; });
  }
};

template <typename T>
void expectAllocated(const std::vector<int64_t>& shape, int64_t expected_size) {
  StatusCode sc = StatusCode::InternalError;
  NDArray<T> array(shape, sc);
  EXPECT_EQ(sc, StatusCode::OK);
  EXPECT_EQ(array.size(), expected_size);
  EXPECT_EQ(array.shape(), shape);
  ASSERT_NE(array.data(), nullptr);
  EXPECT_TRUE(aligned32(array.data()));
  // Every element is addressable (the address sanitizer checks the block's
  // extent), and the flat index is the offset in elements.
  for (int64_t i = 0; i < array.size(); ++i) array[i] = static_cast<T>(i);
  for (int64_t i = 0; i < array.size(); ++i) EXPECT_EQ(array.data() + i, &array[i]);
  if (array.size() > 0) {
    EXPECT_EQ(reinterpret_cast<char*>(&array[array.size() - 1]) - reinterpret_cast<char*>(array.data()),
              static_cast<std::ptrdiff_t>((array.size() - 1) * sizeof(T)));
  }
}

TEST(NDArrayTest, AllocationGivesTheShapesElementsAligned) {
  zktest::LogCapture logs;
  const struct {
    std::vector<int64_t> shape;
    int64_t size;
  } cases[] = {
      {{2, 3}, 6}, {{}, 1}, {{0}, 0}, {{4, 0, 5}, 0}, {{1, 1, 1, 1}, 1}, {{3, 5, 7}, 105}, {{1000}, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    expectAllocated<float>(c.shape, c.size);
    expectAllocated<int8_t>(c.shape, c.size);
    expectAllocated<uint8_t>(c.shape, c.size);
  }
  EXPECT_TRUE(logs.records().empty());
}

TEST(NDArrayTest, StorageIsAlignedForEveryByteCount) {
  for (long bytes = 0; bytes <= 130; ++bytes) {
    StatusCode sc = StatusCode::InternalError;
    NDArrayData storage(bytes, sc);
    ASSERT_EQ(sc, StatusCode::OK) << bytes;
    ASSERT_NE(storage.data, nullptr) << bytes;
    EXPECT_TRUE(aligned32(storage.data)) << bytes;
    EXPECT_EQ(storage.owner.get(), storage.data);
    if (bytes > 0) std::memset(storage.data, 0x5a, static_cast<size_t>(bytes));
  }
}

// A shape whose element or byte count cannot be represented is refused
// before anything is allocated, not multiplied into a wrapped size.
TEST(NDArrayTest, ShapesThatCannotBeSizedGiveBadAlloc) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const struct {
    std::vector<int64_t> shape;
    bool elements_fit;  // only the byte count overflows
  } cases[] = {
      {{-1}, false},
      {{-1, -1}, false},
      {{2, -3}, false},
      {{max, 2}, false},
      {{3037000500, 3037000500}, false},
      {{int64_t{1} << 62}, true},
      {{int64_t{1} << 61, 2}, true},
  };
  zktest::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    StatusCode sc = StatusCode::OK;
    NDArray<float> array(c.shape, sc);
    EXPECT_EQ(sc, StatusCode::BadAlloc);
    EXPECT_EQ(array.size(), 0);
    EXPECT_EQ(array.data(), nullptr);
    EXPECT_TRUE(array.shape().empty());

    // A view of a shape whose element count cannot be represented claims
    // no elements either.
    float element = 0;
    const NDArray<float> view(&element, c.shape);
    if (!c.elements_fit) {
      EXPECT_EQ(view.size(), 0);
      EXPECT_EQ(view.data(), nullptr);
      EXPECT_TRUE(view.shape().empty());
    }
  }
  StatusCode sc = StatusCode::OK;
  NDArrayData storage(-4, sc);
  EXPECT_EQ(sc, StatusCode::BadAlloc);
  EXPECT_EQ(storage.data, nullptr);
  EXPECT_TRUE(logs.records().empty());
}

// Run only in a child started by the test below: a failing allocation must
// come back as a null block there, which the sanitizers allow only when
// told to.
TEST(NDArrayChildTest, FailedAllocation) {
  if (std::getenv("ZK_NDARRAY_CHILD") == nullptr) GTEST_SKIP() << "runs in a child process";
  zktest::LogCapture logs;
  StatusCode sc = StatusCode::OK;
  NDArrayData storage(LONG_MAX, sc);
  EXPECT_EQ(sc, StatusCode::BadAlloc);
  EXPECT_EQ(storage.data, nullptr);
  EXPECT_EQ(storage.owner.get(), nullptr);

  sc = StatusCode::OK;
  NDArray<float> array({int64_t{1} << 40, 16}, sc);  // 64 TiB
  EXPECT_EQ(sc, StatusCode::BadAlloc);
  EXPECT_EQ(array.data(), nullptr);
  EXPECT_TRUE(logs.records().empty());
}

TEST(NDArrayTest, FailedAllocationGivesBadAllocWithoutALogLine) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const auto result = zktest::runProcess({self, "--gtest_filter=NDArrayChildTest.FailedAllocation"},
                                         {{"ZK_NDARRAY_CHILD", "1"},
                                          {"ASAN_OPTIONS", "allocator_may_return_null=1"},
                                          {"TSAN_OPTIONS", "allocator_may_return_null=1"}});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("SKIPPED"), std::string::npos) << result.out;
}

TEST(NDArrayTest, CopiesShareOwningStorage) {
  StatusCode sc;
  auto first = std::make_unique<NDArray<float>>(std::vector<int64_t>{2, 3}, sc);
  ASSERT_EQ(sc, StatusCode::OK);
  for (int i = 0; i < 6; ++i) (*first)[i] = static_cast<float>(i) + 0.5f;
  NDArray<float> copy = *first;
  NDArray<float> assigned;
  assigned = *first;
  EXPECT_EQ(copy.data(), first->data());
  EXPECT_EQ(assigned.data(), first->data());
  first.reset();
  // The block outlives the first array; the address sanitizer would flag a
  // read of a freed block, and a second free when the copies go.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(copy[i], static_cast<float>(i) + 0.5f);
  EXPECT_EQ(copy.shape(), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(copy.size(), 6);
}

TEST(NDArrayTest, SharedStorageIsReleasedExactlyOnceByTheLastSharer) {
  CountedBlock block;
  {
    NDArray<float> shared(block.owner(), block.bytes.data() + 4, {3, 4});
    EXPECT_EQ(shared.data(), block.bytes.data() + 4);
    EXPECT_EQ(shared.size(), 12);
    {
      NDArray<float> copy(shared);
      NDArray<float> moved(std::move(copy));
      NDArray<float> assigned;
      assigned = moved;
      NDArray<float> move_assigned;
      move_assigned = std::move(assigned);
      EXPECT_EQ(move_assigned.data(), block.bytes.data() + 4);
      EXPECT_EQ(move_assigned.shape(), (std::vector<int64_t>{3, 4}));
    }
    EXPECT_EQ(block.releases, 0);
  }
  EXPECT_EQ(block.releases, 1);
}

TEST(NDArrayTest, StorageAssignment) {
  CountedBlock a, b;
  NDArrayData left, right;
  left.owner = a.owner();
  left.data = a.bytes.data();
  right.owner = b.owner();
  right.data = b.bytes.data() + 1;

  NDArrayData& self = left;
  left = self;  // changes nothing
  EXPECT_EQ(left.data, a.bytes.data());
  EXPECT_EQ(left.owner.use_count(), 1);
  EXPECT_EQ(a.releases, 0);

  left = right;  // releases the previous owner, shares the new one
  EXPECT_EQ(a.releases, 1);
  EXPECT_EQ(left.data, b.bytes.data() + 1);
  EXPECT_EQ(left.owner, right.owner);
  EXPECT_EQ(right.owner.use_count(), 2);

  const NDArrayData empty;
  EXPECT_EQ(empty.owner, nullptr);
  EXPECT_EQ(empty.data, nullptr);
  left = empty;  // assigning a view-like empty storage drops the share
  EXPECT_EQ(right.owner.use_count(), 1);
  right = NDArrayData();
  EXPECT_EQ(b.releases, 1);
}

TEST(NDArrayTest, ViewsUseTheCallersMemoryAndFreeNothing) {
  int8_t on_stack[6] = {1, 2, 3, 4, 5, 6};
  const auto heap = std::make_shared<std::vector<uint8_t>>(8, 9);
  {
    NDArray<int8_t> view(on_stack, {2, 3});
    EXPECT_EQ(view.data(), on_stack);
    EXPECT_EQ(view.size(), 6);
    EXPECT_EQ(view[5], 6);
    view[0] = 42;
    NDArray<int8_t> copy = view;  // a copy of a view is a view
    EXPECT_EQ(copy.data(), on_stack);

    NDArray<uint8_t> heap_view(heap->data(), {});
    EXPECT_EQ(heap_view.size(), 1);
    EXPECT_EQ(heap.use_count(), 1);
  }
  // Freeing a stack block or the vector's block would have been caught.
  EXPECT_EQ(on_stack[0], 42);
  EXPECT_EQ((*heap)[0], 9);
}

TEST(NDArrayTest, DefaultIsTheEmptyArray) {
  const NDArray<float> empty;
  EXPECT_EQ(empty.size(), 0);
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_TRUE(empty.shape().empty());
}

}  // namespace
