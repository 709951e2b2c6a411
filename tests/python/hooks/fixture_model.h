#pragma once

// The model the Python tests load, written by the project's own kpx writer
// for one kind of card: one NPU program in single-core mode on every local
// core of the hardware, taking an image of kHeight x kWidth x kChannels
// values and giving as many scores. Input and output lie at fixed offsets
// in the DDR window of the core that runs the program, where the card's
// program finds them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "emu/card_model.h"
#include "kpx/model.h"

namespace fixture {

inline constexpr int64_t kHeight = 2;
inline constexpr int64_t kWidth = 4;
inline constexpr int64_t kChannels = 64;
inline constexpr int64_t kElements = kHeight * kWidth * kChannels;
// The NPU value is the user value over the input scale; the user value of
// an output is the NPU value times the output scale. Two scales, so that
// one read for the other shows.
inline constexpr float kInputScale = 0.5f;
inline constexpr float kOutputScale = 0.25f;
// Offsets in the core's DDR window. They start at the window's start: a
// bellmir card's driver places a fixed-address model's claim where it
// chooses (the emulated one at the window's start), not at the lowest
// address the model names, so only a model that begins there finds all of
// itself inside the claim.
inline constexpr uint64_t kImageOffset = 0x0;
inline constexpr uint64_t kScoresOffset = 0x80000;
inline constexpr uint64_t kProgramOffset = 0x100000;

// The model for "tarsa-rb", "bellmir-ra" or "bellmir-rb"; std::invalid_argument
// for another name.
kpx::Model fixtureModel(const std::string& hardware);

// The model above made a language model: two KV caches of two batch slots
// each on every core, "key" (a batch cache of kKeyCacheSize bytes) and
// "tail" (a fixed-tail cache of kTailCacheSize bytes), in that order; a
// cached sequence length along the image's height (one image a step, at
// most kMaxCacheSize positions cached), whose request writes the total
// length into the RMEM word kTotalLengthRmem; and a cache-rearrangement
// program, whose eight arguments go into the RMEM words from
// kFirstRearrangeRmem on. `rearrangePayload` names a file of the program's
// bytes, which the kpx writer takes in.
inline constexpr uint64_t kKeyCacheSize = 0x100;
inline constexpr uint64_t kTailCacheSize = 0x40;
inline constexpr uint64_t kCacheOffset = 0xC0000;
inline constexpr uint32_t kMaxCacheSize = 200;
inline constexpr uint32_t kTotalLengthRmem = 16;
inline constexpr uint32_t kFirstRearrangeRmem = 20;
inline constexpr uint64_t kRearrangeImemOffset = 0x8000;
inline constexpr uint64_t kRearrangeSize = 0x40;
kpx::Model languageModel(const std::string& hardware, const std::string& rearrangePayload);

// Attaches to every local core of the card the model's program: it adds one
// to each NPU value of the image and stores the results as the scores.
// `beforeEachRun`, when given, is called at the start of every run, on the
// thread that starts it.
void attachFixtureProgram(emu::CardModel& card, std::function<void()> beforeEachRun = {});
// Attaches to every local core of the card the interpreter of the card's
// instruction words in place of that program: a card for the relocatable
// add-one models (add_one_model.h), whose programs carry their own
// addresses.
void attachInterpreter(emu::CardModel& card);
// The model file's hardware value for "tarsa-rb", "bellmir-ra" or
// "bellmir-rb"; std::invalid_argument for another name.
kpx::HardwareVersion hardwareVersion(const std::string& hardware);
// Attaches to every local core the language model's programs: the one
// above, and the cache-rearrangement program, which applies its eight
// arguments to the core's slot 0 of the "key" cache, one byte a position.
// A request leaves the rearrangement words alone and every rearrangement
// marks them, so a run whose words are neither marked nor all zero (a core
// that ran none yet) is a rearrangement.
void attachLanguageModelPrograms(emu::CardModel& card);
// Every run on a local core of the card takes `latency` from now on.
void setLatency(emu::CardModel& card, std::chrono::microseconds latency);

}  // namespace fixture
