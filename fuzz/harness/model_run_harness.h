#pragma once

// The body of the model-run fuzz target, shared with the hostile-file sweep
// test: a model file's bytes go the whole way an application takes them,
// creation, launch on an emulated card of the file's own hardware, one
// inference and dispose, and what the card saw is kept for the caller to
// judge. Free of any test framework, so that the fuzz target links it as it
// is.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quenlark/status_code.h"

namespace model_run {

// One request the harness made: whether it was made and how it ended, its
// user elements (the inputs and outputs of its one item, at the shapes it
// was made at), the bytes it moved between host and card (the host's
// transfers and its mapped memory's synchronisations), the host buffers it
// took from the driver, the runs it started on the card's cores, and what
// it may move and take: what its file
// declares its buffers move at the request's counts (a recurrent request's
// states and sequential inputs once a part), and one host buffer of each
// with at most one staging copy of those a recurrent request moves a slice
// a part, each with kRequestOverheadBytes besides.
struct RequestOutcome {
  bool tried = false;
  quenlark::StatusCode status = quenlark::StatusCode::InternalError;
  uint64_t userElements = 0;
  uint64_t cardBytes = 0;
  uint64_t hostBufferBytes = 0;
  uint64_t cardRuns = 0;
  uint64_t cardAllowance = 0;
  uint64_t hostAllowance = 0;

  // It moved or took more than its allowance.
  bool overspent() const { return cardBytes > cardAllowance || hostBufferBytes > hostAllowance; }
};

// What one file did on its way through.
struct RunOutcome {
  quenlark::StatusCode created = quenlark::StatusCode::InternalError;
  quenlark::StatusCode launched = quenlark::StatusCode::InternalError;
  bool launchTried = false;
  // The user values of every input and output of the Default layout the
  // file declares, which the launch builds index tables for (clamped to
  // 64 bits): what decides whether the harness launches it.
  uint64_t tableElements = 0;
  // Processor time of the creation, on the calling thread.
  double createMilliseconds = 0;
  // The highest resident memory of the process during the creation, and
  // during the whole case, above what it held when the case began; 0 where
  // the system cannot tell.
  uint64_t createResidentGrowth = 0;
  uint64_t residentGrowth = 0;
  // The bytes of the index tables and run lists the model holds once
  // created, and once launched: what the buffers the file describes are
  // worth, which only a launch that holds them on the card may spend.
  uint64_t createTableBytes = 0;
  uint64_t tableBytes = 0;
  // The request of the inputs' original shapes, and a second request at
  // the largest step counts the first variant's sequence lengths allow,
  // made when it has such and when that request is small enough to hand
  // over (kLargestStepsRequestElements).
  RequestOutcome request;
  RequestOutcome largest;
  // Transfers of the requests that left the buffers they move: each must
  // lie in one input's or output's extent at the request's counts (a
  // recurrent request's part, its slice) where the launch put it, within
  // the relocation block that holds it, in one activation slot, as the
  // harness counts them from the file's fields; and their writes on chip
  // outside the configured cores' memories. One line each.
  std::vector<std::string> strays;
  // Accesses the card refused or found outside every live block, writes of
  // the launch outside the blocks it took and the on-chip memory of the
  // configured cores, and what the card still held once the model was
  // disposed, one line each.
  std::vector<std::string> faults;
  std::vector<std::string> leftovers;

