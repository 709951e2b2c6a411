#pragma once

// The description of one kind of NPU hardware: its names and version number,
// its clusters and cores with each core's memory-region addresses, the
// indirect-address tables, the capability flags of its processing modules,
// its switches and its numeric properties. Built once from the description
// the library carries for a hardware name, then only read.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quenlark {

class Platform;

namespace hwdep {
class Parser;
// Builds a description from a caller's blob instead of a carried one; for
// tests that feed altered blobs through the same construction path.
Platform parsePlatformBlob(const std::string& hwName, const uint8_t* blob, uint32_t blobSize);
}  // namespace hwdep

namespace constant::platform {

// Cluster values fill the upper half of a 32-bit word, as in the public
// enumeration; a third cluster of a blob would simply be 0x30000.
enum class Cluster : uint32_t {
  Cluster0 = 0x10000,
  Cluster1 = 0x20000,
  Error = 0x7fff0000,  // an unset cluster
};

enum class Core : uint32_t {
  Core0 = 1,
  Core1 = 2,
  Core2 = 3,
  Core3 = 4,
  MultiCore = 0xfffd,   // the multi-core group, addressed through the global core
  GlobalCore = 0xfffe,  // the cluster's global core
  Error = 0xffff,       // an unset core
};

enum class MemorySection : uint32_t {
  IMEM = 0,
  CLMEM = 1,
  DLMEM = 2,
  ALMEM = 3,
  DAMEM = 4,
  CAMEM = 5,
  AAMEM = 6,
  DDR = 7,
  DDRIMEM = 8,
  DDRCLMEM = 9,
  DDRDLMEM = 10,
  DDRWEIGHT = 11,
  BUFFER = 12,
  BUFFERSE0 = 13,
  BUFFERSE1 = 14,
  BUFFERSE2 = 15,
  BUFFERJOKER = 16,
  WMEM = 17,
  SMEM = 18,
  BRAM = 19,
  SRAMWMEM = 20,
  SRAMACT = 21,
  SRAMWEIGHT = 22,
  GLOBALIMEM = 23,
  STATUS_REGISTER = 24,
  CONTROL_REGISTER = 25,
  SRAM = 26,
  IMEMINIT = 27,
  IMEMINITSTART = 28,
  DDRSRAM = 29,
  RMEM = 30,
  GLOBALRMEM = 31,
  L3SRAM = 32,
  LMEM = 33,
  Error = 0x7fffffff,  // no section, where a conversion finds none
};

// Key of the indirect-address tables: a base address per section, a step per
// core index and a step per cluster index.
enum class IndirectAddressType : uint32_t {
  Base = 0,
  CoreStep = 1,
  ClusterStep = 2,
};

// The kind of a processing module.
enum class ModuleType : uint32_t {
  Default = 0,
  Conv = 1,
  DConv = 2,
  MaxPool = 3,
  Add = 4,
  Transpose = 5,
  Resize = 6,
  Multifunction = 7,
  TopK = 8,
};

// "cluster0", "cluster1", otherwise "Error".
std::string toString(Cluster cluster);
// "core0" to "core3", "multicore", "globalcore", otherwise the empty text.
std::string toString(Core core);
// The section's name ("Status Register", "Control Register" for the two
// registers), otherwise "Error".
std::string toString(MemorySection section);
// "Default" to "TopK", otherwise "Error".
std::string toString(ModuleType type);

}  // namespace constant::platform

class Platform {
 public:
  using Cluster = constant::platform::Cluster;
  using Core = constant::platform::Core;
  using MemorySection = constant::platform::MemorySection;
  using IndirectAddressType = constant::platform::IndirectAddressType;
  using ModuleType = constant::platform::ModuleType;

  // The naming of a core that the oldest blobs and the legacy queries use.
  enum class CoreName : uint32_t {
    GlobalCore = 0,
    Core0 = 1,
    Core1 = 2,
    Core2 = 3,
    Core3 = 4,
  };
  // 0 gives the global core, 1 to 4 the numbered cores, anything else 0xffff.
  static Core toCore(CoreName name);

