/*
 * Checks ModelConfig's setters by comparing the full state after a call, together with the logged
 * warnings and errors. stateOf() copies what the getters return into a State, which compares as
 * one value. The two large tables start each row from busyConfig(): accepted calls must leave
 * exactly the listed state, and rejected ones must leave the state as it was and log one error.
 * Mode setters can replace more than the mode, such as core ids, clusters and activation slots, so
 * the order of calls within a row matters.
 */
#include "quenlark/model_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"

// The deprecated setters are part of the interface and tested as such.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using namespace quenlark;
using spdlog::level::err;
using spdlog::level::warn;

namespace {

// The log texts are compared in full, so rewording a message in the library means changing it here
// too.
constexpr const char* kCtorDeprecated =
    "`ModelConfig(int num_cores)` is deprecated and will be removed in a future release. Please use `ModelConfig()` "
    "and `ModelConfig::setSingleCoreMode(int num_cores)` instead.";
constexpr const char* kSingleCountDeprecated =
    "`setSingleCoreMode(int num_cores)` is deprecated and will be removed in a future release. Please use "
    "`ModelConfig::setSingleCoreMode(std::vector<CoreId> core_ids)` instead. Note that when using KPX v7 or later, "
    "this method configures all available cores regardless of the `num_cores` value.";
constexpr const char* kGlobalDeprecated =
    "`setGlobalCoreMode` is deprecated. Please consider using `setGlobal8CoreMode` or `setGlobal4CoreMode` instead.";

// Every member, so a test can say "nothing changed" in one comparison.
struct State {
  CoreMode mode;
  CoreAllocationPolicy policy;
  std::vector<Cluster> clusters;
  std::vector<CoreId> core_ids;
  int num_cores;
  int bundle;
  bool async;
  int slots;
  bool operator==(const State&) const = default;
};

State stateOf(const ModelConfig& c) {
  // The values are matched to State's members by position. The last members include several of
  // type int, so swapping two of those getters would still compile and compare the wrong things.
  return {c.getCoreMode(),  c.getCoreAllocationPolicy(),  c.getClusters(),          c.getCoreIds(),
          c.getNumCores(), c.getForcedNPUBundleIndex(), c.getAsyncPipelineEnabled(), c.getActivationSlots()};
}

// A configuration with every member away from its default, so that a setter
// that forgets to clear or keep a member shows.
ModelConfig busyConfig() {
  ModelConfig c;
  // The ids are given with Cluster1 first, while rows that leave them alone expect Cluster0 first,
  // because the setter sorts them.
  c.setSingleCoreMode({{Cluster::Cluster1, Core::Core1}, {Cluster::Cluster0, Core::Core0}});
  c.forceSingleNPUBundle(3);
  c.setAsyncPipelineEnabled(true);
  // Has to follow setSingleCoreMode(), which sets the slots itself when given ids and would
  // overwrite the 9.
  c.setActivationSlots(9);
  return c;
}

TEST(ModelConfigTest, DefaultConstructed) {
  zktest::LogCapture logs;
  const ModelConfig c;
  // -1 for the bundle means that no single bundle is enforced. The slots also start at -1, a value
  // setActivationSlots() refuses; setAutoCoreMode() brings it back.
  EXPECT_EQ(stateOf(c), (State{CoreMode::Auto, CoreAllocationPolicy::Manual, {}, {}, 0, -1, false, -1}));
  EXPECT_TRUE(logs.records().empty());
}

TEST(ModelConfigTest, DeprecatedCountConstructor) {
  {
    zktest::LogCapture logs;
    // Two warnings are expected, the constructor's own and then the one from setting a core count,
    // in that order.
    const ModelConfig c(2);
    EXPECT_EQ(stateOf(c), (State{CoreMode::Single, CoreAllocationPolicy::Auto, {}, {}, 2, -1, false, 1}));
    EXPECT_EQ(logs.messages(warn), (std::vector<std::string>{kCtorDeprecated, kSingleCountDeprecated}));
    EXPECT_TRUE(logs.messages(err).empty());
  }
  {
    zktest::LogCapture logs;
    // The refused count leaves mode, policy and core number at their defaults, but the slots are 1
    // here too and not the default -1. An invalid count therefore does not give the same object as
    // the default constructor.
    const ModelConfig c(0);
    EXPECT_EQ(stateOf(c), (State{CoreMode::Auto, CoreAllocationPolicy::Manual, {}, {}, 0, -1, false, 1}));
    EXPECT_EQ(logs.messages(warn), (std::vector<std::string>{kCtorDeprecated, kSingleCountDeprecated}));
    EXPECT_EQ(logs.messages(err),
              std::vector<std::string>{
                  "Invalid `num_cores` value: 0. The value must be >= 1 to enable single-core mode."});
  }
}

TEST(ModelConfigTest, AcceptedSettersAndTheStateTheyLeave) {
  // The list expected by the multi-core row, unsorted and with Cluster1 twice. The repeat counts
  // towards the slots: three entries give 6, two for each.
  const std::vector<Cluster> c10 = {Cluster::Cluster1, Cluster::Cluster0, Cluster::Cluster1};
  const struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each does its work
    // on the configuration passed in.
    bool (*apply)(ModelConfig&);
    State expected;  // starting from busyConfig()
    std::vector<std::string> warnings;
  } cases[] = {
      {"auto", [](ModelConfig& c) { return c.setAutoCoreMode(); },
       {CoreMode::Auto, CoreAllocationPolicy::Manual, {}, {}, 0, 3, true, -1}, {}},
      {"single by count keeps clusters and slots",
       [](ModelConfig& c) {
         // busyConfig() has no clusters, so one is stored first to show that the count setter
         // keeps it. The 7 is set after that, because setMultiCoreMode() changes the slots; the
         // setter under test then leaves them at 7.
         c.setMultiCoreMode({Cluster::Cluster0});
         c.setActivationSlots(7);
         return c.setSingleCoreMode(3);
       },
       {CoreMode::Single, CoreAllocationPolicy::Auto, {Cluster::Cluster0}, {}, 3, 3, true, 7},
       {kSingleCountDeprecated}},
      {"single by ids sorts, removes repeats, keeps clusters",
       [](ModelConfig& c) {
         // Stores a cluster that the id setter must keep. Of the three ids passed next, two are
         // equal, so the expected core number is 2 and the slots are 4, twice the distinct ids and
         // not twice the three given.
         c.setMultiCoreMode({Cluster::Cluster0});
         return c.setSingleCoreMode(
             {{Cluster::Cluster1, Core::Core2}, {Cluster::Cluster0, Core::Core3}, {Cluster::Cluster1, Core::Core2}});
       },
       {CoreMode::Single,
        CoreAllocationPolicy::Manual,
        {Cluster::Cluster0},
        {{Cluster::Cluster0, Core::Core3}, {Cluster::Cluster1, Core::Core2}},
        2,
        3,
        true,
        4},
       {}},
      {"multi keeps duplicates and order",
       [](ModelConfig& c) {
         return c.setMultiCoreMode({Cluster::Cluster1, Cluster::Cluster0, Cluster::Cluster1});
       },
       {CoreMode::Multi, CoreAllocationPolicy::Manual, c10, {}, 0, 3, true, 6}, {}},
      {"global4", [](ModelConfig& c) { return c.setGlobal4CoreMode({Cluster::Cluster0}); },
       {CoreMode::Global4, CoreAllocationPolicy::Manual, {Cluster::Cluster0}, {}, 0, 3, true, 2}, {}},
      {"global (deprecated)",
       [](ModelConfig& c) { return c.setGlobalCoreMode({Cluster::Cluster0, Cluster::Cluster1}); },
       {CoreMode::Global, CoreAllocationPolicy::Manual, {Cluster::Cluster0, Cluster::Cluster1}, {}, 0, 3, true, 4},
       {kGlobalDeprecated}},
      {"global8", [](ModelConfig& c) { return c.setGlobal8CoreMode(); },
       {CoreMode::Global8, CoreAllocationPolicy::Manual, {}, {}, 0, 3, true, 2}, {}},
      {"force bundle -1", [](ModelConfig& c) { return c.forceSingleNPUBundle(-1); },
       {CoreMode::Single,
        CoreAllocationPolicy::Manual,
        {},
        {{Cluster::Cluster0, Core::Core0}, {Cluster::Cluster1, Core::Core1}},
        2,
        -1,
        true,
        9},
       {}},
      {"force bundle 0", [](ModelConfig& c) { return c.forceSingleNPUBundle(0); },
       {CoreMode::Single,
        CoreAllocationPolicy::Manual,
        {},
        {{Cluster::Cluster0, Core::Core0}, {Cluster::Cluster1, Core::Core1}},
        2,
        0,
        true,
        9},
       {}},
      {"activation slots 0",
       [](ModelConfig& c) {
         // 0 is the lowest accepted value. Neither of these setters reports a result, so the
         // lambda returns true itself to satisfy the shared check.
         c.setActivationSlots(0);
         c.setAsyncPipelineEnabled(false);
         return true;
       },
       {CoreMode::Single,
        CoreAllocationPolicy::Manual,
        {},
        {{Cluster::Cluster0, Core::Core0}, {Cluster::Cluster1, Core::Core1}},
        2,
        3,
        false,
        0},
       {}},
  };
  for (const Case& c : cases) {
    ModelConfig config = busyConfig();
    // Created after busyConfig() so that messages from preparing the object are not counted;
    // anything the row's own calls log is.
    zktest::LogCapture logs;
    EXPECT_TRUE(c.apply(config)) << c.name;
    EXPECT_EQ(stateOf(config), c.expected) << c.name;
    EXPECT_EQ(logs.messages(warn), c.warnings) << c.name;
    EXPECT_TRUE(logs.messages(err).empty()) << c.name;
  }
}

