#include "model/description/variant_graph_check.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <spdlog/spdlog.h>

namespace quenlark {

namespace {

// Where a tensor of the variant lies as its layers run: with the host (a
// model input, a host layer's result, an NPU layer's output read back) or
// on the card (any NPU layer's output; the file keeps some there alone).
// Absent: nothing holds it, or it was let go.
using Held = uint8_t;
constexpr Held kPresent = 1;
constexpr Held kHost = 2;
constexpr Held kCard = 4;

// A tensor a layer reads or leaves something in, once however often the
// layer names it: what its reads need there, and what it leaves there
// when it runs (its last word on it: an output, or letting it go). Each
// touch waits in one list at a time: its tensor's, for the tensor's next
// change, or its layer's, for the layer's next run to look at it.
struct Touch {
  uint32_t tensor = 0;
  uint32_t next = 0;   // in the list it waits in
  uint32_t layer = 0;  // its layer's key
  Held needs = 0;      // 0: the layer does not read it
  bool writes = false;
  Held leaves = 0;
};

constexpr uint32_t kEnd = static_cast<uint32_t>(-1);

// A layer of the variant, however often the order names it.
struct LayerState {
  uint32_t firstInput = 0;  // its input names' tensors, in inputs_
  uint32_t firstTouch = 0;  // its touches, in touches_, filled when it first runs
  uint32_t touchCount = 0;
  // Touches whose tensor changed since the layer last ran: only their reads
  // can find something else, and only their writes can change anything.
  uint32_t changed = kEnd;
  bool ran = false;
};

// The layers run in order over the tensors' states. A layer the order names
// again looks only at what changed since it last ran: each tensor keeps the
// touches waiting for its next change, and a change hands them to their
// layers, which look at them when they next run. So an order that names a
// few layers hundreds of thousands of times costs its entries and the
// changes they make, not each layer's names at each entry; the first entry
// of each layer, and an entry that fails, are judged whole, which keeps the
// verdict and the message of each file what a walk of every entry gives.
class GraphCheck {
 public:
  GraphCheck(const ModelDesc& desc, const std::vector<NPUOpDesc>& npuOpDescs, const std::vector<kpx::Bundle>& bundles,
             size_t variant)
      : desc_(desc), npuOpDescs_(npuOpDescs), bundles_(bundles), variant_(variant), graph_(!desc.isNpuOnly()) {}

  StatusCode run() {
    const LayerList& list = desc_.getOpDescs();
    nameTensors(list);
    for (const std::string& name : desc_.getModelInputList()) {
      const uint32_t tensor = tensorOf(name);
      if (tensor != kUntracked) state_[tensor] = kPresent | kHost;
    }
    bool npuLayer = false;
    for (size_t i = 0; i < list.size(); ++i) {
      const size_t key = list.key(i);
      const OpDesc& op = list.layer(key);
      LayerState& layer = layers_[key];
      if (!layer.ran) {
        const StatusCode status = judge(op, layer);
        if (status != StatusCode::OK) return status;
        describe(op, layer, static_cast<uint32_t>(key));
        layer.ran = true;
        for (uint32_t t = layer.firstTouch; t < layer.firstTouch + layer.touchCount; ++t) leave(layer, t);
      } else if (layer.changed != kEnd) {
        for (uint32_t t = layer.changed; t != kEnd; t = touches_[t].next) {
          const Touch& touch = touches_[t];
          if ((state_[touch.tensor] & touch.needs) == touch.needs) continue;
          const StatusCode status = judge(op, layer);
          if (status != StatusCode::OK) return status;
          break;
        }
        uint32_t t = layer.changed;
        layer.changed = kEnd;
        while (t != kEnd) {
          const uint32_t next = touches_[t].next;
          leave(layer, t);
          t = next;
        }
      }
      npuLayer = npuLayer || !op.isUnsupported;
    }
    if (!npuLayer) {
      SPDLOG_ERROR("Model variant {} has no layer that runs on the NPU.", variant_);
      return StatusCode::Model_BrokenKPX;
    }
    for (const std::string& name : desc_.getModelOutputList()) {
      const Held held = state_[tensorOf(name)];
      if ((held & kPresent) == 0) {
        SPDLOG_ERROR("Model variant {}: model output \"{}\" is provided by no layer.", variant_, name);
        return StatusCode::Model_BrokenKPX;
      }
      if (graph_ && (held & kHost) == 0) {
        SPDLOG_ERROR("Model variant {}: model output \"{}\" is kept on the card by the NPU layer that writes it, and "
                     "the host reads back no output kept there.",
                     variant_, name);
        return StatusCode::Model_BrokenKPX;
      }
    }
    return StatusCode::OK;
  }

