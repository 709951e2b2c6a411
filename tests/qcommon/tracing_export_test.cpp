// The exported switches drive the process-wide tracer that the runtime's
// scopes record into.
#include "quenlark/tracing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "qcommon/tracer.h"
#include "scratch_dir.h"

namespace {

TEST(TracingExportTest, StartAndStopDriveTheProcessWideTracer) {
  zktest::ScratchDir dir;
  const std::string path = dir / "trace.json";
  EXPECT_FALSE(quenlark::startTracingEvents(nullptr));
  EXPECT_FALSE(quenlark::startTracingEvents((dir / "missing/trace.json").c_str()));
  EXPECT_FALSE(qcommon::globalEventTracer.addEvent("", "off", 'B'));

  ASSERT_TRUE(quenlark::startTracingEvents(path.c_str()));
  // Without a path the answer is whether tracing is on; the open file stays.
  EXPECT_TRUE(quenlark::startTracingEvents(nullptr));
  { qcommon::TSEventScope scope(&qcommon::globalEventTracer, "", "infer"); }
  quenlark::stopTracingEvents();
  quenlark::stopTracingEvents();

  const nlohmann::json trace = nlohmann::json::parse(zktest::slurp(path));
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].at("name"), "infer");
  EXPECT_EQ(trace[0].at("ph"), "B");
  EXPECT_EQ(trace[1].at("ph"), "E");
  EXPECT_FALSE(qcommon::globalEventTracer.addEvent("", "after", 'B'));
}

}  // namespace
