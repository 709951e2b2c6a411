/*
 * Converts JSON values to C++ types and throws MetadataError, naming the value, when the kind or
 * range does not fit. The public converters share toInteger, numberAsDouble and toList, and the
 * list converters apply the scalar ones to each element. ObjectFields looks up keys of one JSON
 * object and words the names used in errors.
 */
#include "graph/detail/json_fields.h"

#include <cmath>
#include <limits>

namespace quenlark::metadata {
namespace {

using json = nlohmann::json;

// Being noreturn lets toInteger end in a call to it without returning a value.
[[noreturn]] void fail(const std::string& what, const char* expected) {
  throw MetadataError(what + " is not " + expected);
}

// An integer of type T from any number, floating values truncated; a value
// outside T is refused rather than wrapped (a float outside the range would
// not even convert).
template <typename T>
T toInteger(const json& value, const std::string& what, const char* expected) {
  // Unsigned is asked first because the library also hands out a signed pointer for an unsigned
  // value, and 2^63 would then read as negative.
  if (const auto* u = value.get_ptr<const json::number_unsigned_t*>()) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<T>::max())) fail(what, expected);
    return static_cast<T>(*u);
  }
  if (const auto* i = value.get_ptr<const json::number_integer_t*>()) {
    // A 64-bit T holds every value of the library's signed type, so only narrower types need the
    // test.
    if constexpr (sizeof(T) < sizeof(json::number_integer_t)) {
      if (*i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max()) fail(what, expected);
    }
    return static_cast<T>(*i);
  }
  if (const auto* f = value.get_ptr<const json::number_float_t*>()) {
    const double truncated = std::trunc(*f);
    // -2^(n-1) <= t < 2^(n-1); both bounds are exact doubles.
    const double lowest = static_cast<double>(std::numeric_limits<T>::min());
    // The negated form also refuses NaN, for which both comparisons are false. For int32_t,
    // 2147483647.5 truncates to 2147483647 and passes, while 2147483648.0 is refused.
    if (!(truncated >= lowest && truncated < -lowest)) fail(what, expected);
    return static_cast<T>(truncated);
  }
  fail(what, expected);
}

// Any number as a double.
bool numberAsDouble(const json& value, double& out) {
  // Integers beyond 2^53 may be rounded here. Booleans are not numbers and give false.
  if (const auto* u = value.get_ptr<const json::number_unsigned_t*>()) {
    out = static_cast<double>(*u);
    return true;
  }
  if (const auto* i = value.get_ptr<const json::number_integer_t*>()) {
    out = static_cast<double>(*i);
    return true;
  }
  if (const auto* f = value.get_ptr<const json::number_float_t*>()) {
    out = *f;
    return true;
  }
  return false;
}

// The first element that does not convert throws, so no partial list is returned. The message
// names its zero-based position, as in "element 2 of" the list.
template <typename T, typename Convert>
std::vector<T> toList(const json& value, const std::string& what, const char* expected, Convert convert) {
  if (!value.is_array()) fail(what, expected);
  std::vector<T> out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) out.push_back(convert(value[i], "element " + std::to_string(i) + " of " + what));
  return out;
}

}  // namespace

int32_t toInt32(const json& value, const std::string& what) {
  // Booleans become 1 or 0 here and in toInt32List, whereas toInt64 refuses them.
  if (const auto* b = value.get_ptr<const json::boolean_t*>()) return *b ? 1 : 0;
  return toInteger<int32_t>(value, what, "a 32-bit integer");
}

int64_t toInt64(const json& value, const std::string& what) {
  return toInteger<int64_t>(value, what, "a 64-bit integer");
}

float toFloat(const json& value, const std::string& what) {
  if (const auto* b = value.get_ptr<const json::boolean_t*>()) return *b ? 1.0f : 0.0f;
  double d = 0;
  // A finite double beyond the float range has no float to become.
  if (!numberAsDouble(value, d) || (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()))
    fail(what, "a 32-bit float");
  return static_cast<float>(d);
}

double toDouble(const json& value, const std::string& what) {
  double d = 0;
  if (!numberAsDouble(value, d)) fail(what, "a number");
  return d;
}

bool toBool(const json& value, const std::string& what) {
  if (!value.is_boolean()) fail(what, "a boolean");
  return value.get<bool>();
}

std::string toString(const json& value, const std::string& what) {
  if (!value.is_string()) fail(what, "a string");
  return value.get<std::string>();
}

std::vector<int32_t> toInt32List(const json& value, const std::string& what) {
  return toList<int32_t>(value, what, "an array", toInt32);
}

std::vector<int64_t> toInt64List(const json& value, const std::string& what) {
  return toList<int64_t>(value, what, "an array", toInt64);
}

std::vector<double> toDoubleList(const json& value, const std::string& what) {
  return toList<double>(value, what, "an array", toDouble);
}

std::vector<std::string> toStringList(const json& value, const std::string& what) {
  return toList<std::string>(value, what, "an array", toString);
}

// The message uses owner_, since the parameter has already been moved from.
ObjectFields::ObjectFields(const json& object, std::string owner) : object_(object), owner_(std::move(owner)) {
  if (!object_.is_object()) throw MetadataError(owner_ + " is not a map");
}

// A key whose value is null still counts as present.
bool ObjectFields::has(const char* key) const { return object_.contains(key); }

// The reference points into the JSON object and lasts no longer than that element.
const json& ObjectFields::at(const char* key) const {
  const auto found = object_.find(key);
  if (found == object_.end()) throw MetadataError(name(key) + " is missing");
  return *found;
}

std::string ObjectFields::name(const char* key) const { return std::string("\"") + key + "\" of " + owner_; }

}  // namespace quenlark::metadata