 private:
  static constexpr uint32_t kUntracked = static_cast<uint32_t>(-1);

  // Numbers the tensors whose state anything asks: every layer's inputs and
  // the model's outputs. What a layer writes that nothing reads is left
  // out, so that writing it costs nothing.
  void nameTensors(const LayerList& list) {
    layers_.resize(list.layerCount());
    for (size_t key = 0; key < list.layerCount(); ++key) {
      layers_[key].firstInput = static_cast<uint32_t>(inputs_.size());
      for (const std::string& name : list.layer(key).inputList) inputs_.push_back(track(name));
    }
    for (const std::string& name : desc_.getModelOutputList()) track(name);
    state_.assign(tensors_.size(), 0);
    waiting_.assign(tensors_.size(), kEnd);
  }

  uint32_t track(const std::string& name) {
    return tensors_.try_emplace(name, static_cast<uint32_t>(tensors_.size())).first->second;
  }

  uint32_t tensorOf(std::string_view name) const {
    const auto found = tensors_.find(name);
    return found == tensors_.end() ? kUntracked : found->second;
  }

  bool failsFromHost(const OpDesc& op, const std::string& name, uint32_t tensor) const {
    if (!graph_ || (state_[tensor] & kHost) != 0) return false;
    SPDLOG_ERROR("Model variant {}: layer {} takes tensor \"{}\" on the host, but the NPU layer that writes it keeps "
                 "it on the card.",
                 variant_, op.layerName, name);
    return true;
  }

  // The whole judgement of one run of the layer over the states as they
  // are, in the order its faults are named.
  StatusCode judge(const OpDesc& op, const LayerState& layer) const {
    const uint32_t* inputs = inputs_.data() + layer.firstInput;
    for (size_t i = 0; i < op.inputList.size(); ++i) {
      if ((state_[inputs[i]] & kPresent) == 0) {
        SPDLOG_ERROR("Model variant {}: layer {} reads tensor \"{}\", which no earlier layer provides.", variant_,
                     op.layerName, op.inputList[i]);
        return StatusCode::Model_BrokenKPX;
      }
    }
    if (op.isUnsupported) {
      for (size_t i = 0; i < op.inputList.size(); ++i)
        if (failsFromHost(op, op.inputList[i], inputs[i])) return StatusCode::Model_BrokenKPX;
      return StatusCode::OK;
    }
    if (op.bundleIndex < 0 || static_cast<size_t>(op.bundleIndex) >= npuOpDescs_.size()) {
      SPDLOG_ERROR("Model variant {}: layer {} runs on bundle {}, but the model has {} bundle(s).", variant_,
                   op.layerName, op.bundleIndex, npuOpDescs_.size());
      return StatusCode::Model_BrokenKPX;
    }
    if (op.inputList.empty()) {
      SPDLOG_ERROR("Model variant {}: NPU layer {} has no input.", variant_, op.layerName);
      return StatusCode::Model_BrokenKPX;
    }
    const NPUOpDesc& bundle = npuOpDescs_[static_cast<size_t>(op.bundleIndex)];
    if (op.inputList.size() != bundle.inputs.size() || op.outputList.size() != bundle.outputs.size()) {
      SPDLOG_ERROR("Model variant {}: layer {} has {} input(s) and {} output(s), but its bundle {} has {} and {}.",
                   variant_, op.layerName, op.inputList.size(), op.outputList.size(), op.bundleIndex,
                   bundle.inputs.size(), bundle.outputs.size());
      return StatusCode::Model_BrokenKPX;
    }
    // The host writes no input the file keeps on the card and reads back no
    // such output: a request of this graph would read there what another
    // request left, or give the user nothing read.
    const kpx::Bundle& kpxBundle = bundles_.at(static_cast<size_t>(op.bundleIndex));
    for (size_t i = 0; i < op.inputList.size(); ++i) {
      const std::string& name = op.inputList[i];
      if (kpxBundle.getInputs().at(i).ioType != kpx::IOType::InNPU) {
        if (failsFromHost(op, name, inputs[i])) return StatusCode::Model_BrokenKPX;
      } else if (graph_ && (state_[inputs[i]] & kCard) == 0) {
        SPDLOG_ERROR("Model variant {}: layer {} reads tensor \"{}\" on the card, where its bundle {} keeps input "
                     "{}, but no earlier NPU layer of the variant writes it there, and the host writes no input "
                     "kept on the card.",
                     variant_, op.layerName, name, op.bundleIndex, i);
        return StatusCode::Model_BrokenKPX;
      }
    }
    return StatusCode::OK;
  }

