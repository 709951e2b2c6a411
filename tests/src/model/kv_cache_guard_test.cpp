// What the KV-cache methods of the exported Model do when something throws
// on the way: an allocation that fails, or a completion that breaks before
// the rearrangement program was run. Each method answers with a status and
// a log line, nothing escapes, and the model goes on working afterwards.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "emu/address_map.h"
#include "llm_fixture.h"
#include "model_core_peer.h"
#include "quenlark/model.h"
#include "sanitizer_build.h"

namespace kvguardtest {
namespace {

using namespace llmtest;
using emu::DriverCall;
using Bytes = std::vector<int8_t>;

const std::string kOutOfMemory = "Out of memory during a KV-cache operation.";

// The card's Driver, whose next host-buffer allocation can be made to throw
// std::bad_alloc: every transfer between the card and the host takes its
// bounce buffer that way, so each dump, load and reset meets it.
class AllocationFailingDriver : public emu::CardDriver {
 public:
  using CardDriver::CardDriver;

  StatusCode allocateHostMemory(void** ptr, uint64_t size) override {
    if (armed_) {
      armed_ = false;
      throw std::bad_alloc();
    }
    return CardDriver::allocateHostMemory(ptr, size);
  }
  void failNextAllocation() { armed_ = true; }
  bool armed() const { return armed_; }

