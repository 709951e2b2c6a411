/*
 * Makes native enumerations visible to Python, one function per enumeration, each a single
 * bindEnum call that pairs Python member names with native constants. The functions share no state
 * and can run in any order among themselves. Each must run before the module binds a function that
 * has a value of its enumeration as a default argument, because the binding library converts
 * defaults when the function is defined.
 */
#include <cstdint>

#include "enum_binding.h"
#include "quenlark/log_level.h"
#include "quenlark/type.h"
#include "registration.h"

namespace py = pybind11;
using namespace quenlark;

namespace zkpy {

// Cluster, Core and the allocation policy are 32-bit and LogLevel 8-bit
// natively without a sign; Python shows them signed. The other enumerations
// are unsigned on both sides.

void registerCluster(py::module_& m) {
  // The second template argument is the integer type Python sees. It must have the native width,
  // or bindEnum's static_assert stops the build. Its sign differs from the native one, so bindEnum
  // puts in its own conversions: a native 0xFFFFFFFF reads as -1.
  bindEnum<Cluster, int32_t>(m, "Cluster",
                             {{"Cluster0", Cluster::Cluster0}, {"Cluster1", Cluster::Cluster1}, {"Error", Cluster::Error}});
}

void registerCore(py::module_& m) {
  bindEnum<Core, int32_t>(m, "Core",
                          {{"Core0", Core::Core0},
                           {"Core1", Core::Core1},
                           {"Core2", Core::Core2},
                           {"Core3", Core::Core3},
                           {"All", Core::All},
                           {"GlobalCore", Core::GlobalCore},
                           {"Error", Core::Error}});
}

void registerCoreAllocationPolicy(py::module_& m) {
  bindEnum<CoreAllocationPolicy, int32_t>(
      m, "CoreAllocationPolicy", {{"Auto", CoreAllocationPolicy::Auto}, {"Manual", CoreAllocationPolicy::Manual}});
}

void registerCoreMode(py::module_& m) {
  // With no second argument the value keeps the native type and the library's own conversions stay
  // in place.
  bindEnum<CoreMode>(m, "CoreMode",
                     {{"Single", CoreMode::Single},
                      {"Multi", CoreMode::Multi},
                      {"Global", CoreMode::Global},
                      {"Global4", CoreMode::Global4},
                      {"Global8", CoreMode::Global8},
                      {"Auto", CoreMode::Auto},
                      {"Error", CoreMode::Error}});
}

void registerLogLevel(py::module_& m) {
  // One byte wide: a native 255 reads as -1, and LogLevel(128) is refused because 128 does not fit
  // int8_t.
  bindEnum<LogLevel, int8_t>(m, "LogLevel",
                             {{"Debug", LogLevel::Debug},
                              {"Info", LogLevel::Info},
                              {"Warn", LogLevel::Warn},
                              {"Err", LogLevel::Err},
                              {"Fatal", LogLevel::Fatal},
                              {"Off", LogLevel::Off}});
}

void registerCacheType(py::module_& m) {
  bindEnum<CacheType>(m, "CacheType",
                      {{"Default", CacheType::Default},
                       {"Batch", CacheType::Batch},
                       {"FixedTailCache", CacheType::FixedTailCache},
                       {"Error", CacheType::Error}});
}

void registerDataType(py::module_& m) {
  bindEnum<DataType>(m, "DataType",
                     {{"Float32", DataType::Float32},
                      {"Float16", DataType::Float16},
                      {"Int8", DataType::Int8},
                      {"Uint8", DataType::Uint8},
                      {"BInt16", DataType::BInt16},
                      {"Error", DataType::Error}});
}

}  // namespace zkpy
