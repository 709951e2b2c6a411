#include "qcommon/tracer.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.h"

using qcommon::TSEventScope;
using qcommon::TSEventTracer;

namespace {

const std::string kTooLong = "{\"err\": \"Too long\"}";

int threadId() { return static_cast<int>(::syscall(SYS_gettid)); }

// The events of a trace file written as the tracer writes them: "[\n",
// events separated by ",\n", "\n]\n".
std::vector<std::string> splitEvents(const std::string& file) {
  const std::string head = "[\n", tail = "\n]\n";
  EXPECT_EQ(file.substr(0, head.size()), head);
  EXPECT_GE(file.size(), head.size() + tail.size());
  EXPECT_EQ(file.substr(file.size() - tail.size()), tail);
  const std::string body = file.substr(head.size(), file.size() - head.size() - tail.size());
  std::vector<std::string> events;
  if (body.empty()) return events;
  size_t start = 0;
  for (size_t sep; (sep = body.find(",\n", start)) != std::string::npos; start = sep + 2)
    events.push_back(body.substr(start, sep - start));
  events.push_back(body.substr(start));
  return events;
}

struct ParsedEvent {
  std::string name, cat;
  char ph;
  int pid, tid;
  long ts;
};

// Parses one event text, insisting on the exact field order and spelling.
ParsedEvent parseEvent(const std::string& text) {
  static const std::regex form(
      R"re(\{"name":"([^"]*)","cat":"([^"]*)","ph":"(.)","pid":(-?[0-9]+),"tid":(-?[0-9]+),"ts":(-?[0-9]+)\})re");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(text, m, form)) << text;
  if (m.empty()) return {};
  return {m[1], m[2], m[3].str()[0], std::stoi(m[4]), std::stoi(m[5]), std::stol(m[6])};
}

class TracerTest : public ::testing::Test {
 protected:
  zktest::ScratchDir dir;
  TSEventTracer tracer;
};

TEST_F(TracerTest, NoEventsGiveAnEmptyArray) {
  const std::string path = dir / "trace.json";
  ASSERT_TRUE(tracer.start(path));
  tracer.flushEvents(2);  // no such buffer: nothing happens
  tracer.flushEvents(-1);
  tracer.stop();
  EXPECT_EQ(zktest::slurp(path), "[\n\n]\n");
}

TEST_F(TracerTest, OneScopeGivesItsBeginAndEnd) {
  const std::string path = dir / "trace.json";
  ASSERT_TRUE(tracer.start(path));
  { TSEventScope scope(&tracer, "", "infer"); }
  tracer.stop();

  const std::string file = zktest::slurp(path);
  const auto texts = splitEvents(file);
  ASSERT_EQ(texts.size(), 2u) << file;
  EXPECT_EQ(file, "[\n" + texts[0] + ",\n" + texts[1] + "\n]\n");
  const ParsedEvent begin = parseEvent(texts[0]), end = parseEvent(texts[1]);
  for (const ParsedEvent& e : {begin, end}) {
    EXPECT_EQ(e.name, "infer");
    EXPECT_EQ(e.cat, "");
    EXPECT_EQ(e.pid, ::getpid());
    EXPECT_EQ(e.tid, threadId());
    EXPECT_GT(e.ts, 0);
  }
  EXPECT_EQ(begin.ph, 'B');
  EXPECT_EQ(end.ph, 'E');
  EXPECT_LE(begin.ts, end.ts);
}

TEST_F(TracerTest, CategoryNameAndPhaseArePlacedAsGiven) {
  const std::string path = dir / "trace.json";
  ASSERT_TRUE(tracer.start(path));
  EXPECT_TRUE(tracer.addEvent("npu", "calculate shape", 'B'));
  EXPECT_TRUE(tracer.addEvent("", "", 'E'));
  tracer.stop();
  const auto texts = splitEvents(zktest::slurp(path));
  ASSERT_EQ(texts.size(), 2u);
  const ParsedEvent a = parseEvent(texts[0]), b = parseEvent(texts[1]);
  EXPECT_EQ(a.cat, "npu");
  EXPECT_EQ(a.name, "calculate shape");
  EXPECT_EQ(a.ph, 'B');
  EXPECT_EQ(b.cat, "");
  EXPECT_EQ(b.name, "");
  EXPECT_EQ(b.ph, 'E');
}

