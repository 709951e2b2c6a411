#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kpx {

struct Metadatum;

// A small typed record carried as a metadata payload.
class StructuredMeta {
 public:
  virtual ~StructuredMeta() = default;

  // The record in its stored form.
  virtual std::vector<uint8_t> serialize() const = 0;
  // Sets the fields from the stored form. False, leaving the fields as they
  // were, when the bytes are shorter than the stored form.
  virtual bool deserialize(const std::vector<uint8_t>& bytes) = 0;

  // Reads the whole file at path as the stored form.
  bool load(const std::string& path);
  // Reads the size bytes at offset of the file at path (a payload left
  // inside the model file).
  bool load(const std::string& path, uint64_t offset, uint64_t size);
  // Reads the payload of one metadata entry, wherever it is kept: in memory,
  // inside the model file, or in a file of its own.
  bool load(const Metadatum& entry);

 protected:
  StructuredMeta() = default;
  StructuredMeta(const StructuredMeta&) = default;
  StructuredMeta& operator=(const StructuredMeta&) = default;
};

// Parameters for language models; three words, 12 bytes stored.
class MetaLLM : public StructuredMeta {
 public:
  static constexpr size_t kStoredSize = 12;

  std::vector<uint8_t> serialize() const override;
  bool deserialize(const std::vector<uint8_t>& bytes) override;

  uint32_t getWord0() const { return word0; }
  uint32_t getWord1() const { return word1; }
  uint32_t getWord2() const { return word2; }
  void setWord0(uint32_t value) { word0 = value; }
  void setWord1(uint32_t value) { word1 = value; }
  void setWord2(uint32_t value) { word2 = value; }

 private:
  uint32_t word0 = 0xffffffff;
  uint32_t word1 = 0xffffffff;
  uint32_t word2 = 0x7fffffff;
};

// Memory parameters; 32 bytes stored, in an order other than the fields'.
class MetaMemory : public StructuredMeta {
 public:
  static constexpr size_t kStoredSize = 32;

  std::vector<uint8_t> serialize() const override;
  bool deserialize(const std::vector<uint8_t>& bytes) override;

  uint32_t getWord0() const { return word0; }
  uint64_t getValue0() const { return value0; }
  uint64_t getValue1() const { return value1; }
  uint64_t getValue2() const { return value2; }
  bool getFlag0() const { return flag0; }
  bool getFlag1() const { return flag1; }
  void setWord0(uint32_t value) { word0 = value; }
  void setValue0(uint64_t value) { value0 = value; }
  void setValue1(uint64_t value) { value1 = value; }
  void setValue2(uint64_t value) { value2 = value; }
  void setFlag0(bool value) { flag0 = value; }
  void setFlag1(bool value) { flag1 = value; }

 private:
  uint32_t word0 = 0x7fffffff;
  uint64_t value1 = 0;
  uint64_t value2 = 0;
  bool flag1 = true;
  uint64_t value0 = 0xffffffffffffffffULL;
  bool flag0 = false;
};

// The record of the first entry flagged llm (or memory), or the defaults
// when no entry is so flagged.
MetaLLM findMetaLLM(const std::vector<Metadatum>& metadata);
MetaMemory findMetaMemory(const std::vector<Metadatum>& metadata);

}  // namespace kpx
