/*
 * Runs Accelerator::create against made-up machines and checks which card it opens, what it
 * reports and what it logs. A Machine lists the cards, probesOf turns it into scan and factory
 * functions, and ScopedDeviceProbes puts these in place for the length of a scope. The factories
 * hand out RecordingDriver objects that share one FactoryJournal with the test, so opened cards
 * and register writes can be read back afterwards. The probes, and the visible-devices variable
 * where a test sets it, must be in place before create is called.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/acc_impl.h"
#include "device/device.h"
#include "log_capture.h"
#include "quenlark/accelerator.h"
#include "scoped_env.h"
#include "machine_scan.h"

using quenlark::Accelerator;
using quenlark::AcceleratorImpl;
using quenlark::DeviceProbes;
using quenlark::StatusCode;

namespace {

using namespace devtest;

// What the fake factories saw and what the opened drivers were asked.
struct FactoryJournal {
  // One successful factory call. The index is the one the factory was given, after any mapping
  // through the visible list; usb is false for every tarsa card.
  struct Opened {
    std::string family;
    int kind;
    int index;
    bool usb;
  };
  // In the order of opening; refused calls leave no entry, so an empty list means that no driver
  // was handed out.
  std::vector<Opened> opened;
  std::vector<std::pair<uint64_t, uint32_t>> registerWrites;
};

// Stands in for a card: memory transfers touch no buffer and report the full count as done, while
// register writes go to the journal and report 4, the size of the value in bytes.
class RecordingDriver : public quenlark::Driver {
 public:
  explicit RecordingDriver(std::shared_ptr<FactoryJournal> journal) : journal_(std::move(journal)) {}
  uint64_t getMemoryAlignment() override { return 4096; }
  uint64_t writeMemoryBuffer(uint64_t, uint64_t, uint64_t count, const void*) override { return count; }
  uint64_t readMemoryBuffer(uint64_t, uint64_t, uint64_t count, void*) override { return count; }
  uint32_t writeRegister32(uint64_t address, uint32_t value) override {
    journal_->registerWrites.emplace_back(address, value);
    return 4;
  }

 private:
  // Shared, because the factories, the drivers and the test all hold the journal and may let go of
  // it in any order.
  std::shared_ptr<FactoryJournal> journal_;
};

// A machine whose factories open the index-th card of a kind, as the device
// classes do, and fail with Driver_NotInitialized past the last one.
DeviceProbes probesOf(const Machine& m, std::shared_ptr<FactoryJournal> journal) {
  // A kind missing from the scan counts as zero cards, so the range check in the factories refuses
  // every index for it.
  auto count = [](const DeviceProbes::Scan& scan, int kind) -> int {
    const auto it = scan.find(kind);
    return it == scan.end() ? 0 : static_cast<int>(it->second.size());
  };
  DeviceProbes probes;
  // The machine is captured by value, so the probes do not depend on the argument still existing
  // when they are called.
  probes.scanTarsa = [m] { return m.tarsa; };
  probes.scanBellmir = [m](bool usb) { return usb ? m.usb : m.bellmir; };
  probes.createTarsa = [m, journal, count](int kind, int index,
                                           StatusCode& status) -> std::unique_ptr<quenlark::Driver> {
    if (index < 0 || index >= count(m.tarsa, kind)) {
      status = StatusCode::Driver_NotInitialized;
      return nullptr;
    }
    journal->opened.push_back({"tarsa", kind, index, false});
    status = StatusCode::OK;
    return std::make_unique<RecordingDriver>(journal);
  };
  probes.createBellmir = [m, journal, count](int kind, int index, bool usb,
                                             StatusCode& status) -> std::unique_ptr<quenlark::Driver> {
    // The usb flag picks the card list as well as the label: index 1 of kind 0 exists on kUsbRA
    // only when usb is true.
    if (index < 0 || index >= count(usb ? m.usb : m.bellmir, kind)) {
      status = StatusCode::Driver_NotInitialized;
      return nullptr;
    }
    journal->opened.push_back({"bellmir", kind, index, usb});
    status = StatusCode::OK;
    return std::make_unique<RecordingDriver>(journal);
  };
  return probes;
}

// The three members are the tarsa, bellmir and usb cards, each mapping a kind to its card numbers;
// here kind 1 has cards 0 to 3.
const Machine kFourTarsa{{{1, {0, 1, 2, 3}}}, {}, {}};
const Machine kTwoBellmirRB{{}, {{1, {0, 1}}}, {}};
const Machine kTarsaAndBellmir{{{1, {0}}}, {{1, {0}}}, {}};
const Machine kUsbRA{{}, {}, {{0, {0, 1}}}};

constexpr const char* kNotCreated = "Accelerator not created.";

TEST(AcceleratorCreateTest, OpensTheSelectedCardOrFailsWithItsReason) {
  struct Case {
    const char* what;
    Machine machine;
    std::string name;
    int devNo;
    std::optional<std::string> visible;
    StatusCode status;
    // Empty when creation must fail; the loop uses this to choose which half of the checks
    // applies.
    std::optional<FactoryJournal::Opened> opened;
    std::vector<std::string> errors;  // besides "Accelerator not created."
  };
  const char* const kMultiple = "`ZKRUNTIME_VISIBLE_DEVICES` is not supported in multiple devices.";
  // With the list 3,1 number 0 leads to card 3 and number 1 to card 1, while number 2 lies past
  // the end. A list of 7 names an index the factory would refuse, since only 0 to 3 exist, and
  // that case expects no message beyond the common one. With two card types present, even a list
  // of one entry is refused.
  const Case cases[] = {
      {"auto, first tarsa", kFourTarsa, "auto", 0, std::nullopt, StatusCode::OK, {{"tarsa", 1, 0, false}}, {}},
      {"family, third tarsa", kFourTarsa, "TARSA", 2, std::nullopt, StatusCode::OK, {{"tarsa", 1, 2, false}}, {}},
      {"bellmir-rb, second card", kTwoBellmirRB, "bellmir", 1, std::nullopt, StatusCode::OK,
       {{"bellmir", 1, 1, false}}, {}},
      {"usb card", kUsbRA, "bellmir-usb", 1, std::nullopt, StatusCode::OK, {{"bellmir", 0, 1, true}}, {}},
      {"the list maps the number", kFourTarsa, "auto", 1, "3,1", StatusCode::OK, {{"tarsa", 1, 1, false}}, {}},
      {"first position of the list", kFourTarsa, "auto", 0, "3,1", StatusCode::OK, {{"tarsa", 1, 3, false}}, {}},
      {"0 counts as unset", kFourTarsa, "auto", 2, "0", StatusCode::OK, {{"tarsa", 1, 2, false}}, {}},
      {"empty counts as unset", kFourTarsa, "auto", 3, "", StatusCode::OK, {{"tarsa", 1, 3, false}}, {}},
      {"past the list", kFourTarsa, "auto", 2, "3,1", StatusCode::Driver_NotInitialized, std::nullopt,
       {"Device #2 is not visible (ZKRUNTIME_VISIBLE_DEVICES='3,1'). Please make sure that "
        "`ZKRUNTIME_VISIBLE_DEVICES` is properly set."}},
      {"negative number", kFourTarsa, "auto", -1, "3,1", StatusCode::Driver_NotInitialized, std::nullopt,
       {"Device #-1 is not visible (ZKRUNTIME_VISIBLE_DEVICES='3,1'). Please make sure that "
        "`ZKRUNTIME_VISIBLE_DEVICES` is properly set."}},
      {"duplicate entries", kFourTarsa, "auto", 0, "1,1", StatusCode::Driver_NotInitialized, std::nullopt,
       {"Duplicate device IDs found in ZKRUNTIME_VISIBLE_DEVICES='1,1'"}},
      {"list names an absent card", kFourTarsa, "auto", 0, "7", StatusCode::Driver_NotInitialized, std::nullopt, {}},
      {"two types, exact name", kTarsaAndBellmir, "bellmir-rb", 0, "0,1", StatusCode::Driver_NotInitialized,
       std::nullopt, {kMultiple}},
      {"two types, tarsa", kTarsaAndBellmir, "tarsa-rb", 0, "1", StatusCode::Driver_NotInitialized, std::nullopt,
       {kMultiple}},
      {"two types without the list", kTarsaAndBellmir, "bellmir-rb", 0, std::nullopt, StatusCode::OK,
       {{"bellmir", 1, 0, false}}, {}},
      {"nothing present", kNoCards, "auto", 0, std::nullopt, StatusCode::Acc_DeviceNotFound, std::nullopt,
       {"No NPU device found in the system."}},
      {"exact name, no card", kNoCards, "tarsa-rb", 0, std::nullopt, StatusCode::Driver_NotInitialized, std::nullopt,
       {}},
      {"card number past the last", kTwoBellmirRB, "bellmir-rb", 2, std::nullopt, StatusCode::Driver_NotInitialized,
       std::nullopt, {}},
      {"unknown name", kFourTarsa, "tarsa-ra", 0, std::nullopt, StatusCode::Acc_UnknownDevice, std::nullopt,
       {"Unknown or unsupported device \"tarsa-ra\". Supported: [auto, tarsa, tarsa-rb, bellmir, bellmir-ra, "
        "bellmir-rb, bellmir-usb, bellmir-ra-usb, bellmir-rb-usb]."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Journal, probes, variable and log are rebuilt for each case and declared before the
    // accelerator, so it is destroyed while they are still in place.
    auto journal = std::make_shared<FactoryJournal>();
    quenlark::ScopedDeviceProbes machine(probesOf(c.machine, journal));
    zktest::ScopedEnv env("ZKRUNTIME_VISIBLE_DEVICES", c.visible);
    zktest::LogCapture log;
    // Starts as a code no case expects, so a create that leaves the status untouched is noticed.
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<Accelerator> acc = Accelerator::create(c.name, c.devNo, status);
    EXPECT_EQ(status, c.status);
    for (const std::string& error : c.errors) EXPECT_TRUE(log.contains(spdlog::level::err, error)) << error;
    if (!c.opened) {
      EXPECT_EQ(acc, nullptr);
      EXPECT_TRUE(journal->opened.empty());
      EXPECT_TRUE(log.contains(spdlog::level::err, kNotCreated));
      // The checks below read c.opened and acc, which are both empty here.
      continue;
    }
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(log.count(spdlog::level::err), 0u);
    ASSERT_EQ(journal->opened.size(), 1u);
    EXPECT_EQ(journal->opened[0].family, c.opened->family);
    EXPECT_EQ(journal->opened[0].kind, c.opened->kind);
    EXPECT_EQ(journal->opened[0].index, c.opened->index);
    EXPECT_EQ(journal->opened[0].usb, c.opened->usb);
    // The number the caller gave, not the one the list mapped it to.
    EXPECT_EQ(acc->getImpl()->deviceNumber(), c.devNo);
    ASSERT_NE(acc->getImpl()->platform(), nullptr);
    // The hardware name must equal the device name except for bellmir-ra-usb, which reports plain
    // bellmir-ra.
    EXPECT_EQ(acc->getImpl()->config().hardwareName, acc->getImpl()->config().deviceName == "bellmir-ra-usb"
                                                          ? std::string_view("bellmir-ra")
                                                          : acc->getImpl()->config().deviceName);
    // Only a tarsa card gets its start-up register written, once.
    using Writes = std::vector<std::pair<uint64_t, uint32_t>>;
    const Writes expected = c.opened->family == "tarsa" ? Writes{{0x1030206C, 0}} : Writes{};
    EXPECT_EQ(journal->registerWrites, expected);
  }
}

TEST(AcceleratorCreateTest, ShortFormsOpenAutoAndNumberZero) {
  auto journal = std::make_shared<FactoryJournal>();
  quenlark::ScopedDeviceProbes machine(probesOf(kFourTarsa, journal));
  zktest::ScopedEnv env("ZKRUNTIME_VISIBLE_DEVICES", std::nullopt);
  StatusCode status = StatusCode::InternalError;

  auto byStatus = Accelerator::create(status);
  ASSERT_NE(byStatus, nullptr);
  auto byName = Accelerator::create("tarsa-rb", status);
  ASSERT_NE(byName, nullptr);
  auto byNumber = Accelerator::create(3, status);
  ASSERT_NE(byNumber, nullptr);
  // Created only now, so the log holds what the deprecated form writes and nothing from the three
  // calls before it.
  zktest::LogCapture log;
  auto deprecated = Accelerator::create(2, true, status);
  ASSERT_NE(deprecated, nullptr);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_TRUE(log.contains(spdlog::level::warn,
                           "Deprecated: `Accelerator::create(int dev_no, bool verbose, StatusCode& sc)`. Use "
                           "`Accelerator::create(int dev_no, StatusCode& sc)` instead."));
  std::vector<int> indices;
  for (const auto& opened : journal->opened) indices.push_back(opened.index);
  // The form without a number and the one by name both open card 0; the numbers 3 and 2 then pass
  // through unchanged because no list is set.
  EXPECT_EQ(indices, (std::vector<int>{0, 0, 3, 2}));
  EXPECT_EQ(byName->getDeviceName(), "tarsa-rb");
  EXPECT_EQ(journal->registerWrites.size(), 4u);

  // The deprecated form fails like the plain one.
  log.clear();
  // Cards end at 3, so the factory refuses index 9.
  EXPECT_EQ(Accelerator::create(9, false, status), nullptr);
  EXPECT_EQ(status, StatusCode::Driver_NotInitialized);
  EXPECT_TRUE(log.contains(spdlog::level::err, kNotCreated));
}

TEST(AcceleratorCreateTest, MovingHandsOverTheOpenedCard) {
  auto journal = std::make_shared<FactoryJournal>();
  quenlark::ScopedDeviceProbes machine(probesOf(kTwoBellmirRB, journal));
  StatusCode status = StatusCode::OK;
  auto first = Accelerator::create("bellmir-rb", 0, status);
  auto second = Accelerator::create("bellmir-rb", 1, status);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Kept as a bare pointer to recognise the same implementation after each move; ownership stays
  // with the accelerators.
  AcceleratorImpl* const firstImpl = first->getImpl();

  Accelerator moved(std::move(*first));
  EXPECT_EQ(first->getImpl(), nullptr);
  EXPECT_EQ(moved.getImpl(), firstImpl);
  EXPECT_EQ(moved.getDeviceName(), "bellmir-rb");

  // Assignment ends the card held before.
  *second = std::move(moved);
  EXPECT_EQ(second->getImpl(), firstImpl);
  // Number 0 belongs to the first card; the target held number 1 until the assignment.
  EXPECT_EQ(second->getImpl()->deviceNumber(), 0);
  Accelerator empty;
  EXPECT_EQ(empty.getImpl(), nullptr);
  empty = std::move(*second);
  EXPECT_EQ(empty.getImpl(), firstImpl);
}

}  // namespace