// The text must fit a 256-byte buffer with its terminating zero: 255
// characters are written, 256 are not.
TEST_F(TracerTest, TooLongEventsAreReplaced) {
  const std::string path = dir / "trace.json";
  ASSERT_TRUE(tracer.start(path));
  ASSERT_TRUE(tracer.addEvent("", "", 'B'));
  ASSERT_TRUE(tracer.addEvent("", std::string(300, 'n'), 'B'));
  ASSERT_TRUE(tracer.addEvent(std::string(300, 'c'), "x", 'E'));
  tracer.stop();
  auto texts = splitEvents(zktest::slurp(path));
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1], kTooLong);
  EXPECT_EQ(texts[2], kTooLong);

  // Lengthen the name of an event measured with an empty one to exactly 255
  // and 256 characters. (The time stamp keeps its digit count in between.)
  const size_t base = texts[0].size();
  ASSERT_TRUE(tracer.start(path));
  ASSERT_TRUE(tracer.addEvent("", std::string(255 - base, 'a'), 'B'));
  ASSERT_TRUE(tracer.addEvent("", std::string(256 - base, 'a'), 'B'));
  tracer.stop();
  texts = splitEvents(zktest::slurp(path));
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].size(), 255u);
  EXPECT_EQ(parseEvent(texts[0]).name, std::string(255 - base, 'a'));
  EXPECT_EQ(texts[1], kTooLong);
}

TEST_F(TracerTest, StartFailureLeavesTracingOff) {
  EXPECT_FALSE(tracer.start(dir / "missing/trace.json"));
  EXPECT_FALSE(tracer.start("/dev/full"));  // the opening bracket cannot be written
  EXPECT_FALSE(tracer.addEvent("", "lost", 'B'));
  { TSEventScope scope(&tracer, "", "lost too"); }
  tracer.stop();  // nothing to write, and harmless

  const std::string path = dir / "trace.json";
  ASSERT_TRUE(tracer.start(path));
  tracer.stop();
  EXPECT_EQ(zktest::slurp(path), "[\n\n]\n");
}

TEST_F(TracerTest, EventsWhileOffNeverReachALaterFile) {
  EXPECT_FALSE(tracer.addEvent("", "before", 'B'));
  const std::string path = dir / "trace.json";
  ASSERT_TRUE(tracer.start(path));
  EXPECT_TRUE(tracer.addEvent("", "during", 'B'));
  tracer.stop();
  EXPECT_FALSE(tracer.addEvent("", "after", 'B'));
  ASSERT_TRUE(tracer.start(path));  // truncates the first run's file
  tracer.stop();
  EXPECT_EQ(zktest::slurp(path), "[\n\n]\n");
}

// A scope follows the state tracing was in when it began: one begun while
// tracing was off leaves no unmatched end in a trace started meanwhile, and
// one begun while on ends in the file even when tracing is stopped and
// started again in between.
TEST_F(TracerTest, AScopeFollowsTheStateItBeganIn) {
  const std::string path = dir / "trace.json";
  {
    TSEventScope before(&tracer, "", "begun while off");
    ASSERT_TRUE(tracer.start(path));
    EXPECT_TRUE(tracer.isOn());
    TSEventScope during(&tracer, "", "begun while on");
  }
  tracer.stop();
  EXPECT_FALSE(tracer.isOn());
  auto texts = splitEvents(zktest::slurp(path));
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(parseEvent(texts[0]).name, "begun while on");
  EXPECT_EQ(parseEvent(texts[1]).name, "begun while on");
  EXPECT_EQ(parseEvent(texts[1]).ph, 'E');

  const std::string second = dir / "second.json";
  ASSERT_TRUE(tracer.start(path));
  {
    TSEventScope scope(&tracer, "c", "across a restart");
    tracer.stop();
    ASSERT_TRUE(tracer.start(second));
  }
  tracer.stop();
  texts = splitEvents(zktest::slurp(path));
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(parseEvent(texts[0]).ph, 'B');
  texts = splitEvents(zktest::slurp(second));
  ASSERT_EQ(texts.size(), 1u);
  const ParsedEvent end = parseEvent(texts[0]);
  EXPECT_EQ(end.ph, 'E');
  EXPECT_EQ(end.name, "across a restart");
  EXPECT_EQ(end.cat, "c");
}