 private:
  // Calls come from the test's thread only: the transfers of these methods
  // run on the caller's thread.
  bool armed_ = false;
};

// A method of the exported Model and what it gave: its status.
struct Call {
  const char* what;
  std::function<StatusCode(Model&)> run;
};

class KvCacheGuard : public LlmFixture {
 protected:
  std::string directory(const std::string& name) const { return files_.directory() + "/" + name; }
};

// Every method that moves a cache between the card and the host meets an
// allocation that throws and answers BadAlloc, with the line that says so.
TEST_F(KvCacheGuard, AFailedAllocationIsAStatus) {
  std::unique_ptr<ModelImpl> impl = createLlm();
  ASSERT_NE(impl, nullptr);
  emu::CardModel card(emu::addressMapFor("bellmir-ra"));
  {
    auto owned = std::make_unique<AllocationFailingDriver>(card);
    AllocationFailingDriver& driver = *owned;
    AcceleratorImpl acc("bellmir-ra", std::move(owned), DeviceFamily::Bellmir);
    ASSERT_EQ(impl->launch(acc), StatusCode::OK);
    const std::string hash = impl->description().cacheEntries().at(1).layer_hash;
    Model model(std::move(impl));
    const std::vector<Bytes> contents{cacheBytes(kKeySize, 1), cacheBytes(kTailSize, 2)};
    ASSERT_EQ(model.dumpCacheMemory(directory("files"), 0), StatusCode::OK);

    const std::vector<Call> calls{
        {"dumpCacheMemory(buffers)", [](Model& m) { std::vector<Bytes> b; return m.dumpCacheMemory(b, 0); }},
        {"dumpCacheMemory(sc)", [](Model& m) { StatusCode sc = StatusCode::OK; m.dumpCacheMemory(sc); return sc; }},
        {"dumpCacheMemory(dir)", [this](Model& m) { return m.dumpCacheMemory(directory("dump"), 0); }},
        {"loadCacheMemory(dir)", [this](Model& m) { return m.loadCacheMemory(directory("files"), 0); }},
        {"loadCacheMemory(buffers)", [&contents](Model& m) { return m.loadCacheMemory(contents, 1); }},
        {"dumpCacheMemoryByName", [](Model& m) { Bytes b; return m.dumpCacheMemoryByName(b, "key", 0); }},
        {"dumpCacheMemoryByLayerHash(sc)",
         [&hash](Model& m) { StatusCode sc = StatusCode::OK; m.dumpCacheMemoryByLayerHash(hash, sc, 1); return sc; }},
        {"loadCacheMemoryByName", [&contents](Model& m) { return m.loadCacheMemoryByName(contents[0], "key", 0); }},
        {"loadCacheMemoryByLayerHash",
         [&contents, &hash](Model& m) { return m.loadCacheMemoryByLayerHash(contents[1], hash, 0); }},
        {"resetFixedTailCacheMemory", [](Model& m) { return m.resetFixedTailCacheMemory(1); }},
    };
    for (const Call& call : calls) {
      SCOPED_TRACE(call.what);
      zktest::LogCapture log;
      driver.failNextAllocation();
      StatusCode status = StatusCode::OK;
      EXPECT_NO_THROW(status = call.run(model));
      EXPECT_EQ(status, StatusCode::BadAlloc);
      EXPECT_FALSE(driver.armed()) << "the call never took a host buffer";
      EXPECT_TRUE(log.contains(err, kOutOfMemory)) << ::testing::PrintToString(log.messages(err));
      // The model still works, and held nothing back.
      EXPECT_EQ(call.run(model), StatusCode::OK);
    }
    EXPECT_EQ(model.dispose(), StatusCode::OK);
  }
  zktest::expectCardClean(card);
}

// A cache whose model file claims more bytes than the host can give: the
// dumps that size their vectors from it answer BadAlloc.
TEST_F(KvCacheGuard, ACacheTooLargeForTheHostIsAStatus) {
#if defined(ZKTEST_SANITIZED)
  GTEST_SKIP() << "the sanitizers end the program on an allocation this large";
#endif
  const kpx::CoreConfig core = designate(kpx::CoreMode::Single, {c00}).front();
  kpx::CacheDesignation huge;
  huge.name = "huge";
  // 1 PiB: more than a process can map, however the system overcommits.
  huge.size = uint64_t{1} << 50;
  huge.type = kpx::CacheType::Batch;
  huge.batches = {{0, {zktest::makeTarget(core, kCache)}}};
  std::unique_ptr<ModelImpl> impl = createLlm({huge});
  ASSERT_NE(impl, nullptr);
  launch(*impl);
  Model model(std::move(impl));
  const std::vector<Call> calls{
      {"dumpCacheMemory(sc)", [](Model& m) { StatusCode sc = StatusCode::OK; m.dumpCacheMemory(sc); return sc; }},
      {"dumpCacheMemory(dir)", [this](Model& m) { return m.dumpCacheMemory(directory("huge"), 0); }},
      {"dumpCacheMemoryByName",
       [](Model& m) { StatusCode sc = StatusCode::OK; m.dumpCacheMemoryByName("huge", sc, 0); return sc; }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.what);
    zktest::LogCapture log;
    StatusCode status = StatusCode::OK;
    EXPECT_NO_THROW(status = call.run(model));
    EXPECT_EQ(status, StatusCode::BadAlloc);
    EXPECT_TRUE(log.contains(err, kOutOfMemory)) << ::testing::PrintToString(log.messages(err));
  }
  EXPECT_EQ(model.dispose(), StatusCode::OK);
}

// Takes every Task pushed to the queue on the pushing thread and drops it
// unrun, so its completion breaks without an answer.
class DroppingForwarder : public TaskQueue<Task>::Forwarder {
 public:
  virtual ~DroppingForwarder() = default;
  bool forward(Task& task) override {
    Task dropped = std::move(task);
    ++count;
    return true;
  }
  int count = 0;
};

// The rearrangements wait for their program's completion; one that breaks
// is answered InternalError with the cache size unchanged, and the next
// rearrangement runs as usual.
TEST_F(KvCacheGuard, ABrokenCompletionIsAStatus) {
  std::unique_ptr<ModelImpl> impl = createLlm();
  ASSERT_NE(impl, nullptr);
  launch(*impl);
  attachRearrangement();
  Model model(std::move(impl));
  TaskQueue<Task>*& queue = Peer::taskQueue(*model.getImpl());
  TaskQueue<Task>* const served = queue;
  TaskQueue<Task> dropping;
  DroppingForwarder dropper;
  dropping.attachForwarder(dropper);

  struct Rearrangement {
    const char* what;
    std::function<int32_t(Model&, StatusCode&)> run;
    int32_t unchanged;
  };
  const std::vector<Rearrangement> rows{
      {"moveCacheTail", [](Model& m, StatusCode& sc) { return m.moveCacheTail(20, 10, 200, sc); }, 200},
      {"filterCacheTail", [](Model& m, StatusCode& sc) { return m.filterCacheTail(150, 4, {true, false, true, true}, sc); },
       150},
  };
  for (const Rearrangement& row : rows) {
    SCOPED_TRACE(row.what);
    queue = &dropping;
    zktest::LogCapture log;
    StatusCode status = StatusCode::OK;
    int32_t size = 0;
    EXPECT_NO_THROW(size = row.run(model, status));
    queue = served;
    EXPECT_EQ(status, StatusCode::InternalError);
    EXPECT_EQ(size, row.unchanged);
    EXPECT_TRUE(
        log.contains(err, "Failed to run supplementary infer - the program of bundle 0 ended without an answer"))
        << ::testing::PrintToString(log.messages(err));

    status = StatusCode::InternalError;
    EXPECT_NE(row.run(model, status), row.unchanged);
    EXPECT_EQ(status, StatusCode::OK);
  }
  EXPECT_EQ(dropper.count, 2);
  EXPECT_EQ(runs_.size(), 2u) << "only the runs that were not dropped reached the card";
  dropping.detachForwarder(dropper);
  EXPECT_EQ(model.dispose(), StatusCode::OK);
  EXPECT_TRUE(acc_.card().faults().empty());
}

}  // namespace
}  // namespace kvguardtest