TEST(ModelConfigTest, RejectedValuesLogOnceAndChangeNothing) {
  const struct Case {
    const char* name;
    bool (*apply)(ModelConfig&);  // returns the setter's result (true for setters without one)
    std::string error;
    const char* function;
    std::vector<std::string> warnings;
  } cases[] = {
      {"single count 0", [](ModelConfig& c) { return c.setSingleCoreMode(0); },
       "Invalid `num_cores` value: 0. The value must be >= 1 to enable single-core mode.", "setSingleCoreMode",
       {kSingleCountDeprecated}},
      {"single count -4", [](ModelConfig& c) { return c.setSingleCoreMode(-4); },
       "Invalid `num_cores` value: -4. The value must be >= 1 to enable single-core mode.", "setSingleCoreMode",
       {kSingleCountDeprecated}},
      {"no core ids", [](ModelConfig& c) { return c.setSingleCoreMode(std::vector<CoreId>{}); },
       "Invalid core IDs: `core_ids` must not be empty.", "setSingleCoreMode", {}},
      {"Core::All after a valid id",
       [](ModelConfig& c) {
         // The valid first id must not be stored: the unchanged state shows that a list is refused
         // as a whole when a later entry is bad.
         return c.setSingleCoreMode({{Cluster::Cluster0, Core::Core0}, {Cluster::Cluster0, Core::All}});
       },
       "Invalid core ID: `Core::All` is not a valid core.", "checkSingleCoreModeCoreId", {}},
      {"global core",
       [](ModelConfig& c) { return c.setSingleCoreMode({{Cluster::Cluster1, Core::GlobalCore}}); },
       "Invalid core ID: `Core::GlobalCore` cannot be used in single-core mode.", "checkSingleCoreModeCoreId", {}},
      {"cluster is checked before core",
       [](ModelConfig& c) { return c.setSingleCoreMode({{Cluster::Error, Core::GlobalCore}}); },
       "Invalid cluster: 7fff0000 is not a valid cluster.", "checkClusterRange", {}},
      {"core 5",
       [](ModelConfig& c) { return c.setSingleCoreMode({{Cluster::Cluster0, static_cast<Core>(5)}}); },
       "Invalid core ID: Core 5 is not a valid core.", "checkSingleCoreModeCoreId", {}},
      {"core 0x1a",
       [](ModelConfig& c) { return c.setSingleCoreMode({{Cluster::Cluster0, static_cast<Core>(0x1a)}}); },
       "Invalid core ID: Core 1a is not a valid core.", "checkSingleCoreModeCoreId", {}},
      {"core Error", [](ModelConfig& c) { return c.setSingleCoreMode({{Cluster::Cluster0, Core::Error}}); },
       "Invalid core ID: Core ffff is not a valid core.", "checkSingleCoreModeCoreId", {}},
      {"multi empty", [](ModelConfig& c) { return c.setMultiCoreMode({}); },
       "Invalid clusters: `clusters` must not be empty.", "checkClusters", {}},
      {"multi with error cluster second",
       [](ModelConfig& c) { return c.setMultiCoreMode({Cluster::Cluster0, Cluster::Error}); },
       "Invalid cluster: 7fff0000 is not a valid cluster.", "checkClusterRange", {}},
      {"global4 with cluster 0x30000",
       [](ModelConfig& c) { return c.setGlobal4CoreMode({static_cast<Cluster>(0x30000)}); },
       "Invalid cluster: 30000 is not a valid cluster.", "checkClusterRange", {}},
      {"global empty", [](ModelConfig& c) { return c.setGlobalCoreMode({}); },
       "Invalid clusters: `clusters` must not be empty.", "checkClusters", {kGlobalDeprecated}},
      {"force bundle -2", [](ModelConfig& c) { return c.forceSingleNPUBundle(-2); },
       "Invalid `npu_bundle_index` value: -2. It must be a non-negative integer to specify an NPU bundle or -1 to "
       "indicate that no single NPU bundle is enforced.",
       "forceSingleNPUBundle", {}},
      {"activation slots -1",
       [](ModelConfig& c) {
         // This setter has no result, so false is returned by hand to fit the check below; the
         // refusal itself shows in the log and the unchanged state.
         c.setActivationSlots(-1);
         return false;
       },
       "Invalid activation slot num: -1. Must be >= 0.", "setActivationSlots", {}},
  };
  // Cluster and core values appear in the messages in hexadecimal without a prefix, so 0x1a is
  // expected as "1a" and Core::Error as "ffff".
  for (const Case& c : cases) {
    ModelConfig config = busyConfig();
    // Taken after busyConfig() and before the call, so the comparison catches a setter that
    // changed part of the object before refusing.
    const State before = stateOf(config);
    zktest::LogCapture logs;
    EXPECT_FALSE(c.apply(config)) << c.name;
    EXPECT_EQ(stateOf(config), before) << c.name;
    EXPECT_EQ(logs.messages(warn), c.warnings) << c.name;
    // Full records are needed here because messages() yields just the texts, and the function name
    // is checked as well.
    const auto records = logs.records();
    std::vector<zktest::LogRecord> errors;
    for (const auto& r : records)
      if (r.level == err) errors.push_back(r);
    // Stops the test when the count is wrong, since errors[0] would be out of bounds on an empty
    // list.
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_EQ(errors[0].message, c.error) << c.name;
    // The name is that of the function which logged, often a checking helper and not the setter
    // called. Moving a check to another function or renaming a helper therefore breaks these rows.
    EXPECT_EQ(errors[0].function, c.function) << c.name;
  }
}

TEST(ModelConfigTest, CopiesAreIndependent) {
  ModelConfig a;
  a.setMultiCoreMode({Cluster::Cluster0});
  ModelConfig b = a;
  // The copy gets a longer list with different contents, so sharing the cluster storage with the
  // original would show in a.
  b.setMultiCoreMode({Cluster::Cluster1, Cluster::Cluster1});
  EXPECT_EQ(a.getClusters(), std::vector<Cluster>{Cluster::Cluster0});
  EXPECT_EQ(b.getClusters().size(), 2u);
}

}  // namespace
