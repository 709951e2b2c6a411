// The model summary (getModelSummary) of files whose layer order names
// layers again and again, two bytes of file an entry, over layers that name
// an input again and again, two bytes a name (layer_order_files.h): the
// text can grow far faster than the file, and its writing should cost time
// in proportion to the text, whatever the file is made of.
//
// Rows, each with the text's bytes (`text_bytes`), the file's
// (`file_bytes`), the time per byte of text (`ns_per_byte`: flat across a
// family and beside the baseline when the cost is linear in the text) and
// the most memory the summary held at once, its own text included
// (`peak_mb`, from one run counted apart from the timed ones, and
// `peak_per_text_byte`). Each run starts with the memory the one before
// freed given back to the system, as a process's one summary finds it:
// else the text's buffers of a row whose other blocks leave them in the
// heap come back without a page fault, and those of another row do not.
//
// - `host-again/<entries>x<inputs>`: a host layer of `inputs` names of one
//   tensor, which an NPU layer writes first, named `entries` times
//   (repeatedHostLayerModel): each entry's row lists every input's
//   producer.
// - `alternating/<entries>x<inputs>`: two NPU layers of one bundle, of
//   `inputs` names of the model's input, which no layer produces, named in
//   turn (alternatingLayersModel): every row is "-", up to a file of 1 MB.
//   The model description tells the bundle each layer's names again at
//   every entry, as the other layer told it since: time and memory that
//   grow as entries times inputs before the summary writes a line, which
//   the balanced rows show; the others have few inputs.
// - `producers-between/<producers>`: a host layer over the names of
//   `producers` host layers, run again after each of them
//   (producersBetweenRunsModel): each run finds one producer more.
// - `one-input/<entries>`, the baseline: the host layer of one input named
//   again, at the texts' sizes of the rows above.
//
// On one CPU, e.g.
//
//   taskset -c 3 build/release/bench/model_summary_bench --benchmark_min_time=0.5

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "allocation_peak.h"
#include "entangled_files.h"
#include "layer_order_files.h"
#include "quenlark/summary.h"

namespace {

// The file of a row, written before its first run and removed after its
// last.
class RowFile {
 public:
  explicit RowFile(const kpx::Model& model)
      : path_((std::filesystem::temp_directory_path() /
               ("zk_model_summary_bench_" + std::to_string(::getpid()) + ".kpx"))
                  .string()) {
    written_ = zktest::saveEntangled(model, path_);
  }
  ~RowFile() { std::filesystem::remove(path_); }
  RowFile(const RowFile&) = delete;
  RowFile& operator=(const RowFile&) = delete;

  bool written() const { return written_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool written_ = false;
};

void summarize(benchmark::State& state, const std::function<kpx::Model()>& make) {
  using Clock = std::chrono::steady_clock;
  const RowFile file(make());
  if (!file.written()) {
    state.SkipWithError("the kpx writer refused the model");
    return;
  }
  size_t textBytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    {
      const Clock::time_point start = Clock::now();
      std::string text = quenlark::getModelSummary(file.path());
      const double run = std::chrono::duration<double>(Clock::now() - start).count();
      state.SetIterationTime(run);
      seconds += run;
      textBytes = text.size();
      benchmark::DoNotOptimize(text.data());
    }
    malloc_trim(0);
  }
  if (textBytes == 0) {
    state.SkipWithError("the summary is empty");
    return;
  }
  const zktest::Allocations held = zktest::allocationsOf([&] {
    const std::string text = quenlark::getModelSummary(file.path());
    benchmark::DoNotOptimize(text.data());
  });
  const auto bytes = static_cast<double>(textBytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * textBytes));
  state.counters["text_bytes"] = bytes;
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(file.path()));
  state.counters["ns_per_byte"] = seconds * 1e9 / static_cast<double>(state.iterations()) / bytes;
  state.counters["peak_mb"] = static_cast<double>(held.peak) / (1024.0 * 1024.0);
  state.counters["peak_per_text_byte"] = static_cast<double>(held.peak) / bytes;
}

void row(const std::string& name, std::function<kpx::Model()> make) {
  benchmark::RegisterBenchmark(name.c_str(), [make](benchmark::State& state) { summarize(state, make); })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

std::string sized(size_t entries, size_t inputs) { return std::to_string(entries) + "x" + std::to_string(inputs); }

void registerRows() {
  // About 3 bytes of text an input of an entry: 4,000 x 4,000 is 49 MB
  // of text from a file of 17 KB.
  for (const size_t n : {250, 500, 1000, 2000, 4000})
    row("host-again/" + sized(n, n), [n] { return zktest::repeatedHostLayerModel(n, n); });
  // 178 bytes of text an entry, and 3 bytes of file an entry: 330,000
  // entries are 1 MB of file and 60 MB of text.
  for (const auto& size : {std::pair<size_t, size_t>{1000, 1000}, {2000, 2000}, {16000, 8}, {64000, 8},
                           {250000, 8}, {330000, 8}})
    row("alternating/" + sized(size.first, size.second),
        [size] { return zktest::alternatingLayersModel(size.first, size.second, 2); });
  // About 3 bytes of text a producer of a run: 4,000 producers are 47 MB
  // of text from a file of 510 KB.
  for (const size_t n : {250, 500, 1000, 2000, 4000})
    row("producers-between/" + std::to_string(n), [n] { return zktest::producersBetweenRunsModel(n); });
  // 180 bytes of text an entry: the texts' sizes of the rows above, to 1 MB
  // of file.
  for (const size_t entries : {1000, 4500, 18000, 68000, 270000, 500000})
    row("one-input/" + std::to_string(entries), [entries] { return zktest::repeatedHostLayerModel(entries, 1); });
}

const bool registered = (registerRows(), true);

}  // namespace
