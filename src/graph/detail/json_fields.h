#pragma once

// Typed reading of the decoded model metadata. The document comes from a
// file, so every value is checked before it is used: a missing key, a value
// of the wrong kind or a number that does not fit its field throws
// MetadataError, which the reader of a layer or of the whole document turns
// into a refused load.
//
// The conversions follow the document's conventions: a number field or list
// element takes any number (floating values are truncated where an integer
// is expected); 32-bit integer and float fields also take a boolean as 0 or
// 1, 64-bit integer and double fields do not; a boolean takes only a
// boolean, a string only a string, a list only an array.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenlark::metadata {

class MetadataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `what` names the value in the message ("\"axis\" of layer conv1").
int32_t toInt32(const nlohmann::json& value, const std::string& what);
int64_t toInt64(const nlohmann::json& value, const std::string& what);
float toFloat(const nlohmann::json& value, const std::string& what);
double toDouble(const nlohmann::json& value, const std::string& what);
bool toBool(const nlohmann::json& value, const std::string& what);
std::string toString(const nlohmann::json& value, const std::string& what);
std::vector<int32_t> toInt32List(const nlohmann::json& value, const std::string& what);
std::vector<int64_t> toInt64List(const nlohmann::json& value, const std::string& what);
std::vector<double> toDoubleList(const nlohmann::json& value, const std::string& what);
std::vector<std::string> toStringList(const nlohmann::json& value, const std::string& what);

// The keys of one map of the document. `owner` names the map in messages
// ("layer conv1", "info").
class ObjectFields {
 public:
  // Throws when the value is not a map.
  ObjectFields(const nlohmann::json& object, std::string owner);

  bool has(const char* key) const;
  // The value under key; throws when the map does not hold it.
  const nlohmann::json& at(const char* key) const;

  int32_t int32(const char* key) const { return toInt32(at(key), name(key)); }
  float float32(const char* key) const { return toFloat(at(key), name(key)); }
  double float64(const char* key) const { return toDouble(at(key), name(key)); }
  bool boolean(const char* key) const { return toBool(at(key), name(key)); }
  std::string string(const char* key) const { return toString(at(key), name(key)); }
  std::vector<int32_t> int32List(const char* key) const { return toInt32List(at(key), name(key)); }
  std::vector<int64_t> int64List(const char* key) const { return toInt64List(at(key), name(key)); }
  std::vector<double> float64List(const char* key) const { return toDoubleList(at(key), name(key)); }
  std::vector<std::string> stringList(const char* key) const { return toStringList(at(key), name(key)); }

  const std::string& owner() const { return owner_; }

 private:
  std::string name(const char* key) const;

  const nlohmann::json& object_;
  std::string owner_;
};

}  // namespace quenlark::metadata
