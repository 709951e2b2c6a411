#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "kestrel/free_functions.h"
#include "kestrel/tensor.h"
#include "qcommon/fs_utils.h"

namespace quenlark::kestrel {

namespace {

constexpr unsigned char kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
constexpr size_t kMaxHeader = 255;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The text after "'key':" up to the next ',' or '}', trimmed; empty when
// the key is missing.
std::string_view entryValue(std::string_view header, std::string_view key) {
  const std::string quoted = "'" + std::string(key) + "'";
  size_t at = header.find(quoted);
  if (at == std::string_view::npos) return {};
  at = header.find(':', at + quoted.size());
  if (at == std::string_view::npos) return {};
  std::string_view rest = header.substr(at + 1);
  const size_t end = rest.find_first_of(",}");
  return trim(rest.substr(0, end));
}

// The shape tuple: the text between the first '(' and the next ')', split
// at commas. Items must be plain non-negative decimals; blank items (the one
// after the trailing comma of (5,), the whole of ()) add no dimension.
bool parseShape(std::string_view header, std::vector<int64_t>& shape) {
  const size_t open = header.find('(');
  if (open == std::string_view::npos) return false;
  const size_t close = header.find(')', open);
  if (close == std::string_view::npos) return false;
  std::string_view items = header.substr(open + 1, close - open - 1);
  while (true) {
    const size_t comma = items.find(',');
    const std::string_view item = trim(items.substr(0, comma));
    if (!item.empty()) {
      int64_t value = 0;
      for (char c : item) {
        if (c < '0' || c > '9') return false;
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) {
          return false;
        }
      }
      shape.push_back(value);
    }
    if (comma == std::string_view::npos) break;
    items.remove_prefix(comma + 1);
  }
  return true;
}

// Ends the process as the reader's contract says, after saying why.
[[noreturn]] void fail(std::FILE* file, const char* path, const char* why) {
  SPDLOG_ERROR("loadNpy: Cannot read \"{}\": {}", path, why);
  if (file != nullptr) std::fclose(file);
  std::exit(2);
}

}  // namespace

Tensor loadNpy(const char* path) {
  // A pipe or a device would block the read or never end it.
  uint64_t fileSize = 0;
  std::FILE* file = path != nullptr ? qcommon::openRegularFile(path, fileSize) : nullptr;
  if (file == nullptr) fail(nullptr, path != nullptr ? path : "(null)", "the file cannot be opened.");
  unsigned char prefix[10];
  if (std::fread(prefix, 1, sizeof prefix, file) != sizeof prefix) fail(file, path, "the file is too short.");
  if (std::memcmp(prefix, kMagic, sizeof kMagic) != 0) fail(file, path, "it is not a .npy file.");
  // prefix[6], prefix[7]: the format version, not examined; a later
  // version's 4-byte length leaves NUL bytes at the start of the text.
  const size_t headerLength = prefix[8] | (static_cast<size_t>(prefix[9]) << 8);
  if (headerLength > kMaxHeader) fail(file, path, "the header is longer than 255 bytes.");
  char text[kMaxHeader];
  if (std::fread(text, 1, headerLength, file) != headerLength) fail(file, path, "the header is cut short.");
  const std::string_view header(text, strnlen(text, headerLength));

  // Anything but little-endian float32 in row-major order would load as
  // garbage that looks like data.
  const std::string_view descr = entryValue(header, "descr");
  if (descr != "'<f4'") fail(file, path, "the elements are not little-endian float32.");
  if (entryValue(header, "fortran_order") != "False") fail(file, path, "the elements are not in row-major order.");
  std::vector<int64_t> shape;
  if (!parseShape(header, shape)) fail(file, path, "the header holds no valid shape.");
  int64_t count = 0;
  int64_t bytes = 0;
  if (!checkedNumel(shape, &count) || __builtin_mul_overflow(count, int64_t{4}, &bytes)) {
    fail(file, path, "the shape is too large.");
  }
  // The file must hold every element before anything is allocated.
  const long here = std::ftell(file);
  if (here < 0) fail(file, path, "the file cannot be measured.");
  const uint64_t start = static_cast<uint64_t>(here);
  if (fileSize < start || fileSize - start < static_cast<uint64_t>(bytes)) fail(file, path, "the data are cut short.");
  Tensor out(shape, TensorOptions(kF32));
  if (!out.defined()) fail(file, path, "no memory for the elements.");
  if (bytes > 0 && std::fread(out.data_ptr(), 1, static_cast<size_t>(bytes), file) != static_cast<size_t>(bytes)) {
    fail(file, path, "the data are cut short.");
  }
  if constexpr (std::endian::native == std::endian::big) {
    auto* words = out.data_ptr<uint32_t>();
    for (int64_t i = 0; i < count; ++i) words[i] = __builtin_bswap32(words[i]);
  }
  std::fclose(file);
  return out;
}

}  // namespace quenlark::kestrel
