/*
 * Writes a model file so that an existing regular file is replaced only once the new content is
 * complete. writeModelFile() drives it: the constructor opens a temporary sibling, header and
 * records go through write(), which also sums the bytes, the sum is put into a slot reserved after
 * the header, and commit() renames the sibling over the destination. Failures are remembered in
 * failed_, so a caller may ignore single results and rely on commit(). Without a successful
 * commit, discard() removes the temporary file.
 */
#include "kpx/saver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <spdlog/spdlog.h>

#include "fs_bridge.h"
#include "kpx/loader.h"
#include "kpx/model.h"

namespace kpx {

namespace {

// The file that will finally carry the bytes: a symbolic link is followed,
// so that saving over a link replaces what it points at, not the link.
std::string resolveDestination(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

// Opens a new file with a free name beside the destination; permissions as
// for any newly created file (the umask applies).
FILE* openSibling(const std::string& destination, std::string& tempPath) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::random_device device;
  std::mt19937 engine(device());
  std::uniform_int_distribution<int> pick(0, 61);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = destination + ".saving-";
    for (int i = 0; i < 8; ++i) candidate += kAlphabet[pick(engine)];
    // O_EXCL refuses a name that is already taken, so no other file is overwritten; only that
    // failure is worth trying a new name.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return nullptr;
    }
    FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
      ::close(fd);
      ::unlink(candidate.c_str());
      return nullptr;
    }
    tempPath = candidate;
    return file;
  }
  return nullptr;
}

}  // namespace

Saver::Saver(const std::string& path) : path_(path) {
  struct stat st {};
  const std::string destination = resolveDestination(path);
  const bool exists = ::stat(destination.c_str(), &st) == 0;
  if (!exists) st.st_mode = 0;
  // A device or pipe is not to be replaced by a rename, so it is written directly. tempPath_ then
  // stays empty, which makes commit() skip the fsync and the rename.
  if (exists && !S_ISREG(st.st_mode)) {
    file_ = std::fopen(destination.c_str(), "wb");
  } else {
    file_ = openSibling(destination, tempPath_);
    // The replacement keeps the permissions of the file it replaces.
    if (file_ != nullptr && S_ISREG(st.st_mode)) ::fchmod(::fileno(file_), st.st_mode & 07777);
  }
  if (file_ == nullptr) SPDLOG_ERROR("Failed to open {} for writing: {}", path, std::strerror(errno));
}

Saver::~Saver() { discard(); }

void Saver::discard() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!tempPath_.empty()) {
    ::unlink(tempPath_.c_str());
    tempPath_.clear();
  }
}

// Bytes count towards the checksum only once fwrite has taken them all: in the sub-sum while one
// is active, otherwise in the total. A length of 0 succeeds even without an open file.
bool Saver::write(const void* bytes, size_t length) {
  if (length == 0) return true;
  if (file_ == nullptr || std::fwrite(bytes, 1, length, file_) != length) {
    SPDLOG_ERROR("Failed to write, path({})", path_);
    failed_ = true;
    return false;
  }
  const uint32_t sum = byteSum(bytes, length);
  if (subSumActive_) {
    subSum_ += sum;
  } else {
    total_ += sum;
  }
  return true;
}

// The shifts fix the byte order as little-endian on any host: 0x01020304 is stored as 04 03 02 01.
bool Saver::writeWord(uint32_t word) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                            static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
  return write(bytes, sizeof bytes);
}

bool Saver::writeU64(uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return write(bytes, sizeof bytes);
}

bool Saver::writeI32(int32_t value) { return writeWord(static_cast<uint32_t>(value)); }

bool Saver::writeFloat(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return writeWord(bits);
}

bool Saver::writeByte(uint8_t value) { return write(&value, 1); }

bool Saver::writeString(const std::string& text) {
  if (text.size() > UINT32_MAX) {
    SPDLOG_ERROR("Failed to write, path({}): a text of {} bytes does not fit its length word", path_, text.size());
    failed_ = true;
    return false;
  }
  const bool lengthWritten = writeWord(static_cast<uint32_t>(text.size()));
  return write(text.data(), text.size()) && lengthWritten;
}

