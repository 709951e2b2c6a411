#pragma once

#include <spdlog/spdlog.h>

// An undefined tensor has a shape of [0] but no strides, so no operation may
// look at its layout: each one refuses it up front, logging under its own
// name (the macro expands inside the operation).
#define KESTREL_REFUSE_UNDEFINED(op)                      \
  do {                                                    \
    if (!defined()) {                                     \
      SPDLOG_ERROR(op ": The tensor is undefined.");      \
      return Tensor();                                    \
    }                                                     \
  } while (false)
