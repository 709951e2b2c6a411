/*
 * Pins the mapping from status codes to text against a table kept by hand. The first test walks
 * the table and expects each number to give its name silently; the second feeds numbers the table
 * lacks and expects one fixed fallback text plus a single error record carrying the raw value.
 * Both read the log through a capture that has to exist before the conversion is called, since the
 * records are part of what is checked.
 */
#include "quenlark/status_code.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "log_capture.h"

using quenlark::StatusCode;
using quenlark::statusCodeToString;

namespace {

// Every named code, from the table of the interface. Written out here rather
// than derived from the enum, so a renamed or renumbered enumerator shows.
const std::map<uint32_t, const char*> kNames = {
    {0, "OK"}, {1, "Driver_NotInitialized"}, {2, "Model_NoTargetCores"}, {3, "Model_FailedToLoadKPX"},
    {4, "Model_FailedToOpenScaleFile"}, {5, "Model_InvalidScaleValue"}, {6, "Model_FailedToOpenOutputScale"},
    {7, "Model_InvalidOutputScaleValue"}, {8, "Model_FailedToOpenSectionBinary"}, {9, "Model_NotLaunched"},
    {10, "Model_NotAlive"}, {11, "Acc_CoreAlreadyInUse"}, {12, "Acc_NoSuchModel"},
    {13, "Driver_FailedToAllocateHostMemory"}, {14, "Driver_FailedToWriteMemoryBuffer"},
    {15, "Driver_FailedToReadMemoryBuffer"}, {16, "Model_KPXAndModelConfigNotMatch"},
    {17, "Model_NoGlobalCoreWithGlobalMultiMode"}, {18, "NotImplemented"}, {19, "Model_FailedToOpenModelDescFile"},
    {20, "Model_BrokenKPX"}, {21, "Model_ShapeMismatched"}, {22, "Model_DtypeMismatched"}, {23, "InternalError"},
    {24, "Driver_FailedToClaimCores"}, {25, "Driver_FailedToUnclaimCores"}, {26, "Model_IsPacked"},
    {27, "Model_IsNotPacked"}, {28, "Acc_TaskQueueNotFound"}, {29, "MemoryPool_BufNotFound"},
    {30, "MemoryPool_AllocatorNotSet"}, {32, "Model_FailedToAllocMemory"}, {33, "Driver_FailedToPostInfer"},
    {34, "Driver_FailedToWaitDone"}, {35, "Driver_WaitDoneTimeout"}, {36, "Model_PredictError"},
    {37, "Model_FailedToSaveTensor"}, {38, "Model_UnexpectedMemoryFormat"}, {39, "BadAlloc"},
    {40, "Model_TaskQueueClosed"}, {41, "Model_TaskQueueTimeout"}, {42, "Acc_NPUTimeout"},
    {43, "Acc_NoIMemInitFound"}, {44, "Driver_FailedToAllocateModelMemory"}, {45, "Driver_FailedToBuildCmaIoReq"},
    {46, "Driver_FailedToFreeModelMemory"}, {47, "Driver_WrongBaseAddress"}, {48, "Model_IsNotSupportedHardware"},
    {49, "Driver_FailedToLockCore"}, {50, "Driver_FailedToUnlockCore"}, {51, "Model_InvalidNPUDtype"},
    {52, "Model_InvalidRmemType"}, {53, "Model_CacheOverflow"}, {54, "Model_NoCache"},
    {55, "Model_AsyncPipelineCheckFailed"}, {56, "Model_AsyncPipelineNotAlive"}, {57, "Model_AsyncPipelineTimeout"},
    {58, "Future_NotValid"}, {59, "Model_InvalidSupplementary"}, {60, "Model_NumCacheMismatched"},
    {61, "Model_FailedToFindDirectory"}, {62, "Model_FailedToOpenCacheFile"}, {63, "Model_BufferSizeMismatched"},
    {64, "Model_InvalidVariantIdx"}, {65, "Model_AlreadyLaunched"}, {66, "Model_InvalidBatchParam"},
    {67, "Driver_FailedToFreeHostMemory"}, {68, "Driver_FailedToSyncMappedMemory"}, {69, "Model_NotSupported"},
    {70, "PinnedMemory_NotAvailable"}, {71, "Acc_DeviceNotFound"}, {72, "Acc_AmbiguousDevice"},
    {73, "Acc_UnknownDevice"}, {74, "Model_CacheNotFound"},
};

TEST(StatusCodeTest, EveryCodeHasItsNameAndLogsNothing) {
  // The table covers 0 to 74 without 31, which makes 74 entries. A map silently keeps one of two
  // entries with the same key, so the count also exposes a number that was typed twice or left
  // out.
  ASSERT_EQ(kNames.size(), 74u);
  zktest::LogCapture logs;
  for (const auto& [value, name] : kNames)
    EXPECT_EQ(statusCodeToString(static_cast<StatusCode>(value)), name) << "code " << value;
  EXPECT_TRUE(logs.records().empty());
}

TEST(StatusCodeTest, ValueWithoutNameGivesUnreachableAndLogsItsRawHex) {
  // 31 is the gap inside the table and 75 the first number past its end; the other two set the top
  // bit, so a detour through a signed type could show in the digits. The expected text is lower
  // case without prefix or padding: 31 is 1 * 16 + 15, hence 1f.
  const struct {
    uint32_t raw;
    const char* hex;
  } cases[] = {{31, "1f"}, {75, "4b"}, {0xffffffffu, "ffffffff"}, {0x80000000u, "80000000"}};
  for (const auto& c : cases) {
    // A fresh capture per value keeps the count of one from including records of earlier cases.
    zktest::LogCapture logs;
    EXPECT_EQ(statusCodeToString(static_cast<StatusCode>(c.raw)), "Unreachable");
    const auto records = logs.records();
    // Stops here when nothing was logged, because records[0] below needs an element.
    ASSERT_EQ(records.size(), 1u) << c.hex;
    EXPECT_EQ(records[0].level, spdlog::level::err);
    EXPECT_EQ(records[0].message, std::string("Unhandled StatusCode value (raw = ") + c.hex +
                                      "): reached unreachable code path. StatusCode enum may be incomplete or "
                                      "corrupted.");
    EXPECT_EQ(records[0].function, "statusCodeToString");
  }
}

}  // namespace