  // The layer's touches, once it has been judged sound: what each input
  // needs, and what it leaves in each tensor anything reads.
  void describe(const OpDesc& op, LayerState& layer, uint32_t key) {
    std::vector<Touch> all;
    const kpx::Bundle* kpxBundle = op.isUnsupported ? nullptr : &bundles_.at(static_cast<size_t>(op.bundleIndex));
    for (size_t i = 0; i < op.inputList.size(); ++i) {
      Held needs = kPresent;
      if (graph_) {
        const bool onCard = kpxBundle != nullptr && kpxBundle->getInputs().at(i).ioType == kpx::IOType::InNPU;
        needs |= onCard ? kCard : kHost;
      }
      all.push_back({inputs_[layer.firstInput + i], kEnd, key, needs, false, 0});
    }
    const auto write = [&](const std::string& name, Held held) {
      const uint32_t tensor = tensorOf(name);
      if (tensor != kUntracked) all.push_back({tensor, kEnd, key, 0, true, held});
    };
    if (op.isUnsupported) {
      write(op.layerName, kPresent | kHost);
    } else {
      for (size_t o = 0; o < op.outputList.size(); ++o) {
        const bool kept = kpxBundle->getOutputs().at(o).ioType == kpx::IOType::InNPU;
        write(op.outputList[o], kPresent | kCard | (kept ? 0 : kHost));
      }
    }
    for (const std::string& name : op.removeActList) write(name, 0);
    // One touch a tensor: the reads' needs together, the last write's word.
    std::stable_sort(all.begin(), all.end(), [](const Touch& a, const Touch& b) { return a.tensor < b.tensor; });
    layer.firstTouch = static_cast<uint32_t>(touches_.size());
    for (const Touch& touch : all) {
      if (touches_.size() == layer.firstTouch || touches_.back().tensor != touch.tensor) {
        touches_.push_back(touch);
        continue;
      }
      Touch& merged = touches_.back();
      merged.needs |= touch.needs;
      if (touch.writes) {
        merged.writes = true;
        merged.leaves = touch.leaves;
      }
    }
    layer.touchCount = static_cast<uint32_t>(touches_.size()) - layer.firstTouch;
  }

  // Runs the layer's word on one of its tensors, hands the touches waiting
  // on it to their layers if that changed it, and waits on it again: for
  // its next change, or, where the layer changed what it reads itself, for
  // its next run, which reads what it left.
  void leave(LayerState& layer, uint32_t t) {
    Touch& touch = touches_[t];
    uint32_t& waiting = waiting_[touch.tensor];
    if (touch.writes && state_[touch.tensor] != touch.leaves) {
      state_[touch.tensor] = touch.leaves;
      for (uint32_t w = waiting; w != kEnd;) {
        Touch& other = touches_[w];
        const uint32_t next = other.next;
        LayerState& owner = layers_[other.layer];
        other.next = owner.changed;
        owner.changed = w;
        w = next;
      }
      waiting = kEnd;
      if (touch.needs != 0) {
        touch.next = layer.changed;
        layer.changed = t;
        return;
      }
    }
    touch.next = waiting;
    waiting = t;
  }

  const ModelDesc& desc_;
  const std::vector<NPUOpDesc>& npuOpDescs_;
  const std::vector<kpx::Bundle>& bundles_;
  const size_t variant_;
  const bool graph_;
  // The names point into the description, which outlives the check.
  std::unordered_map<std::string_view, uint32_t> tensors_;
  std::vector<Held> state_;       // by tensor
  std::vector<uint32_t> waiting_;  // by tensor: the first touch waiting for its next change
  std::vector<uint32_t> inputs_;   // every layer's input names' tensors
  std::vector<Touch> touches_;     // each layer's together, once it has run
  std::vector<LayerState> layers_;  // by key
};

}  // namespace

StatusCode checkVariantGraph(const ModelDesc& desc, const std::vector<NPUOpDesc>& npuOpDescs,
                             const std::vector<kpx::Bundle>& bundles, size_t variant) {
  return GraphCheck(desc, npuOpDescs, bundles, variant).run();
}

}  // namespace quenlark
