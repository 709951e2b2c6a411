// A decoding loop of the language-model fixture on an emulated bellmir-ra
// card, as a user of a language model runs one: the prompt goes in chunks
// of up to kMaxTokens tokens (the model's sequence length), then drafts of
// several tokens, each request naming how many positions the cache holds
// already; between steps the cache is trimmed on the card with
// moveCacheTail and filterCacheTail, and each request goes on from the
// size they return.
//
// The core's program plays the model: it reads the request's sequence
// length and total length from RMEM, writes one key per token into the
// "key" cache behind the cached positions (made from the sum of the
// request's NPU input bytes, which no layout changes) and answers with the
// sum of the cache's valid positions in every output byte. It plays the
// rearrangement program too (llm_fixture.h), told apart by the sequence
// length word, which every run leaves marked and only a request rewrites.
// The host keeps its own copy of the cache by the same rules and predicts
// every output and, after every step, the cache on the card.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "llm_fixture.h"
#include "reposition/npu_buffer_size.h"

namespace {

using namespace llmtest;

constexpr uint32_t kMark = 0xFFFFFFFF;

// The key the program writes for token i of a request whose NPU input
// bytes sum to s.
int8_t keyOf(int64_t s, int64_t i) { return static_cast<int8_t>((s + 7 * i) & 0x7f); }

// The value of every output byte for a cache whose valid positions sum to
// `sum`.
int8_t answerOf(int64_t sum) { return static_cast<int8_t>((sum % 101 + 101) % 101 - 50); }

class KvCacheDecoding : public LlmFixture {
 protected:
  void SetUp() override {
    model_ = createLlm({}, true);
    ASSERT_NE(model_, nullptr);
    launch(*model_);
    const NPUOpDesc& desc = Peer::indexTables(*model_).operation(0);
    inputBytes_.push_back(0);
    for (int32_t x = 1; x <= kMaxTokens; ++x) {
      int64_t elements = 0;
      ASSERT_TRUE(npuElementCount(desc.inputs.at(0), x, 1, 1, elements));
      ASSERT_EQ(elements, int64_t{x} * kTokenWidth * kTokenChannels) << "the input's NPU layout has gaps";
      inputBytes_.push_back(static_cast<uint64_t>(elements));
    }
    int64_t elements = 0;
    ASSERT_TRUE(npuElementCount(desc.outputs.at(0), 1, 1, 1, elements));
    ASSERT_EQ(elements, kAnswerSize);
    input_ = inputAddress(*model_);
    output_ = outputAddress(*model_);
    acc_.card().attachProgram(c00, [this](emu::ProgramContext& context) { return run(context); });
    // The cache starts empty, as a fresh conversation's does.
    ASSERT_EQ(model_->kvCaches().loadCacheMemoryByName(std::vector<int8_t>(kKeySize, 0), "key", 0), StatusCode::OK);
  }

  bool run(emu::ProgramContext& context) {
    const std::optional<emu::MemorySpan> rmem = context.section("RMEM");
    if (!rmem) return false;
    uint32_t tokens = 0, total = 0;
    if (!context.read(rmem->address + 4 * kSeqLenRmem, &tokens, 4) ||
        !context.read(rmem->address + 4 * kTotalRmem, &total, 4))
      return false;
    const bool ok = tokens == kMark ? rearrangeOnCard(context, rmem->address) : decode(context, tokens, total);
    return ok && context.write(rmem->address + 4 * kSeqLenRmem, &kMark, 4);
  }

  bool rearrangeOnCard(emu::ProgramContext& context, uint64_t rmem) {
    std::vector<uint32_t> args(8);
    for (uint32_t j = 0; j < 8; ++j)
      if (!context.read(rmem + 4 * (kFirstCacheRmem + j), &args[j], 4)) return false;
    std::vector<int8_t> cache(kKeySize);
    const uint64_t address = cacheAddress_.at({0, 0});
    if (!context.read(address, cache.data(), cache.size())) return false;
    rearrangeCache(cache, args);
    ++rearrangements_;
    return context.write(address, cache.data(), cache.size());
  }

  bool decode(emu::ProgramContext& context, uint32_t tokens, uint32_t total) {
    if (tokens == 0 || tokens > static_cast<uint32_t>(kMaxTokens) || total < tokens || total > kMaxCache) {
      context.fault(0, "request lengths out of range: " + std::to_string(tokens) + " of " + std::to_string(total));
      return false;
    }
    std::vector<int8_t> input(inputBytes_[tokens]);
    if (!context.read(input_, input.data(), input.size())) return false;
    const int64_t s = std::accumulate(input.begin(), input.end(), int64_t{0});
    std::vector<int8_t> cache(kKeySize);
    const uint64_t address = cacheAddress_.at({0, 0});
    if (!context.read(address, cache.data(), cache.size())) return false;
    const uint32_t cached = total - tokens;
    for (uint32_t i = 0; i < tokens; ++i) cache[cached + i] = keyOf(s, i);
    const int64_t sum = std::accumulate(cache.begin(), cache.begin() + total, int64_t{0});
    const std::vector<int8_t> answer(static_cast<size_t>(kAnswerSize), answerOf(sum));
    ++requests_;
    return context.write(address, cache.data(), cache.size()) && context.write(output_, answer.data(), answer.size());
  }

