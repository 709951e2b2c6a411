#!/usr/bin/env python3
"""What scripts/check-layers.py refuses and lets pass, run on small trees of
its own: includes that go up or into another layer's detail/, or from a
component beneath the runtime into its public interface, and device or
hardware names or driver families outside the device layer."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers.py"

LAYERS = {
    "src/base/CMakeLists.txt": "zk_add_layer(base DEPS qcommon)\n",
    "src/device/CMakeLists.txt": "zk_add_layer(device DEPS zk_base hwdep)\n",
    "src/graph/CMakeLists.txt": "zk_add_layer(graph DEPS zk_device)\n",
    "src/model/CMakeLists.txt": "zk_add_layer(model DEPS zk_graph)\n",
}


def check(files):
    """The offences the script prints for the layers plus `files`."""
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for rel, text in {**LAYERS, **files}.items():
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(text)
        run = subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)
        lines = run.stdout.splitlines()
        assert (run.returncode == 1) == bool(lines), (run.returncode, run.stdout, run.stderr)
        return lines


class DeviceNames(unittest.TestCase):
    # (what, file, source, offences expected on these lines)
    CASES = [
        ("the old road choice", "src/model/road.cpp",
         'bool direct(const Acc& a) {\n  return a.config().deviceName == "bellmir-ra" ||\n'
         '         a.config().deviceName == "bellmir-rb";\n}\n', [2, 3]),
        ("a hardware name", "src/graph/rmem.cpp",
         'bool f(const Platform& p) { return p.getHardwareName() == "bellmir-ra"; }\n', [1]),
        ("a name in capitals", "src/graph/upper.cpp", 'const char* k = "BELLMIR-RA";\n', [1]),
        ("a family name", "src/model/family.cpp", 'bool f(std::string n) { return n == "tarsa"; }\n', [1]),
        ("a name kept in a constant", "src/model/constant.h",
         'inline constexpr std::string_view kUsb = "bellmir-ra-usb";\n', [1]),
        ("a catalogue type", "src/model/type.cpp",
         "bool f(const DeviceConfig& c) { return c.type == DevType::BellmirRAUsb; }\n", [1]),
        ("a chip's hardware version", "src/graph/version.cpp",
         "bool f(kpx::HardwareVersion v) {\n  return v == kpx::HardwareVersion::BellmirRB;\n}\n", [2]),
        ("a part of a name", "src/model/part.cpp",
         'bool f(const DeviceConfig& c) { return c.chipName.starts_with(x) || n.ends_with("usb"); }\n'
         "bool g(const Platform& p) { return p.getHardwareName().find(x) == 0; }\n", [1, 2]),
        ("a name in the Python module", "python/module.cpp", 'auto n = "bellmir-rb-usb";\n', [1]),
        ("a name after a quote character", "src/model/quote.cpp",
         "char q = '\"'; long n = 1'000'000; bool b = s == \"tarsa-rb\";\n", [1]),
        ("the capability queries", "src/model/query.cpp",
         "bool f(const AcceleratorImpl& a, const Platform& p) {\n"
         "  return a.capabilities().directRoad && hardwareCapabilities(p.getHardwareName()).implicitDramBaseOffset;\n"
         "}\n", []),
        ("names in comments", "src/model/comments.cpp",
         '// On "bellmir-ra" and "bellmir-rb" cards only.\n/* not "tarsa-rb":\n   "bellmir-ra-usb" */\nint x;\n',
         []),
        ("names inside messages", "src/model/message.cpp",
         'void f() { log("bellmir-ra cards only"); log("device {}", c.deviceName); }\n', []),
        ("two names compared with each other", "src/model/same.cpp",
         "bool same(const A& a, const B& b) { return a.deviceName() == b.deviceName(); }\n", []),
        # A table of names is a decision on names too: it lives in the device
        # layer, whatever it is called.
        ("a name table", "src/relocation/index.cpp",
         "int hwNameToIndex(const std::string& name) {\n"
         '  if (name == "bellmir-ra") { return 0; }\n  if (name == "tarsa-rb") return 1;\n  return 3;\n}\n'
         'int after(const std::string& n) { return n == "tarsa-rc"; }\n', [2, 3, 6]),
        # The driver family, in each way code above the device layer could
        # test it: the branches the capabilities replaced first.
        ("the old family branches", "src/exec/scheduler.cpp",
         "void f(AcceleratorImpl& accelerator, AcceleratorImpl* acc) {\n"
         "  slotManaged_ = accelerator.config().family == DeviceFamily::Bellmir ||\n"
         "                (model.relocatable && mode != 0);\n"
         "  const bool inPlace = acc->config().family == DeviceFamily::Bellmir;\n"
         "}\n", [2, 2, 4, 4]),
        ("a family read and switched on", "src/model/switch.cpp",
         "int f(const DeviceConfig& c, const Acc* a) {\n  switch (c.family) { default: return 1; }\n"
         "  return a -> family() != kOther;\n}\n", [2, 3]),
        ("the family enum by other roads", "src/graph/family.h",
         "bool f(quenlark::DeviceFamily family);\nusing enum DeviceFamily;\n"
         "constexpr auto kFamily = DeviceFamily :: Tarsa;\n", [1, 2, 3]),
        ("a family in the Python module", "python/family.cpp",
         "bool usb(const DeviceConfig& c) { return c.family == quenlark::DeviceFamily::Sleep; }\n", [1, 1]),
        ("families in comments and messages, and other families", "src/model/words.cpp",
         "// Only on DeviceFamily::Bellmir, where config().family says so.\n"
         'void f() { log("DeviceFamily::Tarsa or c.family"); }\n'
         "int familyName = 0; int g(const Font& f) { return f.familyName + deviceFamily; }\n", []),
        ("the driver capabilities", "src/exec/ask.cpp",
         "bool f(const AcceleratorImpl& a) {\n"
         "  return a.driverCapabilities().inPlaceTransfers || a.driverCapabilities().fixedAddressRelocation;\n"
         "}\n", []),
        ("the device layer itself", "src/device/capabilities.cpp",
         'bool f(std::string_view n) { return n == "bellmir-ra" || n == "bellmir-rb"; }\n'
         "bool g(DeviceFamily f) { return f == DeviceFamily::Bellmir || c.family == DeviceFamily::Tarsa; }\n", []),
        ("tests", "tests/src/model/road_test.cpp",
         'Acc acc("bellmir-ra-usb", DeviceFamily::Bellmir);\nbool b = acc.config().family == DeviceFamily::Sleep;\n', []),
    ]

    def test_each_case(self):
        for what, rel, source, lines in self.CASES:
            with self.subTest(what):
                found = check({rel: source})
                self.assertEqual([f"{rel}:{n}" for n in lines], [":".join(f.split(":")[:2]) for f in found], found)
                for offence in found:
                    self.assertIn("outside src/device/; ask device/device_capabilities.h", offence)


class Includes(unittest.TestCase):
    def test_an_include_up_the_stack(self):
        found = check({"src/graph/up.h": '#include "model/model.h"\n'})
        self.assertEqual(found, ["src/graph/up.h: includes model/model.h, but graph does not stand on model"])

    def test_another_layers_detail_header(self):
        found = check({"src/model/peek.cpp": '#include "device/detail/table.h"\n'})
        self.assertEqual(found, ["src/model/peek.cpp: includes device/detail/table.h, private to src/device/"])

    def test_the_runtimes_interface_from_beneath_it(self):
        found = check({
            "qcommon/include/qcommon/logging.h": '#include <string>\n#include "quenlark/log_level.h"\n',
            "qcommon/src/qcommon/logging.cpp": '#include "qcommon/logging.h"\n',
            "kpx/src/kpx/reader.cpp": "#include <quenlark/status_code.h>\n",
            "hwdep/include/hwdep/hw.h": '  #  include "quenlark/export.h"\n',
            "kestrel/src/kestrel/ops.cpp": '#include "kestrel/ops.h"\n',
        })
        beneath = "the runtime's public interface, from beneath the runtime"
        self.assertEqual(sorted(found), [
            f"hwdep/include/hwdep/hw.h: includes quenlark/export.h, {beneath}",
            f"kpx/src/kpx/reader.cpp: includes quenlark/status_code.h, {beneath}",
            f"qcommon/include/qcommon/logging.h: includes quenlark/log_level.h, {beneath}",
        ])

    def test_the_runtime_and_its_users_include_its_interface(self):
        self.assertEqual(check({
            "src/base/logger.h": '#include "quenlark/log_level.h"\n',
            "python/module.cpp": "#include <quenlark/model.h>\n",
            "tests/qcommon/export_test.cpp": '#include "quenlark/tracing.h"\n',
        }), [])

    def test_what_a_layer_stands_on_and_its_own_detail(self):
        self.assertEqual(check({
            "src/model/ok.cpp": '#include "device/acc_impl.h"\n#include "graph/npu_op_desc.h"\n',
            "src/graph/ok.cpp": '#include "graph/detail/own.h"\n',
            "tests/src/graph/own_test.cpp": '#include "graph/detail/own.h"\n',
        }), [])


if __name__ == "__main__":
    unittest.main()
