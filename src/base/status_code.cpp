/*
 * Turns a StatusCode into the spelling of its enumerator. A macro writes each case, so the label
 * and the text come from the same token and cannot drift apart. A value that matches no case
 * leaves the switch, is logged with its number and yields a common fallback text.
 */
#include "quenlark/status_code.h"

#include <cstdint>

#include "qcommon/unreachable.h"

namespace quenlark {

// The text is the enumerator's exact name, so renaming one in the enum changes what callers get
// and print.
std::string statusCodeToString(StatusCode code) {
// The # operator quotes the argument as written: `ZK_STATUS_NAME(OK);` becomes `case
// StatusCode::OK: return "OK";`, with the semicolon supplied by the use. The macro is undefined
// again after the switch, so the name does not reach later code.
#define ZK_STATUS_NAME(name) \
  case StatusCode::name:     \
    return #name
  // There is no default on purpose of the check it allows: a compiler that warns about unhandled
  // enumerators can then name a missing one, and a default would silence it. The order of the
  // cases has no effect, but two enumerators with the same number would not compile.
  switch (code) {
    ZK_STATUS_NAME(OK);
    ZK_STATUS_NAME(Driver_NotInitialized);
    ZK_STATUS_NAME(Model_NoTargetCores);
    ZK_STATUS_NAME(Model_FailedToLoadKPX);
    ZK_STATUS_NAME(Model_FailedToOpenScaleFile);
    ZK_STATUS_NAME(Model_InvalidScaleValue);
    ZK_STATUS_NAME(Model_FailedToOpenOutputScale);
    ZK_STATUS_NAME(Model_InvalidOutputScaleValue);
    ZK_STATUS_NAME(Model_FailedToOpenSectionBinary);
    ZK_STATUS_NAME(Model_NotLaunched);
    ZK_STATUS_NAME(Model_NotAlive);
    ZK_STATUS_NAME(Acc_CoreAlreadyInUse);
    ZK_STATUS_NAME(Acc_NoSuchModel);
    ZK_STATUS_NAME(Driver_FailedToAllocateHostMemory);
    ZK_STATUS_NAME(Driver_FailedToWriteMemoryBuffer);
    ZK_STATUS_NAME(Driver_FailedToReadMemoryBuffer);
    ZK_STATUS_NAME(Model_KPXAndModelConfigNotMatch);
    ZK_STATUS_NAME(Model_NoGlobalCoreWithGlobalMultiMode);
    ZK_STATUS_NAME(NotImplemented);
    ZK_STATUS_NAME(Model_FailedToOpenModelDescFile);
    ZK_STATUS_NAME(Model_BrokenKPX);
    ZK_STATUS_NAME(Model_ShapeMismatched);
    ZK_STATUS_NAME(Model_DtypeMismatched);
    ZK_STATUS_NAME(InternalError);
    ZK_STATUS_NAME(Driver_FailedToClaimCores);
    ZK_STATUS_NAME(Driver_FailedToUnclaimCores);
    ZK_STATUS_NAME(Model_IsPacked);
    ZK_STATUS_NAME(Model_IsNotPacked);
    ZK_STATUS_NAME(Acc_TaskQueueNotFound);
    ZK_STATUS_NAME(MemoryPool_BufNotFound);
    ZK_STATUS_NAME(MemoryPool_AllocatorNotSet);
    ZK_STATUS_NAME(Model_FailedToAllocMemory);
    ZK_STATUS_NAME(Driver_FailedToPostInfer);
    ZK_STATUS_NAME(Driver_FailedToWaitDone);
    ZK_STATUS_NAME(Driver_WaitDoneTimeout);
    ZK_STATUS_NAME(Model_PredictError);
    ZK_STATUS_NAME(Model_FailedToSaveTensor);
    ZK_STATUS_NAME(Model_UnexpectedMemoryFormat);
    ZK_STATUS_NAME(BadAlloc);
    ZK_STATUS_NAME(Model_TaskQueueClosed);
    ZK_STATUS_NAME(Model_TaskQueueTimeout);
    ZK_STATUS_NAME(Acc_NPUTimeout);
    ZK_STATUS_NAME(Acc_NoIMemInitFound);
    ZK_STATUS_NAME(Driver_FailedToAllocateModelMemory);
    ZK_STATUS_NAME(Driver_FailedToBuildCmaIoReq);
    ZK_STATUS_NAME(Driver_FailedToFreeModelMemory);
    ZK_STATUS_NAME(Driver_WrongBaseAddress);
    ZK_STATUS_NAME(Model_IsNotSupportedHardware);
    ZK_STATUS_NAME(Driver_FailedToLockCore);
    ZK_STATUS_NAME(Driver_FailedToUnlockCore);
    ZK_STATUS_NAME(Model_InvalidNPUDtype);
    ZK_STATUS_NAME(Model_InvalidRmemType);
    ZK_STATUS_NAME(Model_CacheOverflow);
    ZK_STATUS_NAME(Model_NoCache);
    ZK_STATUS_NAME(Model_AsyncPipelineCheckFailed);
    ZK_STATUS_NAME(Model_AsyncPipelineNotAlive);
    ZK_STATUS_NAME(Model_AsyncPipelineTimeout);
    ZK_STATUS_NAME(Future_NotValid);
    ZK_STATUS_NAME(Model_InvalidSupplementary);
    ZK_STATUS_NAME(Model_NumCacheMismatched);
    ZK_STATUS_NAME(Model_FailedToFindDirectory);
    ZK_STATUS_NAME(Model_FailedToOpenCacheFile);
    ZK_STATUS_NAME(Model_BufferSizeMismatched);
    ZK_STATUS_NAME(Model_InvalidVariantIdx);
    ZK_STATUS_NAME(Model_AlreadyLaunched);
    ZK_STATUS_NAME(Model_InvalidBatchParam);
    ZK_STATUS_NAME(Driver_FailedToFreeHostMemory);
    ZK_STATUS_NAME(Driver_FailedToSyncMappedMemory);
    ZK_STATUS_NAME(Model_NotSupported);
    ZK_STATUS_NAME(PinnedMemory_NotAvailable);
    ZK_STATUS_NAME(Acc_DeviceNotFound);
    ZK_STATUS_NAME(Acc_AmbiguousDevice);
    ZK_STATUS_NAME(Acc_UnknownDevice);
    // A new enumerator needs its own line in this list; until it has one, its value takes the path
    // below the switch.
    ZK_STATUS_NAME(Model_CacheNotFound);
  }
#undef ZK_STATUS_NAME
  // Reached by a value without a case, such as an arbitrary integer cast to StatusCode. The cast
  // lets the log show its number, as there is no name to print.
  QCOMMON_LOG_UNHANDLED_ENUM("StatusCode", static_cast<uint32_t>(code));
  // Still returns a text, because running off the end of a function with a return value is
  // undefined behaviour.
  return qcommon::kUnreachableText;
}

}  // namespace quenlark
