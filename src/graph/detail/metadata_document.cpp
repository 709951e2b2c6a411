/*
 * Loads a byte range of a file, checks it against the file's size and decodes it into a JSON tree,
 * or builds such a tree from buffer dimensions without a file. readDocument passes its bytes to
 * decodeMessagePack, which drives the library's parser through a forwarding handler that counts
 * open containers. The caller gets a tree only once the whole parse has succeeded. Failures come
 * back as a status, or as false with a reason that readDocument logs.
 */
#include "graph/detail/metadata_document.h"

#include <cstdio>
#include <memory>

#include <spdlog/spdlog.h>

#include "base/int128.h"

namespace quenlark::metadata {
namespace {

using json = nlohmann::json;

// Deeper than any valid document by far; the decoder recurses once per
// level, so a file of nested arrays must not decide how deep it goes.
constexpr size_t kMaxDepth = 64;

// The library's document builder, with a bound on the nesting.
class DepthLimitedBuilder {
 public:
  // The true turns the library's exceptions on: a parse error throws out of builder_, and
  // decodeMessagePack takes its message from the catch.
  explicit DepthLimitedBuilder(json& root) : builder_(root, true) {}

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return builder_.number_float(value, text);
  }
  bool string(json::string_t& value) { return builder_.string(value); }
  bool binary(json::binary_t& value) { return builder_.binary(value); }
  bool key(json::string_t& value) { return builder_.key(value); }
  // enter() comes first, so a container past the bound is refused before the builder creates it.
  bool start_object(std::size_t count) { return enter() && builder_.start_object(count); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t count) { return enter() && builder_.start_array(count); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return builder_.parse_error(position, token, error);
  }

  bool tooDeep() const { return tooDeep_; }

 private:
  // Counts the container being opened. The 64th nested level still passes; the 65th makes depth_
  // 65, and the false returned stops the parser with tooDeep_ left set for the message.
  bool enter() {
    tooDeep_ = ++depth_ > kMaxDepth;
    return !tooDeep_;
  }

  nlohmann::detail::json_sax_dom_parser<json> builder_;
  size_t depth_ = 0;
  bool tooDeep_ = false;
};

json shapeOf(const BufferInfo& info) {
  // A negative dimension may take any whole multiple of its size.
  const auto dimension = [](uint32_t size, uint32_t max) {
    // Widened before the sign changes: negating 8 as a uint32_t would give 4294967288, not -8. A
    // size of 8 with max 0 stays 8; with any other max it becomes -8.
    return max != 0 ? -static_cast<int64_t>(size) : static_cast<int64_t>(size);
  };
  return json::array({1, dimension(info.original_height, info.max_height),
                      dimension(info.original_width, info.max_width),
                      dimension(info.original_channel, info.max_channel)});
}

}  // namespace

bool decodeMessagePack(const std::vector<uint8_t>& bytes, json& document, std::string& reason) {
  // Decoding goes into a local, so the caller's document keeps its old value when the parse fails
  // halfway.
  json decoded;
  DepthLimitedBuilder builder(decoded);
  try {
    // Strict: bytes left after the value are an error too.
    if (!json::sax_parse(bytes.begin(), bytes.end(), &builder, json::input_format_t::msgpack, true)) {
      reason = builder.tooDeep() ? "it is nested more than " + std::to_string(kMaxDepth) + " levels deep"
                                 : "it is not one MessagePack value";
      return false;
    }
  } catch (const json::exception& e) {
    reason = e.what();
    return false;
  }
  document = std::move(decoded);
  return true;
}

Result<json> readDocument(const std::string& path, uint64_t offset, uint64_t size) {
  if (size == 0) {
    SPDLOG_ERROR("Metadata size should be larger than 0");
    return StatusCode::Model_BrokenKPX;
  }
  const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) {
    SPDLOG_ERROR("Failed to open model description JSON file, {}", path);
    return StatusCode::Model_FailedToOpenModelDescFile;
  }
  const off_t end = fseeko(file.get(), 0, SEEK_END) == 0 ? ftello(file.get()) : -1;
  // An unknown size becomes 0 here and is refused by the end < 0 test. In a 100-byte file, offset
  // 90 with size 20 fails because 20 > 100 - 90; testing the offset first keeps that subtraction
  // from wrapping.
  const uint64_t fileSize = end >= 0 ? static_cast<uint64_t>(end) : 0;
  // offset + size may not fit in 64 bits: compare without forming it.
  if (end < 0 || offset > fileSize || size > fileSize - offset) {
    SPDLOG_ERROR("Model description metadata range [{}, {}) is out of the KPX file size {}, {}", offset,
                 static_cast<UInt128>(offset) + size, end < 0 ? std::string("unknown") : std::to_string(end),
                 path);
    return StatusCode::Model_BrokenKPX;
  }
  // Allocated only after the range check, so a corrupt size cannot ask for more memory than the
  // file has bytes.
  std::vector<uint8_t> bytes(size);
  if (fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0 ||
      std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
    SPDLOG_ERROR("Failed to read model description metadata, {}", path);
    return StatusCode::Model_BrokenKPX;
  }
  json document;
  std::string reason;
  if (!decodeMessagePack(bytes, document, reason)) {
    SPDLOG_ERROR("Model description metadata is not a MessagePack document, {}: {}", path, reason);
    return StatusCode::Model_BrokenKPX;
  }
  return document;
}

json makeDefaultDocument(const std::vector<BufferInfo>& inputs, const std::vector<BufferInfo>& outputs) {
  // Explicit arrays, so that an operation without inputs or outputs yields an empty list rather
  // than null.
  json inputNames = json::array();
  json outputNames = json::array();
  json shapes = json::object();
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string name = "input_" + std::to_string(i);
    inputNames.push_back(name);
    shapes[name] = shapeOf(inputs[i]);
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    const std::string name = "output_" + std::to_string(i);
    outputNames.push_back(name);
    shapes[name] = shapeOf(outputs[i]);
  }
  // The layer's lists repeat the model's lists, which an NPU-only graph must match in order, and
  // each name is also a key of srcShapeMap. The "model" in layerOrder has to equal the top-level
  // key, since layers are looked up by name. Braces that are not all string-led pairs become
  // arrays: {-1} is [-1].
  return json{
      {"info",
       {{"layerOrder", {"model"}},
        {"modelInputList", inputNames},
        {"modelOutputList", outputNames},
        {"source", "zkruntime"},
        {"srcShapeMap", shapes}}},
      {"model",
       {{"inputList", inputNames},
        {"isUnsupported", false},
        {"layerName", "model"},
        {"layerType", "DeepLearning"},
        {"outputList", outputNames},
        {"removeActList", json::array()},
        {"srcShape", {-1}}}},
  };
}

}  // namespace quenlark::metadata