  static constexpr size_t kModuleFlagCount = 15;
  static constexpr size_t kSystemWordCount = 2;
  static constexpr size_t kLegacyAddressCount = 3;
  static constexpr size_t kGlobalWordCount = 4;
  static constexpr size_t kSwitchCount = 26;
  static constexpr size_t kPropertyCount = 64;
  static constexpr size_t kCswWordCount = 5;
  static constexpr size_t kHasRmemSwitch = 16;
  static constexpr size_t kSizePEInputProperty = 8;
  static constexpr size_t kSizePEOutputProperty = 9;

  // Filler of members that the blob's version does not give.
  static constexpr uint32_t kDead32 = 0xdeadc0de;
  static constexpr uint64_t kDead64 = 0xdeadc0dedeadc0deULL;
  static constexpr int32_t kUnset32 = 0x7fffffff;

  // One processing-module kind and its capability flags.
  class Module {
   public:
    explicit Module(ModuleType type = ModuleType::Default) : type_(type) {}
    ModuleType getType() const { return type_; }
    // Index 0..14; throws std::out_of_range outside.
    bool getFlag(size_t index) const { return flags_.at(index); }
    void setFlag(size_t index, bool value) { flags_.at(index) = value; }

   private:
    ModuleType type_;
    std::array<bool, kModuleFlagCount> flags_{};
  };

  class ClusterInfo;

  // One core of a cluster and its memory-region addresses.
  class CoreInfo {
   public:
    CoreInfo() = default;
    CoreInfo(const ClusterInfo* owner, Core core) : core_(core), cluster_(owner) {}

    Core getCore() const { return core_; }
    // The cluster record that holds this core; null for a record that was
    // inserted empty and never filled.
    const ClusterInfo* getOwner() const { return cluster_; }
    // The stored address, all ones included; 0 when the section has no entry.
    uint64_t getAddress(MemorySection section) const;
    bool setAddress(MemorySection section, uint64_t address);
    const std::map<MemorySection, uint64_t>& getAddresses() const { return addresses_; }
    const std::vector<uint64_t>& getExtraWords() const { return extraWords_; }
    // Replaces the extra words and returns a copy of the whole record.
    CoreInfo setExtraWords(const std::vector<uint64_t>& words);
    // Two characters: the cluster ("0", "1") and the core ("0".."3", "m",
    // "x"); "Cluster Error" or "Core Error" when either is not one of those,
    // and "Cluster Error" for a record without owner.
    std::string getTargetId() const;

   private:
    friend class ClusterInfo;
    Core core_ = Core::Error;
    const ClusterInfo* cluster_ = nullptr;
    std::vector<uint64_t> extraWords_;
    std::map<MemorySection, uint64_t> addresses_;
  };

  // One cluster and its cores. A copy (or a moved-to record) re-points the
  // owner of the cores that belonged to the source at itself, so a copied
  // description never refers back into the one it was copied from.
  class ClusterInfo {
   public:
    ClusterInfo() = default;
    explicit ClusterInfo(Cluster cluster) : cluster_(cluster) {}
    ClusterInfo(const ClusterInfo& other);
    ClusterInfo(ClusterInfo&& other) noexcept;
    ClusterInfo& operator=(const ClusterInfo& other);
    ClusterInfo& operator=(ClusterInfo&& other) noexcept;
    ~ClusterInfo() = default;

    Cluster getCluster() const { return cluster_; }
    // Keys of the cores, ascending (the multi-core group and the global core
    // come after the numbered cores).
    std::vector<Core> getCores() const;
    // Throws std::out_of_range("map::at") when absent; the multi-core group
    // is answered with the global core's record.
    const CoreInfo& getCoreInfo(Core core) const;
    // Inserts an empty record (core 0xffff, no owner) when absent; the
    // multi-core group is answered with the global core's record.
    CoreInfo& getOrAddCoreInfo(Core core);
    // Stores a copy under exactly this key, replacing an existing entry.
    bool setCoreInfo(Core core, const CoreInfo& info);

