/*
 * Renders a tensor as nested bracketed text. Tensor::toString walks the elements with an iterator
 * and a running count, derives every bracket and line break from that count and the sizes, and has
 * appendElement format each value by dtype. The optional header line gets its sizes and strides
 * from joinValues.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "element_convert.h"
#include "kestrel/tensor.h"

namespace quenlark::kestrel {

namespace {

// An empty list gives an empty string, so a 0-dim tensor's header reads "shape ()".
std::string joinValues(IntArrayView values) {
  std::string out;
  for (int32_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(values[i]);
  }
  return out;
}

// One element as text. The buffer holds the widest "%.4f" of a float
// (FLT_MAX takes 46 characters with its sign), not just 32.
void appendElement(std::string& out, const uint8_t* p, ScalarType t) {
  char buf[64];
  switch (t) {
    case kBool:
      out += *p != 0 ? "true" : "false";
      return;
    case kF32: {
      float v;
      std::memcpy(&v, p, sizeof v);
      std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(v));
      break;
    }
    case kF64: {
      double v;
      std::memcpy(&v, p, sizeof v);
      // Going through float keeps the text within buf; "%.4f" of DBL_MAX needs over 300
      // characters.
      std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(detail::roundToF32(v)));
      break;
    }
    case kU8:
      std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(*p));
      break;
    case kI8: {
      int8_t v;
      std::memcpy(&v, p, sizeof v);
      std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(v));
      break;
    }
    case kI16: {
      int16_t v;
      std::memcpy(&v, p, sizeof v);
      std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(v));
      break;
    }
    case kI32: {
      int32_t v;
      std::memcpy(&v, p, sizeof v);
      std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(v));
      break;
    }
    case kI64: {
      int64_t v;
      std::memcpy(&v, p, sizeof v);
      std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(v));
      break;
    }
    default:
      // Returns rather than breaks, because buf has not been written here.
      return;
  }
  out += buf;
}

}  // namespace

std::string Tensor::toString(bool header) const {
  std::string out;
  if (header) {
    out += "shape (" + joinValues(sizes()) + "), strides (" + joinValues(strides()) + "), " +
           kestrel::toString(options_) + "\n";
  }
  out += "tensor(";
  if (!defined()) return out + "undefined)";
  const int64_t n = dim();
  // Leaving here also keeps every p[k] below nonzero, which the i % p[k] tests need.
  if (n > 0 && numel() == 0) return out + "[])";
  // Row products: p[k] elements make one block at depth k. 64-bit, so any
  // tensor that exists can be printed.
  std::vector<int64_t> p(n);
  int64_t product = 1;
  for (int64_t k = n - 1; k >= 0; --k) {
    product *= shape_[k];
    p[k] = product;
  }
  const IterImpl<const uint8_t> end(*this, false);
  int64_t i = 0;
  for (IterImpl<const uint8_t> it(*this); it.cur != end.cur; it.advance(), ++i) {
    if (i == 0) {
      out.append(static_cast<size_t>(n), '[');
    } else {
      bool closed = false;
      // One bracket closes per block ending just before element i. For shape (2, 3), p is {6, 3}:
      // i = 3 closes one row, and the last brackets come after the loop.
      for (int64_t k = 0; k < n; ++k) {
        if (i % p[k] == 0) {
          out += ']';
          closed = true;
        }
      }
      if (closed) out += ",\n";
      // A 0-dim tensor never gets here, as its single element has i == 0, so p[n - 1] exists.
      if (i % p[n - 1] != 0) {
        out += ", ";
      } else {
        // Seven spaces match the width of "tensor(", then each depth adds a space if still open or
        // '[' if it restarts.
        out += "       ";
        for (int64_t k = 0; k < n; ++k) out += i % p[k] != 0 ? ' ' : '[';
      }
    }
    appendElement(out, it.cur, dtype());
  }
  out.append(static_cast<size_t>(n), ']');
  return out + ")";
}

}  // namespace quenlark::kestrel
