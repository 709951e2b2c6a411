/*
 * Gives fallible calls one shared numeric result and a way to turn it into text for logs. The enum
 * is scoped, so a caller compares with OK instead of testing the value as a bool, and needs a cast
 * to get the number. Because the type is nodiscard, compilers warn when a call returning it by
 * value has its result dropped. The fixed 32-bit underlying type lets a cast hold numbers that
 * have no enumerator, which is why the name lookup has a fallback.
 */
#pragma once

#include <cstdint>
#include <string>

#include "quenlark/export.h"

namespace quenlark {

// The result of every fallible operation. The numbers are part of the
// interface (they cross into Python and into callers' StatusCode&), so never
// renumber; 31 is deliberately unused.
enum class [[nodiscard]] StatusCode : uint32_t {
  // Zero, so a value-initialised StatusCode{} already reads as success; a failure path has to
  // assign its own code.
  OK = 0,
  // The prefix tells the area, the number does not: Driver codes sit at 1, 13 to 15, 24 and
  // beyond, so a range test cannot sort codes by area.
  Driver_NotInitialized = 1,
  Model_NoTargetCores = 2,
  Model_FailedToLoadKPX = 3,
  Model_FailedToOpenScaleFile = 4,
  Model_InvalidScaleValue = 5,
  Model_FailedToOpenOutputScale = 6,
  Model_InvalidOutputScaleValue = 7,
  Model_FailedToOpenSectionBinary = 8,
  Model_NotLaunched = 9,
  Model_NotAlive = 10,
  Acc_CoreAlreadyInUse = 11,
  Acc_NoSuchModel = 12,
  Driver_FailedToAllocateHostMemory = 13,
  Driver_FailedToWriteMemoryBuffer = 14,
  Driver_FailedToReadMemoryBuffer = 15,
  Model_KPXAndModelConfigNotMatch = 16,
  Model_NoGlobalCoreWithGlobalMultiMode = 17,
  NotImplemented = 18,
  Model_FailedToOpenModelDescFile = 19,
  Model_BrokenKPX = 20,
  Model_ShapeMismatched = 21,
  Model_DtypeMismatched = 22,
  InternalError = 23,
  Driver_FailedToClaimCores = 24,
  Driver_FailedToUnclaimCores = 25,
  Model_IsPacked = 26,
  Model_IsNotPacked = 27,
  Acc_TaskQueueNotFound = 28,
  MemoryPool_BufNotFound = 29,
  MemoryPool_AllocatorNotSet = 30,
  // The explicit 32 keeps the gap; without it this enumerator would become 31.
  Model_FailedToAllocMemory = 32,
  Driver_FailedToPostInfer = 33,
  Driver_FailedToWaitDone = 34,
  Driver_WaitDoneTimeout = 35,
  Model_PredictError = 36,
  Model_FailedToSaveTensor = 37,
  Model_UnexpectedMemoryFormat = 38,
  BadAlloc = 39,
  Model_TaskQueueClosed = 40,
  Model_TaskQueueTimeout = 41,
  Acc_NPUTimeout = 42,
  Acc_NoIMemInitFound = 43,
  Driver_FailedToAllocateModelMemory = 44,
  Driver_FailedToBuildCmaIoReq = 45,
  Driver_FailedToFreeModelMemory = 46,
  Driver_WrongBaseAddress = 47,
  Model_IsNotSupportedHardware = 48,
  Driver_FailedToLockCore = 49,
  Driver_FailedToUnlockCore = 50,
  Model_InvalidNPUDtype = 51,
  Model_InvalidRmemType = 52,
  Model_CacheOverflow = 53,
  Model_NoCache = 54,
  Model_AsyncPipelineCheckFailed = 55,
  Model_AsyncPipelineNotAlive = 56,
  Model_AsyncPipelineTimeout = 57,
  Future_NotValid = 58,
  Model_InvalidSupplementary = 59,
  Model_NumCacheMismatched = 60,
  Model_FailedToFindDirectory = 61,
  Model_FailedToOpenCacheFile = 62,
  Model_BufferSizeMismatched = 63,
  Model_InvalidVariantIdx = 64,
  Model_AlreadyLaunched = 65,
  Model_InvalidBatchParam = 66,
  Driver_FailedToFreeHostMemory = 67,
  Driver_FailedToSyncMappedMemory = 68,
  Model_NotSupported = 69,
  PinnedMemory_NotAvailable = 70,
  Acc_DeviceNotFound = 71,
  Acc_AmbiguousDevice = 72,
  Acc_UnknownDevice = 73,
  // The highest value: 0 to 74 without 31 makes 74 enumerators, and 75 is the next free number.
  Model_CacheNotFound = 74,
};

// The enumerator's name; "Unreachable" (and an error log line) for a value
// without one.
ZK_API std::string statusCodeToString(StatusCode code);

}  // namespace quenlark
