#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "graph/detail/metadata_document.h"

namespace {

using namespace quenlark;
using nlohmann::json;

std::vector<uint8_t> nested(size_t depth) {
  // An array holding an array ... holding an empty array.
  std::vector<uint8_t> bytes(depth - 1, 0x91);
  bytes.push_back(0x90);
  return bytes;
}

// Exactly one MessagePack value, and nothing the decoder cannot take safely.
TEST(MetadataDecoding, OneMessagePackValue) {
  const json document = {{"info", {{"layerOrder", {"a"}}, {"srcShapeMap", {{"a", {1, -2, 3}}}}}}, {"x", 2.5}};
  json decoded;
  std::string reason;
  ASSERT_TRUE(metadata::decodeMessagePack(json::to_msgpack(document), decoded, reason)) << reason;
  EXPECT_EQ(decoded, document);

  ASSERT_TRUE(metadata::decodeMessagePack(nested(64), decoded, reason)) << reason;

  // The library's own reasons are passed on; only the bound is ours.
  const std::string library = "[json.exception.parse_error.";
  std::vector<uint8_t> trailing = json::to_msgpack(document);
  trailing.push_back(0xc0);
  std::vector<uint8_t> truncated = json::to_msgpack(document);
  truncated.pop_back();
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {{}, library},
      {trailing, library},
      {truncated, library},
      {{0xc1}, library},
      // A file of nested arrays would take the decoder as deep as it goes.
      {nested(65), "it is nested more than 64 levels deep"},
      {nested(100000), "it is nested more than 64 levels deep"},
      // A length far beyond the bytes present allocates nothing up front.
      {{0xdd, 0xff, 0xff, 0xff, 0xff}, library},
  };
  for (const auto& [bytes, expected] : cases) {
    json untouched = 7;
    std::string why;
    EXPECT_FALSE(metadata::decodeMessagePack(bytes, untouched, why)) << bytes.size();
    EXPECT_EQ(why.substr(0, expected.size()), expected) << why;
    EXPECT_EQ(untouched, 7);
  }
}

}  // namespace