  // One request of `tokens` tokens behind `cached` positions; its output
  // as float values. The host copy takes the keys the card must have
  // written, so the answer is compared only after this returns.
  std::vector<float> step(int32_t tokens, int32_t cached, int seed) {
    std::vector<float> values(static_cast<size_t>(tokens * kTokenWidth * kTokenChannels));
    for (size_t e = 0; e < values.size(); ++e)
      values[e] = static_cast<float>(static_cast<int>((e * 13 + static_cast<size_t>(seed) * 7) % 41) - 20);
    std::vector<NDArray<float>> outputs;
    const StatusCode status =
        model_->infer<float, float>({NDArray<float>(values.data(), {1, tokens, kTokenWidth, kTokenChannels})},
                                    outputs, MemoryFormat::HWC, static_cast<uint32_t>(cached), {});
    EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    // Scale 1: each value is its own NPU byte, wherever the layout puts it.
    const int64_t s = std::accumulate(values.begin(), values.end(), int64_t{0},
                                      [](int64_t a, float v) { return a + static_cast<int64_t>(v); });
    for (int32_t i = 0; i < tokens; ++i) reference_[static_cast<size_t>(cached + i)] = keyOf(s, i);
    std::vector<float> result;
    if (outputs.size() == 1) result.assign(outputs[0].data(), outputs[0].data() + outputs[0].size());
    return result;
  }

  // What every output value must be for a cache of `size` valid positions.
  std::vector<float> expected(int32_t size) const {
    const int64_t sum = std::accumulate(reference_.begin(), reference_.begin() + size, int64_t{0});
    return std::vector<float>(static_cast<size_t>(kAnswerSize), static_cast<float>(answerOf(sum)));
  }

  // The valid positions of the card's cache against the host copy.
  void expectCacheOnCard(int32_t size, const char* when) {
    StatusCode status = StatusCode::InternalError;
    const std::vector<int8_t> onCard = model_->kvCaches().dumpCacheMemoryByName("key", status, 0);
    ASSERT_EQ(status, StatusCode::OK);
    ASSERT_EQ(onCard.size(), kKeySize);
    EXPECT_EQ(std::vector<int8_t>(onCard.begin(), onCard.begin() + size),
              std::vector<int8_t>(reference_.begin(), reference_.begin() + size))
        << when << ", size " << size;
  }

  std::unique_ptr<ModelImpl> model_;
  std::vector<uint64_t> inputBytes_;
  uint64_t input_ = 0, output_ = 0;
  std::atomic<int> rearrangements_{0};
  std::atomic<int> requests_{0};
  std::vector<int8_t> reference_ = std::vector<int8_t>(kKeySize, 0);
};

TEST_F(KvCacheDecoding, StepsBetweenTrimsOnTheCardMatchTheHostReference) {
  const int32_t d = Peer::indexTables(*model_).operation(0).inputs[0].sizePE;
  ASSERT_GT(d, 0);
  const auto up = [d](int32_t v) { return d * ((v + d - 1) / d); };
  const auto down = [d](int32_t v) { return d * (v / d); };
  const KvCaches& kv = model_->kvCaches();
  int seed = 0;
  int runs = 0;
  int sent = 0;
  StatusCode status = StatusCode::InternalError;

  // The prompt, in chunks of the sequence length, up to where a trim has
  // whole PE blocks to move.
  const int32_t full = std::min<int32_t>(2 * d + 12, static_cast<int32_t>(kMaxCache) - 8);
  int32_t size = 0;
  while (size < full) {
    const int32_t tokens = std::min(kMaxTokens, full - size);
    const std::vector<float> answer = step(tokens, size, ++seed);
    EXPECT_EQ(answer, expected(size + tokens)) << "prompt at " << size;
    ++sent;
    size += tokens;
    expectCacheOnCard(size, "prompt");
  }

  for (int round = 0; round < 3; ++round) {
    // Keep the first positions (the system prompt) and the recent ones,
    // block-wise, as a sliding window does.
    const int32_t head = 1 + round, tail = 5;
    const int32_t dst = up(head), src = down(size - tail);
    if (round == 0) {
      ASSERT_LT(dst, src) << "the first trim must move something";
    }
    const int32_t moved = kv.moveCacheTail(head, tail, size, status);
    ASSERT_EQ(status, StatusCode::OK);
    if (dst < src) {
      std::copy(reference_.begin() + src, reference_.begin() + size, reference_.begin() + dst);
      EXPECT_EQ(moved, size - (src - dst));
      ++runs;
    } else {
      EXPECT_EQ(moved, size);
    }
    size = moved;
    expectCacheOnCard(size, "after moveCacheTail");

    // Speculative decoding: kMaxTokens draft tokens per request, of which
    // the rejected ones are filtered out of the cache again.
    for (int draft = 0; size + kMaxTokens <= full; ++draft) {
      const std::vector<float> answer = step(kMaxTokens, size, ++seed);
      EXPECT_EQ(answer, expected(size + kMaxTokens)) << "round " << round << " draft " << draft;
      ++sent;
      size += kMaxTokens;
      const std::vector<bool> mask{true, draft % 2 == 0, draft % 3 == 0, false};
      const int32_t filtered = kv.filterCacheTail(size, kMaxTokens, mask, status);
      ASSERT_EQ(status, StatusCode::OK);
      int32_t to = size - kMaxTokens;
      for (int32_t i = 0; i < kMaxTokens; ++i)
        if (mask[static_cast<size_t>(i)])
          reference_[static_cast<size_t>(to++)] = reference_[static_cast<size_t>(size - kMaxTokens + i)];
      EXPECT_EQ(filtered, to);
      ++runs;
      size = filtered;
      expectCacheOnCard(size, "after filterCacheTail");
    }
    // One plain step on what the trims left.
    const std::vector<float> answer = step(1, size, ++seed);
    EXPECT_EQ(answer, expected(size + 1)) << "round " << round;
    ++sent;
    ++size;
    expectCacheOnCard(size, "after a single token");
  }

  EXPECT_EQ(rearrangements_.load(), runs);
  EXPECT_EQ(requests_.load(), sent);
  EXPECT_TRUE(acc_.card().faults().empty());
}

}  // namespace