TEST_F(TracerTest, StartWhileOnKeepsTheFirstFile) {
  const std::string first = dir / "first.json", second = dir / "second.json";
  ASSERT_TRUE(tracer.start(first));
  EXPECT_TRUE(tracer.start(second));
  EXPECT_TRUE(tracer.addEvent("", "e", 'B'));
  tracer.stop();
  EXPECT_EQ(splitEvents(zktest::slurp(first)).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(second));
}

TEST_F(TracerTest, SecondStopWritesNothing) {
  const std::string path = dir / "trace.json";
  ASSERT_TRUE(tracer.start(path));
  tracer.addEvent("", "e", 'B');
  tracer.stop();
  const std::string once = zktest::slurp(path);
  tracer.stop();
  EXPECT_EQ(zktest::slurp(path), once);
  EXPECT_EQ(splitEvents(once).size(), 1u);
}

// The destructor finishes the file as stop does.
TEST_F(TracerTest, DestructionClosesTheFile) {
  const std::string path = dir / "trace.json";
  {
    TSEventTracer local;
    ASSERT_TRUE(local.start(path));
    local.addEvent("", "e", 'B');
  }
  const auto texts = splitEvents(zktest::slurp(path));
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(parseEvent(texts[0]).name, "e");
}

// Enough events for the flush thread to run several times while all
// threads keep recording: the file is one valid JSON array holding every
// event once, and each thread's events in the order it recorded them.
TEST_F(TracerTest, ManyThreadsGiveEveryEventExactlyOnce) {
  constexpr int kThreads = 8, kEach = 40000;
  static_assert(kThreads * kEach > 3 * TSEventTracer::kFlushThreshold);
  const std::string path = dir / "trace.json";
  ASSERT_TRUE(tracer.start(path));
  std::vector<std::thread> threads;
  std::vector<int> tids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      tids[t] = threadId();
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(tracer.addEvent("t" + std::to_string(t), std::to_string(i), i % 2 ? 'E' : 'B'));
    });
  }
  for (auto& th : threads) th.join();
  tracer.stop();

  const nlohmann::json trace = nlohmann::json::parse(zktest::slurp(path));
  ASSERT_TRUE(trace.is_array());
  ASSERT_EQ(trace.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  std::vector<long> last_ts(kThreads, 0);
  for (const auto& e : trace) {
    const int t = std::stoi(e.at("cat").get<std::string>().substr(1));
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    const int i = std::stoi(e.at("name").get<std::string>());
    ASSERT_EQ(i, next[t]) << "thread " << t;  // each once, in order
    ++next[t];
    EXPECT_EQ(e.at("ph"), i % 2 ? "E" : "B");
    EXPECT_EQ(e.at("pid").get<int>(), ::getpid());
    EXPECT_EQ(e.at("tid").get<int>(), tids[t]);
    EXPECT_GE(e.at("ts").get<long>(), last_ts[t]);
    last_ts[t] = e.at("ts").get<long>();
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

// Start and stop from several threads at once, while others record: every
// file comes out whole, and the thread sanitizer sees no race.
TEST_F(TracerTest, ConcurrentStartAndStopKeepFilesWhole) {
  constexpr int kControllers = 4, kRecorders = 4, kRounds = 100;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < kControllers; ++c) {
    threads.emplace_back([&, c] {
      const std::string path = dir / ("trace" + std::to_string(c) + ".json");
      for (int r = 0; r < kRounds; ++r) {
        EXPECT_TRUE(tracer.start(path));
        tracer.addEvent("", "control", 'B');
        tracer.stop();
      }
    });
  }
  for (int r = 0; r < kRecorders; ++r) {
    threads.emplace_back([&] {
      while (!done.load()) {
        TSEventScope scope(&tracer, "", "work");
      }
    });
  }
  for (int c = 0; c < kControllers; ++c) threads[c].join();
  done = true;
  for (int r = kControllers; r < kControllers + kRecorders; ++r) threads[r].join();
  tracer.stop();

  for (int c = 0; c < kControllers; ++c) {
    const std::string path = dir / ("trace" + std::to_string(c) + ".json");
    ASSERT_TRUE(std::filesystem::exists(path));
    const std::string file = zktest::slurp(path);
    const nlohmann::json trace = nlohmann::json::parse(file, nullptr, false);
    ASSERT_FALSE(trace.is_discarded()) << path;
    EXPECT_TRUE(trace.is_array());
    EXPECT_EQ(splitEvents(file).size(), trace.size());
  }
}

}  // namespace