   private:
    void adoptCoresOf(const ClusterInfo* previousOwner);

    Cluster cluster_ = Cluster::Error;
    std::map<Core, CoreInfo> cores_;
  };

  using ClusterMap = std::map<Cluster, ClusterInfo>;
  using ModuleMap = std::map<ModuleType, Module>;
  using IndirectAddressMap = std::map<IndirectAddressType, std::map<MemorySection, int64_t>>;

  // Builds the description carried for this hardware name.
  // Throws std::invalid_argument for a name without description and
  // std::runtime_error when its blob cannot be read.
  explicit Platform(const std::string& hwName);
  ~Platform();
  Platform(const Platform&) = default;
  Platform(Platform&&) noexcept = default;
  Platform& operator=(const Platform&) = default;
  Platform& operator=(Platform&&) noexcept = default;

  // The names of every carried description, in the order of the table.
  static std::vector<std::string> getAvailableHardwareNames();

  const uint8_t* getBlob() const { return blob_; }
  uint32_t getBlobSize() const { return blobSize_; }
  uint32_t getVersion() const { return version_; }

  std::string getVendor() const { return vendor_; }
  std::string getDescription() const { return description_; }
  std::string getHardwareName() const { return hardwareName_; }
  bool setVendor(const std::string& value);
  bool setDescription(const std::string& value);
  bool setHardwareName(const std::string& value);

  // In the numbering of the model file's target-hardware field.
  int32_t getHardwareVersion() const { return hardwareVersion_; }
  bool setHardwareVersion(int32_t value);

  int32_t getOverviewWord0() const { return overviewWord0_; }
  bool setOverviewWord0(int32_t value);
  bool getOverviewFlag9() const { return overviewFlag9_; }
  bool setOverviewFlag9(bool value);
  bool getOverviewFlag18() const { return overviewFlag18_; }
  bool setOverviewFlag18(bool value);
  bool getOverviewFlag19() const { return overviewFlag19_; }
  bool setOverviewFlag19(bool value);
  int32_t getOverviewWord10() const { return overviewWord10_; }
  bool setOverviewWord10(int32_t value);
  int32_t getOverviewByte8() const { return overviewByte8_; }
  bool setOverviewByte8(int32_t value);
  int32_t getOverviewWord14() const { return overviewWord14_; }
  bool setOverviewWord14(int32_t value);

  // The numbered members; an index outside the member's range throws
  // std::out_of_range.
  uint64_t getSystemWord(size_t index) const { return systemWords_.at(index); }
  bool setSystemWord(size_t index, uint64_t value);
  uint64_t getLegacyAddress(size_t index) const { return legacyAddresses_.at(index); }
  bool setLegacyAddress(size_t index, uint64_t value);
  int32_t getGlobalWord(size_t index) const { return globalWords_.at(index); }
  bool setGlobalWord(size_t index, int32_t value);
  // [0] is an unsigned word, [1] a signed one; both travel as 64-bit here.
  int64_t getLegacyWord(size_t index) const;
  bool setLegacyWord(size_t index, int64_t value);
  bool getSwitch(size_t index) const { return switches_.at(index); }
  bool setSwitch(size_t index, bool value);
  bool hasRmem() const { return switches_[kHasRmemSwitch]; }
  bool setHasRmem(bool value);
  uint64_t getPropertyValue(size_t index) const { return properties_.at(index); }
  bool setPropertyValue(size_t index, uint64_t value);
  uint64_t getSizePEInput() const { return properties_[kSizePEInputProperty]; }
  uint64_t getSizePEOutput() const { return properties_[kSizePEOutputProperty]; }
  int32_t getCswWord(size_t index) const { return cswWords_.at(index); }
  bool setCswWord(size_t index, int32_t value);

