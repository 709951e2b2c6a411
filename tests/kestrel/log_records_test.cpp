// Every refusal logs one record at its level under the operation's own name,
// and concurrent use of tensors that share storage is safe.

#include <gtest/gtest.h>

#include <thread>

#include "kestrel/free_functions.h"
#include "kestrel_test_util.h"

namespace {

using namespace kt;

// Each row provokes one refusal and compares the first record it logs. Later records are not
// looked at, so a call may log more than once as long as the first record carries its own name and
// level.
TEST(LogRecordTest, RefusalsAreLoggedUnderTheOperationsName) {
  Tensor t23({2, 3}, kF32);
  Tensor scalar({}, kF32);
  struct Row {
    const char* name;
    std::function<void()> call;
    spdlog::level::level_enum level;
    const char* function;
  };
  // The lambdas hold t23 and scalar by reference, so they may run only while this test body is
  // alive. The expected level belongs to the row because flatten warns while the other rows log an
  // error.
  const Row rows[] = {
      {"reshape", [&] { (void)t23.reshape({5}); }, spdlog::level::err, "reshape"},
      {"view", [&] { (void)t23.transpose(0, 1).view({6}); }, spdlog::level::err, "view"},
      {"squeeze", [&] { (void)t23.squeeze(4); }, spdlog::level::err, "squeeze"},
      {"unsqueeze", [&] { (void)t23.unsqueeze(4); }, spdlog::level::err, "unsqueeze"},
      {"flatten", [&] { (void)t23.flatten(3); }, spdlog::level::warn, "flatten"},
      {"expand", [&] { (void)t23.expand({1}); }, spdlog::level::err, "expand"},
      {"transpose", [&] { (void)t23.transpose(2, 0); }, spdlog::level::err, "transpose"},
      {"permute", [&] { (void)t23.permute({0}); }, spdlog::level::err, "permute"},
      {"flip", [&] { (void)t23.flip({2}); }, spdlog::level::err, "flip"},
      {"repeat", [&] { (void)t23.repeat({-2}); }, spdlog::level::err, "repeat"},
      {"copy_", [&] { t23.copy_(Tensor({4}, kF32)); }, spdlog::level::err, "copy_"},
      {"to", [&] { (void)t23.to(kUndefined); }, spdlog::level::err, "to"},
      {"item", [&] { (void)Tensor({2}, kI16).item<int>(); }, spdlog::level::err, "item"},
      {"fillMinusOneDim", [] {
         // Only one size can be worked out from the element count, so two -1 entries leave the
         // shape undecided.
         std::vector<int64_t> s{-1, -1};
         fillMinusOneDim(s, 1);
       }, spdlog::level::err, "fillMinusOneDim"},
      {"assignValue", [] { assignValue(Tensor(), 1.0); }, spdlog::level::err, "assignValue"},
      {"scalarTensor", [] { (void)scalarTensor(1.0, kUndefined); }, spdlog::level::err, "scalarTensor"},
      {"Tensor", [] { (void)Tensor({-1}, kF32); }, spdlog::level::err, "Tensor"},
      {"IterImpl", [&] {
         // The constructor takes the address of this vector, so it needs a name and must live at
         // least as long as the constructor call.
         const std::vector<int64_t> ratios{2, 2};
         IterImpl<float> it(t23, true, &ratios);
       }, spdlog::level::err, "IterImpl"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh capture for each row keeps records[0] from being a record of an earlier row.
    zktest::LogCapture log;
    r.call();
    const auto records = log.records();
    // This has to be an ASSERT, because the next lines index records[0].
    ASSERT_GE(records.size(), 1u);
    EXPECT_EQ(records[0].level, r.level);
    EXPECT_EQ(records[0].function, r.function);
  }
}

// Four threads make and drop views of one block 200 times each. The reference count and the
// element reads are shared between them; nothing writes to the block while they run.
TEST(ConcurrencyTest, SharedStorageMayBeCopiedAndDroppedOnManyThreads) {
  Tensor base = f32({64, 64}, std::vector<float>(64 * 64, 1.0f));
  std::vector<std::thread> threads;
  std::vector<float> sums(4, 0.0f);
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        // Views and copies of the shared block, made and dropped here.
        const Tensor v = base.transpose(0, 1).reshape({-1});
        const Tensor c = v.to(kF64);
        if (i == 0) {
          // Each thread adds to its own element of sums, so no lock is needed, and the main thread
          // reads them only after the joins. The 64 * 64 ones add up to 4096, which a float holds
          // exactly.
          for (double x : values<double>(c)) sums[w] += static_cast<float>(x);
        }
      }
      // A private tensor written while the others read the shared one.
      Tensor own({32}, kI32);
      own.fill_(w);
    });
  }
  for (auto& t : threads) t.join();
  for (float s : sums) EXPECT_EQ(s, 4096.0f);
  // Every view and copy has gone out of scope by now, so base must be the sole owner. A higher
  // count would mean that a reference was leaked, a lower one that it was dropped twice.
  EXPECT_EQ(base.tensorData().storage.use_count(), 1);
}

}  // namespace
