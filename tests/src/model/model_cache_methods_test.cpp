// The exported Model's KV-cache methods on the language-model fixture,
// launched on an emulated bellmir-ra card: each method, from the same state
// of the card, gives what the model's KV caches give for the call it must
// make (the same cache slot, name, layer hash, directory and arguments), in
// its status, its result, the caches of both slots afterwards and the
// rearrangement runs the card saw. The slots hold different bytes, so a
// call that reaches the wrong slot shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "llm_fixture.h"
#include "quenlark/model.h"

namespace cachemethodstest {
namespace {

using namespace llmtest;
using Bytes = std::vector<int8_t>;

// What one call gave and left behind, as numbers.
struct Outcome {
  // Rows whose method returns its result and takes the status by reference pass this field itself,
  // so a refusal lands here with no further code.
  StatusCode status = StatusCode::OK;
  std::vector<int64_t> values;
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison of two outcomes fails. It
// prints the count of values and not the values, because they hold the bytes of both slots'
// caches.
void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << statusCodeToString(outcome.status) << " (" << outcome.values.size() << " values)";
}

// The length goes in ahead of the bytes, so the same bytes split differently do not compare equal:
// {1,2},{3} becomes 2,1,2,1,3 while {1},{2,3} becomes 1,1,2,2,3. An empty buffer still leaves a 0.
void append(Outcome& outcome, const Bytes& bytes) {
  outcome.values.push_back(static_cast<int64_t>(bytes.size()));
  outcome.values.insert(outcome.values.end(), bytes.begin(), bytes.end());
}

void append(Outcome& outcome, const std::vector<Bytes>& lists) {
  for (const Bytes& bytes : lists) append(outcome, bytes);
}

// Every file of the directory, by name, with its bytes.
void appendFiles(Outcome& outcome, const std::string& directory) {
  std::vector<std::filesystem::path> files;
  // A row that dumps no directory has none here, and directory_iterator would throw on a missing
  // path. With the check, such a row just adds no values.
  if (std::filesystem::is_directory(directory))
    for (const auto& entry : std::filesystem::directory_iterator(directory)) files.push_back(entry.path());
  // directory_iterator gives its entries in no specified order. The paths share one parent, so
  // sorting them sorts by file name, and two directories with the same files give the same
  // sequence.
  std::sort(files.begin(), files.end());
  for (const std::filesystem::path& file : files) {
    // The file name alone goes in, since the directories of the two calls differ (model0 and
    // direct0) and full paths could not match.
    for (const char c : file.filename().string()) outcome.values.push_back(c);
    std::ifstream in(file, std::ios::binary);
    append(outcome, Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
}

// Where a call writes files: one directory for the call through Model, one
// for the reference.
struct Place {
  // The two calls of a row get different directories, so files left by the first cannot pass for
  // files of the second.
  std::string dumps;    // the directory a dump makes
  std::string sources;  // files for a load, the same for both
};

// One call written twice: through Model, and as the call on KvCaches it must amount to. Where the
// Model overload has no slot argument, direct spells the slot out, as the row dumpCacheMemory(sc)
// does with 0.
struct Row {
  std::string name;
  std::function<Outcome(Model&, const Place&)> forwarded;
  std::function<Outcome(const KvCaches&, const Place&)> direct;
};

class ModelCacheMethods : public LlmFixture {
 protected:
  // The order matters: the launch and the layer hash need impl, which is null once it has moved
  // into the Model, and kv() works only after that move. Writing the source files leaves third_ in
  // slot 0, which reset() overwrites before a row runs.
  void SetUp() override {
    std::unique_ptr<ModelImpl> impl = createLlm();
    ASSERT_NE(impl, nullptr);
    launch(*impl);
    attachRearrangement();
    // Entry 1 goes with the kTailSize buffer: rows() loads third_[1] under this hash. at() throws
    // if the description has fewer than two entries.
    hash_ = impl->description().cacheEntries().at(1).layer_hash;
    model_ = std::make_unique<Model>(std::move(impl));
    // Files of a third content, for the loads from a directory.
    sources_ = files_.directory() + "/sources";
    ASSERT_EQ(kv().loadCacheMemory(third_, 0), StatusCode::OK);
    ASSERT_EQ(kv().dumpCacheMemory(sources_, 0), StatusCode::OK);
  }
  // The model goes while the base fixture's members, such as acc_ and runs_, still exist.
  void TearDown() override { model_.reset(); }

  // Reaches the caches inside the same Model, so the forwarded and the direct call work on one
  // state and not on two separate models.
  const KvCaches& kv() const { return model_->getImpl()->kvCaches(); }

  // The state every call starts from: each slot its own bytes, no runs.
  void reset() {
    ASSERT_EQ(kv().loadCacheMemory(slot0_, 0), StatusCode::OK);
    ASSERT_EQ(kv().loadCacheMemory(slot1_, 1), StatusCode::OK);
    // runs_ is read and cleared under runsMutex_. Clearing comes after both loads, so a row starts
    // with an empty list whatever the loads did.
    std::lock_guard<std::mutex> lock(runsMutex_);
    runs_.clear();
  }

  // The outcome, then what the call left: both slots, the runs, the files.
  Outcome after(Outcome outcome, const Place& place) {
    // Starts as a failure, so the check after the first dump passes only if the dump itself wrote
    // OK.
    StatusCode status = StatusCode::InternalError;
    // The slots are read through kv() after a forwarded call too, so this reading does not lean on
    // the forwarding under test.
    append(outcome, kv().dumpCacheMemory(0, status));
    EXPECT_EQ(status, StatusCode::OK);
    append(outcome, kv().dumpCacheMemory(1, status));
    std::lock_guard<std::mutex> lock(runsMutex_);
    // The arguments go in run after run, in recorded order, so a changed argument or a different
    // order of runs shows in the comparison.
    for (const Rearrangement& run : runs_) outcome.values.insert(outcome.values.end(), run.args.begin(), run.args.end());
    appendFiles(outcome, place.dumps);
    return outcome;
  }

  // The lambdas hold their data by value and so do not depend on the fixture's members. Rows that
  // take a slot and should succeed name slot 1: a forwarder that dropped the argument and fell
  // back to slot 0 would give other bytes.
  std::vector<Row> rows() const {
    const std::string hash = hash_;
    const Bytes key = third_[0], tail = third_[1];
    const std::vector<Bytes> third = third_;
    // Four entries, to match the 4 passed beside it to filterCacheTail, with both values present.
    const std::vector<bool> mask{true, false, true, true};
    return {
        {"dumpCacheMemory(buffers,1)", [](Model& m, const Place&) { std::vector<Bytes> b; Outcome o{m.dumpCacheMemory(b, 1), {}}; append(o, b); return o; },
         [](const KvCaches& k, const Place&) { std::vector<Bytes> b; Outcome o{k.dumpCacheMemory(b, 1), {}}; append(o, b); return o; }},
        {"dumpCacheMemory(sc)", [](Model& m, const Place&) { Outcome o; append(o, m.dumpCacheMemory(o.status)); return o; },
         [](const KvCaches& k, const Place&) { Outcome o; append(o, k.dumpCacheMemory(0, o.status)); return o; }},
        {"dumpCacheMemory(1,sc)", [](Model& m, const Place&) { Outcome o; append(o, m.dumpCacheMemory(1, o.status)); return o; },
         [](const KvCaches& k, const Place&) { Outcome o; append(o, k.dumpCacheMemory(1, o.status)); return o; }},
        {"dumpCacheMemory(dir,1)", [](Model& m, const Place& p) { return Outcome{m.dumpCacheMemory(p.dumps, 1), {}}; },
         [](const KvCaches& k, const Place& p) { return Outcome{k.dumpCacheMemory(p.dumps, 1), {}}; }},
        {"loadCacheMemory(dir,1)", [](Model& m, const Place& p) { return Outcome{m.loadCacheMemory(p.sources, 1), {}}; },
         [](const KvCaches& k, const Place& p) { return Outcome{k.loadCacheMemory(p.sources, 1), {}}; }},
        {"loadCacheMemory(buffers,1)", [third](Model& m, const Place&) { return Outcome{m.loadCacheMemory(third, 1), {}}; },
         [third](const KvCaches& k, const Place&) { return Outcome{k.loadCacheMemory(third, 1), {}}; }},
        {"dumpCacheMemoryByName(buffer,tail,1)", [](Model& m, const Place&) { Bytes b; Outcome o{m.dumpCacheMemoryByName(b, "tail", 1), {}}; append(o, b); return o; },
         [](const KvCaches& k, const Place&) { Bytes b; Outcome o{k.dumpCacheMemoryByName(b, "tail", 1), {}}; append(o, b); return o; }},
        {"dumpCacheMemoryByName(tail,sc,1)", [](Model& m, const Place&) { Outcome o; append(o, m.dumpCacheMemoryByName("tail", o.status, 1)); return o; },
         [](const KvCaches& k, const Place&) { Outcome o; append(o, k.dumpCacheMemoryByName("tail", o.status, 1)); return o; }},
        {"dumpCacheMemoryByLayerHash(buffer,hash,1)", [hash](Model& m, const Place&) { Bytes b; Outcome o{m.dumpCacheMemoryByLayerHash(b, hash, 1), {}}; append(o, b); return o; },
         [hash](const KvCaches& k, const Place&) { Bytes b; Outcome o{k.dumpCacheMemoryByLayerHash(b, hash, 1), {}}; append(o, b); return o; }},
        {"dumpCacheMemoryByLayerHash(hash,sc,1)", [hash](Model& m, const Place&) { Outcome o; append(o, m.dumpCacheMemoryByLayerHash(hash, o.status, 1)); return o; },
         [hash](const KvCaches& k, const Place&) { Outcome o; append(o, k.dumpCacheMemoryByLayerHash(hash, o.status, 1)); return o; }},
        {"loadCacheMemoryByName(key,1)", [key](Model& m, const Place&) { return Outcome{m.loadCacheMemoryByName(key, "key", 1), {}}; },
         [key](const KvCaches& k, const Place&) { return Outcome{k.loadCacheMemoryByName(key, "key", 1), {}}; }},
        {"loadCacheMemoryByLayerHash(tail,1)", [tail, hash](Model& m, const Place&) { return Outcome{m.loadCacheMemoryByLayerHash(tail, hash, 1), {}}; },
         [tail, hash](const KvCaches& k, const Place&) { return Outcome{k.loadCacheMemoryByLayerHash(tail, hash, 1), {}}; }},
        {"resetFixedTailCacheMemory(1)", [](Model& m, const Place&) { return Outcome{m.resetFixedTailCacheMemory(1), {}}; },
         [](const KvCaches& k, const Place&) { return Outcome{k.resetFixedTailCacheMemory(1), {}}; }},
        {"filterCacheTail", [mask](Model& m, const Place&) { Outcome o; o.values.push_back(m.filterCacheTail(150, 4, mask, o.status)); return o; },
         [mask](const KvCaches& k, const Place&) { Outcome o; o.values.push_back(k.filterCacheTail(150, 4, mask, o.status)); return o; }},
        {"moveCacheTail", [](Model& m, const Place&) { Outcome o; o.values.push_back(m.moveCacheTail(20, 10, 200, o.status)); return o; },
         [](const KvCaches& k, const Place&) { Outcome o; o.values.push_back(k.moveCacheTail(20, 10, 200, o.status)); return o; }},
        // Refusals come through as the caches give them.
        {"dumpCacheMemoryByName(unknown)", [](Model& m, const Place&) { Outcome o; append(o, m.dumpCacheMemoryByName("value", o.status, 0)); return o; },
         [](const KvCaches& k, const Place&) { Outcome o; append(o, k.dumpCacheMemoryByName("value", o.status, 0)); return o; }},
        {"moveCacheTail(too long)", [](Model& m, const Place&) { Outcome o; o.values.push_back(m.moveCacheTail(1, 1, kMaxCache + 1, o.status)); return o; },
         [](const KvCaches& k, const Place&) { Outcome o; o.values.push_back(k.moveCacheTail(1, 1, kMaxCache + 1, o.status)); return o; }},
        {"loadCacheMemory(buffers,2)", [third](Model& m, const Place&) { return Outcome{m.loadCacheMemory(third, 2), {}}; },
         [third](const KvCaches& k, const Place&) { return Outcome{k.loadCacheMemory(third, 2), {}}; }},
    };
  }

  const std::vector<Bytes> slot0_{cacheBytes(kKeySize, 1), cacheBytes(kTailSize, 2)};
  const std::vector<Bytes> slot1_{cacheBytes(kKeySize, 3), cacheBytes(kTailSize, 4)};
  // Loading bytes a slot already holds would look the same as not loading, so the loads use a
  // content of their own.
  const std::vector<Bytes> third_{cacheBytes(kKeySize, 5), cacheBytes(kTailSize, 6)};
  std::string hash_;
  std::string sources_;
  std::unique_ptr<Model> model_;
};

TEST_F(ModelCacheMethods, EveryMethodMakesTheCallOfTheCaches) {
  // Equality alone would also hold if both calls failed alike, so refusals are counted on the
  // direct side. A row meant to succeed that begins to fail in both calls pushes the count above
  // 3.
  size_t refused = 0;
  int count = 0;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    // count numbers both directories of a row and goes up only in the second statement: the first
    // row gets model0 and direct0, the next model1 and direct1.
    const Place forwardedPlace{files_.directory() + "/model" + std::to_string(count), sources_};
    const Place directPlace{files_.directory() + "/direct" + std::to_string(count++), sources_};
    reset();
    // The row's call is an argument of after(), so it has finished before after() dumps the slots.
    const Outcome forwarded = after(row.forwarded(*model_, forwardedPlace), forwardedPlace);
    // The forwarded call may have changed the slots and added runs. Without this second reset the
    // direct call would start from what the first one left.
    reset();
    const Outcome direct = after(row.direct(kv(), directPlace), directPlace);
    EXPECT_EQ(forwarded, direct);
    if (direct.status != StatusCode::OK) ++refused;
  }
  // Only the last three rows are refusals.
  EXPECT_EQ(refused, 3u);
  EXPECT_TRUE(acc_.card().faults().empty());
}

// A handle without a model refuses every method.
TEST(ModelCacheMethodsWithoutAModel, EveryMethodRefuses) {
  Model empty;
  std::vector<Bytes> lists;
  Bytes bytes;
  // Starts as OK, so that the refusal checked below must have been written by the call.
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(empty.dumpCacheMemory(lists, 0), StatusCode::Model_NotLaunched);
  EXPECT_TRUE(empty.dumpCacheMemory(status).empty());
  EXPECT_EQ(status, StatusCode::Model_NotLaunched);
  EXPECT_EQ(empty.dumpCacheMemory(std::string("dir"), 0), StatusCode::Model_NotLaunched);
  EXPECT_EQ(empty.loadCacheMemory(std::string("dir"), 0), StatusCode::Model_NotLaunched);
  EXPECT_EQ(empty.loadCacheMemory(lists, 0), StatusCode::Model_NotLaunched);
  EXPECT_EQ(empty.dumpCacheMemoryByName(bytes, "key", 0), StatusCode::Model_NotLaunched);
  EXPECT_EQ(empty.loadCacheMemoryByLayerHash(bytes, "0", 0), StatusCode::Model_NotLaunched);
  EXPECT_EQ(empty.resetFixedTailCacheMemory(0), StatusCode::Model_NotLaunched);
  // An earlier call left Model_NotLaunched in status. Setting it back to OK makes the check below
  // prove that moveCacheTail wrote it.
  status = StatusCode::OK;
  // Besides the status, the refused move hands back the 10 it was given as its third argument;
  // filterCacheTail below does the same with its first.
  EXPECT_EQ(empty.moveCacheTail(1, 1, 10, status), 10);
  EXPECT_EQ(status, StatusCode::Model_NotLaunched);
  status = StatusCode::OK;
  EXPECT_EQ(empty.filterCacheTail(10, 1, {true}, status), 10);
  EXPECT_EQ(status, StatusCode::Model_NotLaunched);
}

}  // namespace
}  // namespace cachemethodstest