// In place, offset and size select a range of the file. Otherwise offset is ignored and a size of
// 0 means the whole file.
bool Saver::writePayloadFile(const std::string& payloadPath, bool inPlace, uint64_t offset, uint64_t size) {
  uint64_t fileSize = 0;
  FILE* in = openRegularFile(payloadPath, fileSize);
  bool ok = in != nullptr;
  if (!inPlace) {
    offset = 0;
    if (size == 0) size = fileSize;
  }
  // The offset is checked first so that the subtraction cannot wrap, and offset + size is not
  // formed because it could overflow. In a file of 100 bytes, offset 90 with size 20 fails, since
  // only 10 bytes remain.
  ok = ok && offset <= fileSize && size <= fileSize - offset &&
       ::fseeko(in, static_cast<off_t>(offset), SEEK_SET) == 0;
  if (!ok) {
    SPDLOG_ERROR("Failed to read payload {}: {} bytes at offset {} are not in the file", payloadPath, size, offset);
  }
  std::vector<uint8_t> chunk(ok ? std::min<uint64_t>(size, kChunkSize) : 0);
  for (uint64_t done = 0; ok && done < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
    if (std::fread(chunk.data(), 1, want, in) != want) {
      SPDLOG_ERROR("Failed to read payload {} at offset {}", payloadPath, offset + done);
      ok = false;
      break;
    }
    ok = write(chunk.data(), want);
    done += want;
  }
  if (in != nullptr) std::fclose(in);
  if (!ok) failed_ = true;
  return ok;
}

void Saver::markChecksumSlot() {
  if (file_ == nullptr) return;
  const off_t position = ::ftello(file_);
  checksumSlot_ = position < 0 ? 0 : static_cast<uint64_t>(position);
}

// Goes around write() so that the checksum does not count itself. It leaves the file position just
// behind the slot, so it has to come after the last record.
bool Saver::writeChecksum() {
  const uint8_t bytes[4] = {static_cast<uint8_t>(total_), static_cast<uint8_t>(total_ >> 8),
                            static_cast<uint8_t>(total_ >> 16), static_cast<uint8_t>(total_ >> 24)};
  if (file_ == nullptr || ::fseeko(file_, static_cast<off_t>(checksumSlot_), SEEK_SET) != 0 ||
      std::fwrite(bytes, 1, sizeof bytes, file_) != sizeof bytes) {
    SPDLOG_ERROR("Failed to write, path({})", path_);
    failed_ = true;
    return false;
  }
  return true;
}

void Saver::beginSubChecksum() {
  subSum_ = 0;
  subSumActive_ = true;
}

// Adds the section's sum to the total, so its bytes count in both. Sections cannot nest, as
// beginSubChecksum() starts again from 0.
uint32_t Saver::endSubChecksum() {
  subSumActive_ = false;
  total_ += subSum_;
  return subSum_;
}

bool Saver::commit() {
  if (file_ == nullptr) return false;
  // Write errors of buffered bytes (a full disk) only show when the buffer
  // is flushed and the file closed; both must be checked.
  bool ok = !failed_ && std::fflush(file_) == 0;
  // Synced before the rename, so that after a crash the destination's name does not lead to
  // content that never reached the disk.
  if (ok && !tempPath_.empty()) ok = ::fsync(::fileno(file_)) == 0;
  // fclose stands first so that it runs even when an earlier step has failed.
  ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  if (!ok) SPDLOG_ERROR("Failed to write, path({})", path_);
  if (ok && !tempPath_.empty()) {
    ok = ::rename(tempPath_.c_str(), resolveDestination(path_).c_str()) == 0;
    if (!ok) SPDLOG_ERROR("Failed to write, path({}): {}", path_, std::strerror(errno));
  }
  // After the rename the temporary name is gone, so discard() must have nothing to unlink; on
  // failure the name stays set and discard() deletes the leftover.
  if (ok) tempPath_.clear();
  failed_ = failed_ || !ok;
  discard();
  return ok;
}

// The sum wraps modulo 2^32 and does not depend on how the bytes are split into writes: ff and 02
// give 257 in one call or two.
uint32_t byteSum(const void* bytes, size_t length) {
  const auto* data = static_cast<const uint8_t*>(bytes);
  uint32_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum += data[i];
  return sum;
}

bool saveKPXHeader(const Model& model, Saver& saver, uint32_t formatVersion, HeaderForm form) {
  bool ok = saver.writeWord(kMagic);
  ok = saver.writeWord(formatVersion) && ok;
  ok = saver.writeWord(static_cast<uint32_t>(model.getTargetHardware())) && ok;
  ok = saver.writeWord(model.getCompilerVersion()) && ok;
  if (form == HeaderForm::V6ToV7) ok = saver.writeWord(model.getHeaderWord()) && ok;
  return ok;
}

bool writeModelFile(const std::string& path, const Model& model, uint32_t formatVersion, HeaderForm form,
                    const std::function<bool(Saver&)>& writeRecords) {
  // Nothing is created before the model is known to be complete.
  if (!model.verify()) return false;
  Saver saver(path);
  if (!saver.isOpen()) return false;
  saveKPXHeader(model, saver, formatVersion, form);
  saver.markChecksumSlot();
  // Placeholder for the checksum; its zero bytes add nothing to the sum. markChecksumSlot() must
  // run just before it to record this position.
  saver.writeWord(0);
  if (!writeRecords(saver)) return false;
  if (!saver.writeChecksum()) return false;
  return saver.commit();
}

}  // namespace kpx