  // Throws std::out_of_range("map::at") when the cluster is absent.
  const ClusterInfo& getClusterInfo(Cluster cluster) const;
  // Inserts a record of the unset cluster value under the key when absent.
  ClusterInfo& getOrAddClusterInfo(Cluster cluster);
  // Keys of the clusters, ascending.
  std::vector<Cluster> getClusters() const;
  ClusterMap& getClusterInfoMap() { return clusters_; }
  const ClusterMap& getClusterInfoMap() const { return clusters_; }
  ModuleMap& getModuleMap() { return modules_; }
  const ModuleMap& getModuleMap() const { return modules_; }

  // Throws std::out_of_range("map::at") when the type or the section has no
  // entry.
  int64_t getIndirectAddress(IndirectAddressType type, MemorySection section) const;
  // Creates the type's table when absent; inserts or overwrites.
  bool setIndirectAddress(IndirectAddressType type, MemorySection section, int64_t value);
  const IndirectAddressMap& getIndirectAddressMap() const { return indirectAddresses_; }

  // One getter and setter per section, with the section fixed.
#define HWDEP_INDIRECT_GETTER(Name, Section)                         \
  int64_t getIndirectAddress##Name(IndirectAddressType type) const { \
    return getIndirectAddress(type, MemorySection::Section);         \
  }
#define HWDEP_INDIRECT_SETTER(Name, Section)                               \
  bool setIndirectAddress##Name(IndirectAddressType type, int64_t value) { \
    return setIndirectAddress(type, MemorySection::Section, value);        \
  }
#define HWDEP_INDIRECT_PAIR(Name, Section) HWDEP_INDIRECT_GETTER(Name, Section) HWDEP_INDIRECT_SETTER(Name, Section)
  HWDEP_INDIRECT_PAIR(Buffer, BUFFER)
  HWDEP_INDIRECT_PAIR(BufferSe0, BUFFERSE0)
  HWDEP_INDIRECT_PAIR(BufferSe1, BUFFERSE1)
  HWDEP_INDIRECT_PAIR(BufferSe2, BUFFERSE2)
  HWDEP_INDIRECT_PAIR(BufferJoker, BUFFERJOKER)
  HWDEP_INDIRECT_PAIR(Wmem, WMEM)
  HWDEP_INDIRECT_PAIR(Ddr, DDR)
  HWDEP_INDIRECT_PAIR(Imem, IMEM)
  HWDEP_INDIRECT_PAIR(Dlmem, DLMEM)
  HWDEP_INDIRECT_PAIR(Clmem, CLMEM)
  HWDEP_INDIRECT_PAIR(Almem, ALMEM)
  HWDEP_INDIRECT_PAIR(Damem, DAMEM)
  HWDEP_INDIRECT_PAIR(Camem, CAMEM)
  HWDEP_INDIRECT_PAIR(Aamem, AAMEM)
  HWDEP_INDIRECT_PAIR(Smem, SMEM)
  HWDEP_INDIRECT_PAIR(SramWmem, SRAMWMEM)
  HWDEP_INDIRECT_PAIR(SramAct, SRAMACT)
  HWDEP_INDIRECT_PAIR(SramWeight, SRAMWEIGHT)
  HWDEP_INDIRECT_PAIR(StatusRegister, STATUS_REGISTER)
  HWDEP_INDIRECT_PAIR(ControlRegister, CONTROL_REGISTER)
  HWDEP_INDIRECT_PAIR(GlobalImem, GLOBALIMEM)
  HWDEP_INDIRECT_PAIR(Sram, SRAM)
  HWDEP_INDIRECT_GETTER(Rmem, RMEM)  // there is no setter for RMEM
  HWDEP_INDIRECT_PAIR(GlobalRmem, GLOBALRMEM)
  HWDEP_INDIRECT_PAIR(L3Sram, L3SRAM)
  HWDEP_INDIRECT_PAIR(Lmem, LMEM)
