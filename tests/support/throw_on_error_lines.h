#pragma once

// A way to throw what is no std::exception from inside any call of the
// runtime: every error line it logs. spdlog lets such an exception through
// from a sink, rethrown on the thread that wrote the line, as it would a
// user's sink that throws.

#include <string_view>

#include <spdlog/spdlog.h>

#include "log_tap.h"

namespace zktest {

struct NotAStdException {};

// Throws NotAStdException on every error line, on whatever thread logs it:
// by default every one but the line the runtime's handler writes about such
// an exception; with kNone that line too, as a sink that throws on whatever
// it is given would. Attached at the log tap behind the captures already
// there, so that a LogCapture made before it still records the line.
class ThrowOnErrorLines final : public LogListener {
 public:
  enum class Spared { kHandlersLine, kNone };

  explicit ThrowOnErrorLines(Spared spared = Spared::kHandlersLine) : spared_(spared), attachment_(*this) {}
  ThrowOnErrorLines(const ThrowOnErrorLines&) = delete;
  ThrowOnErrorLines& operator=(const ThrowOnErrorLines&) = delete;

  void onLog(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (msg.level != spdlog::level::err) return;
    if (spared_ == Spared::kHandlersLine && text.ends_with("an exception of unknown type.")) return;
    throw NotAStdException{};
  }

 private:
  const Spared spared_;
  LogAttachment attachment_;
};

}  // namespace zktest
