#pragma once

// A way to throw what is no std::exception from inside any call of the
// runtime: every error line it logs. spdlog lets such an exception through
// from a sink, rethrown on the thread that wrote the line, as it would a
// user's sink that throws.

#include <memory>
#include <mutex>
#include <string_view>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace zktest {

struct NotAStdException {};

// Throws NotAStdException on every error line but the one the runtime's
// handler writes about such an exception, on whatever thread logs it. Goes
// behind the sinks already there, so that a LogCapture made before it still
// records the line.
class ThrowOnErrorLines {
 public:
  ThrowOnErrorLines() : sink_(std::make_shared<Sink>()) { spdlog::default_logger()->sinks().push_back(sink_); }
  ~ThrowOnErrorLines() {
    auto& sinks = spdlog::default_logger()->sinks();
    std::erase(sinks, sink_);
  }
  ThrowOnErrorLines(const ThrowOnErrorLines&) = delete;
  ThrowOnErrorLines& operator=(const ThrowOnErrorLines&) = delete;

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      const std::string_view text(msg.payload.data(), msg.payload.size());
      if (msg.level == spdlog::level::err && !text.ends_with("an exception of unknown type.")) throw NotAStdException{};
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace zktest