  // The card was touched outside the model's memory, or kept some of it,
  // or a request's transfers left their buffers.
  bool harmed() const { return !faults.empty() || !leftovers.empty() || !strays.empty(); }
  // A request moved or took more than its allowance.
  bool overspent() const;
  std::string describe() const;
};

// The largest request the harness makes, in user elements (the inputs and
// outputs of one item at their original shapes). A file may well describe
// larger tensors; what matters is what the runtime does with the file, not
// the host's memory.
inline constexpr uint64_t kLargestRequestElements = uint64_t{1} << 14;

// What a request may move between host and card, and take in host buffers,
// beyond what its file declares: the words that start a run.
inline constexpr uint64_t kRequestOverheadBytes = uint64_t{64} << 10;

// The largest request at the largest step counts the harness makes, in
// user elements: enough for a dense buffer to outgrow a block of 64 KiB.
inline constexpr uint64_t kLargestStepsRequestElements = uint64_t{1} << 18;

// The most a request the harness makes may move as its file declares it.
// How far a file pads its buffers past their user tensors is its
// compiler's choice, and each request moves what the file declares, rows
// of a fixed length whole whatever the request's width: a file may declare
// gigabytes for a few values. Such a request is not made, where it would
// measure only the host's memory; the runtime itself bounds nothing by it.
inline constexpr uint64_t kLargestRequestBytes = uint64_t{8} << 20;

// The most runs of the card a request the harness makes may take, as its
// file declares them: a run for each NPU layer of the first variant and
// each of the request's items, and for a recurrent bundle a run a step of
// its longest input, each with its own transfers, its own start and its
// own wait on the emulated core. A request of few values and bytes may
// still be a long one: a recurrent file of 680 bytes, one value a step and
// 16,384 steps, makes a largest request of 32,768 values and as many bytes
// that runs the card 16,384 times, past the fuzzer's time-out of 5 s
// (scripts/fuzz.sh). Such a request is not made. Measured in the build the
// CI fuzzes in (AddressSanitizer and UndefinedBehaviorSanitizer at -O0,
// with the fuzzer's coverage hooks), that file and its like of fewer
// steps, each the one case of its process, on 8 CPUs busy with other
// builds (load 4 to 7): 1.3 to 2.4 ms a run, the whole case 75 ms at one
// step, 0.9 s at 512, 2.0 to 2.5 s at 1,024, 5.8 to 6.2 s at 4,096, 31 s
// at 16,384. 512 runs keep a request under a fifth of the time-out, beside
// the third the launch's tables may take (kLargestTableElements) and the
// fuzz stage's targets sharing the CPUs. The recurrent seed's largest
// request, of 128 steps, is made.
inline constexpr uint64_t kLargestRequestRuns = uint64_t{1} << 9;

// The most work the host's walk of a request's layer graph may take, as the
// first variant's layer order declares it: each tensor name an entry takes,
// gives or lets go of (a lookup and a tensor handed on), and each run of a
// host layer, which computes over the request's tensors, counted as this
// many names. A layer order may name one layer of thousands of inputs
// thousands of times at two bytes of file an entry: a host layer of 3,000
// inputs named 3,000 times took 157 s in the build the CI fuzzes in. Such a
// request is not made. Measured there, each file the one case of its
// process: 11 microseconds a name (30 entries of a host layer of 1,000
// inputs, 0.35 s of the request), 25 microseconds a host run over 256
// values (480 entries of a host layer of one input, 12 ms); a request's
// values may be 64 times as many. 2^15 names keep a request under a tenth
// of the time-out, beside the card's runs (kLargestRequestRuns).
inline constexpr uint64_t kLargestRequestNames = uint64_t{1} << 15;
inline constexpr uint64_t kHostRunNames = 64;

// The most user values, over every input and output of the Default layout,
// of a file the harness launches; a file of more is created, not launched.
// The launch builds their index tables once the card holds their buffers:
// two tables of 4 bytes a value, and three run lists as long again where
// every value is a run of its own, for buffers a file of a few hundred
// bytes may declare of gigabytes. What bounds them here is the fuzzer's
// time-out of 5 s (scripts/fuzz.sh) in the slowest build the fuzzer runs
// in, the CI's: AddressSanitizer at -O0. Measured there, each file the
// first case of its process, on a machine busy with other builds: 1.5 to
// 2.2 microseconds a value where every value is a run of its own, the
// costliest layout, and 0.5 to 0.75 where the runs are long (files of 2^19
// to 2^21 values); a file of 2^19 values took 0.35 to 0.6 s, and 0.9 to
// 1.6 s of the costliest layout, a third of the time-out at most. The rest
// is for the fuzz stage's targets sharing the CPUs (four of them at once,
// on as few as two where the CI run is held to two) and for the rest of
// the case. A caller without a time-out may launch more (runModelFile's
// limit).
inline constexpr uint64_t kLargestTableElements = uint64_t{1} << 19;

// What a call cost: processor time on the calling thread, and the highest
// resident memory of the process while it ran above what it held before (0
// where the system cannot tell).
struct Cost {
  double milliseconds = 0;
  uint64_t residentGrowth = 0;
};
Cost measure(const std::function<void()>& call);

// Sends every log line through its formatting into a sink that drops it:
// hostile files log on nearly every step.
void prepareLogging();

// Runs the model file at path: created for core 0 of cluster 0, launched on
// the emulated card of the hardware it names (one card per hardware, kept
// for the process) when it declares at most tableElementLimit user values
// of the Default layout, given one request of zeros when its inputs and
// outputs are of a size a test hands over (kLargestRequestElements) and one
// at its largest step counts where it has sequence lengths, each only where
// it moves few enough bytes, takes few enough runs of the card and asks
// the host's walk of its layer graph for little enough work
// (kLargestRequestBytes, kLargestRequestRuns, kLargestRequestNames), and
// disposed.
// Waits on the card's cores are bounded by ZKRUNTIME_NPU_TIMEOUT_MS, which
// the first call sets to a short time when it is unset.
RunOutcome runModelFile(const std::string& path, uint64_t tableElementLimit = kLargestTableElements);

// Writes the bytes to path with the whole-file checksum put right, so that
// what lies behind it is reached.
void writeModelBytes(const uint8_t* data, size_t size, const std::string& path);
// The same, then runs the file.
RunOutcome runModelBytes(const uint8_t* data, size_t size, const std::string& path,
                         uint64_t tableElementLimit = kLargestTableElements);

// One fuzz input, written to a scratch file of the process's own.
void runOneInput(const uint8_t* data, size_t size);

}  // namespace model_run