#undef HWDEP_INDIRECT_PAIR
#undef HWDEP_INDIRECT_SETTER
#undef HWDEP_INDIRECT_GETTER

  // Oldest blobs only: where each core's record lies, counted from byte 4.
  const std::map<CoreName, uint32_t>& getCoreRecordOffsets() const { return coreRecordOffsets_; }

  // Logs the clusters, their cores and fourteen addresses of each core as a
  // tree, one info record per line.
  void print() const;

  // The queries in the terms of the oldest blob format. A property id is the
  // value's position in such a blob, counted after the version word; the
  // answer is its lower 32 bits (a switch as 0 or 1), or 0xffffffff, logged,
  // for an id that names no property.
  uint32_t getProperty(uint32_t id) const;
  // The core names of cluster 0, ascending; throws std::out_of_range
  // ("map::at") without cluster 0. Deprecated.
  std::vector<CoreName> getCoreCapability() const;
  // The value of a record slot (8 to 176) of a core of cluster 0: base plus
  // the core's address of the slot's section (base alone when the core has
  // none), or for the slots 144 to 176 the description-wide value kept for
  // them. Adds an empty cluster 0 when there is none.
  uint64_t getSlotAddress(uint32_t coreName, uint32_t slot, uint64_t base);
  // The section of a record slot, or MemorySection::Error.
  static MemorySection toMemorySection(uint32_t slot);
  // The word where the oldest blobs keep their record count (byte 212); 0 for
  // a blob too short to hold it.
  uint32_t getCoreRecordCount() const;

 private:
  friend Platform hwdep::parsePlatformBlob(const std::string&, const uint8_t*, uint32_t);
  struct FromBlob {};
  // The construction after the name lookup, shared with the test seam.
  Platform(FromBlob, const std::string& hwName, const uint8_t* blob, uint32_t blobSize);
  void presetIndirectAddresses();
  // Reads the version word and lets that version's reader fill the object.
  bool parse();

  template <typename T, size_t N>
  static constexpr std::array<T, N> filledWith(T value) {
    std::array<T, N> values{};
    values.fill(value);
    return values;
  }

  const uint8_t* blob_ = nullptr;  // not owned: the library's static table
  uint32_t blobSize_ = 0;
  uint32_t version_ = kDead32;
  std::string vendor_;
  std::string description_;
  std::string hardwareName_;
  int32_t overviewWord0_ = static_cast<int32_t>(kDead32);
  int32_t hardwareVersion_ = static_cast<int32_t>(kDead32);
  bool overviewFlag9_ = false;
  bool overviewFlag18_ = false;
  bool overviewFlag19_ = false;
  int32_t overviewWord10_ = static_cast<int32_t>(kDead32);
  int32_t overviewByte8_ = kUnset32;
  int32_t overviewWord14_ = kUnset32;
  IndirectAddressMap indirectAddresses_;
  ClusterMap clusters_;
  ModuleMap modules_;
  std::array<uint64_t, kSystemWordCount> systemWords_ = filledWith<uint64_t, kSystemWordCount>(kDead64);
  std::array<uint64_t, kLegacyAddressCount> legacyAddresses_ = filledWith<uint64_t, kLegacyAddressCount>(kDead64);
  std::array<int32_t, kGlobalWordCount> globalWords_ =
      filledWith<int32_t, kGlobalWordCount>(static_cast<int32_t>(kDead32));
  uint32_t legacyWord0_ = kDead32;
  int32_t legacyWord1_ = kUnset32;
  std::array<bool, kSwitchCount> switches_{};
  std::array<uint64_t, kPropertyCount> properties_ = filledWith<uint64_t, kPropertyCount>(kDead64);
  std::array<int32_t, kCswWordCount> cswWords_{};
  std::map<CoreName, uint32_t> coreRecordOffsets_;
};

}  // namespace quenlark
