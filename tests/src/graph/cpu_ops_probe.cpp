// Runs host layers for the numpy comparison: reads a JSON list of cases
// {"layer": descriptor, "inputs": [{"dtype", "shape", "data"}]} from the
// file named by the first argument, builds each layer's descriptor as a
// model would, runs it, and writes one result per case to standard output:
// {"status", "dtype", "shape", "data"}.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "graph/op_desc.h"
#include "kestrel/tensor.h"
#include "quenlark/status_code.h"

namespace {

using nlohmann::json;
using quenlark::kestrel::ScalarType;
using quenlark::kestrel::Tensor;
namespace kestrel = quenlark::kestrel;

// Tries every enumerator below kNumScalarTypes against scalarTypeName, the same function resultOf
// uses, so a dtype written in a result can be given back as an input.
ScalarType dtypeNamed(const std::string& name) {
  for (int t = 0; t < kestrel::kNumScalarTypes; ++t) {
    if (name == kestrel::scalarTypeName(static_cast<ScalarType>(t))) return static_cast<ScalarType>(t);
  }
  throw std::runtime_error("unknown dtype " + name);
}

// Each number is read as double and then cast, so integers beyond 2^53 in magnitude can lose their
// low bits. Nothing here checks bounds: tensorFrom has to match the data's length to the tensor
// first.
template <typename T>
void fill(Tensor& t, const json& data) {
  T* p = t.data_ptr<T>();
  for (size_t i = 0; i < data.size(); ++i) p[i] = static_cast<T>(data[i].get<double>());
}

Tensor tensorFrom(const json& given) {
  const ScalarType dtype = dtypeNamed(given.at("dtype").get<std::string>());
  const std::vector<int64_t> shape = given.at("shape").get<std::vector<int64_t>>();
  const json& data = given.at("data");
  Tensor t(shape, dtype);
  // Must come before fill, which writes data.size() elements. A shape of [] counts as one element,
  // so it needs one number.
  if (t.numel() != static_cast<int64_t>(data.size())) throw std::runtime_error("data does not fill the shape");
  if (data.empty()) return t;
  switch (dtype) {
    case kestrel::kU8:
    // Booleans share the one-byte path, so their data is given as numbers such as 0 and 1.
    case kestrel::kBool:
      fill<uint8_t>(t, data);
      break;
    case kestrel::kI8:
      fill<int8_t>(t, data);
      break;
    case kestrel::kI16:
      fill<int16_t>(t, data);
      break;
    case kestrel::kI32:
      fill<int32_t>(t, data);
      break;
    case kestrel::kI64:
      fill<int64_t>(t, data);
      break;
    case kestrel::kF32:
      fill<float>(t, data);
      break;
    default:
      fill<double>(t, data);
      break;
  }
  return t;
}

json resultOf(quenlark::StatusCode sc, const Tensor& out) {
  json r = {{"status", static_cast<int>(sc)}, {"dtype", kestrel::scalarTypeName(out.dtype())}};
  r["shape"] = out.sizes().vec();
  json data = json::array();
  // An undefined tensor, as a refused case leaves, has no elements to read and gives an empty data
  // array.
  if (out.defined()) {
    // A host layer may return a view whose strides differ from its shape, as an expanded tensor
    // does. The contiguous copy puts the elements in logical order, so the flat pointer below
    // reads them correctly.
    const Tensor values = out.to(kestrel::kF64).contiguous();
    const double* p = values.data_ptr<double>();
    for (int64_t i = 0; i < values.numel(); ++i) data.push_back(p[i]);
  }
  r["data"] = std::move(data);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: cpu_ops_probe CASES.json\n";
    return 2;
  }
  // spdlog's default logger writes to standard output, where its lines would mix with the JSON
  // result.
  spdlog::set_level(spdlog::level::off);
  std::ifstream in(argv[1]);
  const json cases = json::parse(in);
  json results = json::array();
  for (const json& c : cases) {
    json layer = {{"layerName", "L"},     {"inputList", json::array()}, {"outputList", {"L"}},
                  {"isUnsupported", true}, {"srcShape", {1}},           {"removeActList", json::array()}};
    // Keys given by the case replace these defaults whole, so a case needs to state only its layer
    // type, its attributes and whatever differs.
    layer.update(c.at("layer"));
    quenlark::StatusCode sc = quenlark::StatusCode::OK;
    const quenlark::OpDesc op(layer, 0, sc);
    // A refused descriptor still adds a result, which keeps results and cases in step by position.
    if (sc != quenlark::StatusCode::OK) {
      results.push_back(resultOf(sc, Tensor()));
      continue;
    }
    std::vector<Tensor> inputs;
    for (const json& given : c.at("inputs")) inputs.push_back(tensorFrom(given));
    const Tensor out = op.runCPU(inputs, sc);
    results.push_back(resultOf(sc, out));
  }
  // JSON has no NaN or infinity, and dump writes both as null, so the reader of the results has to
  // expect that.
  std::cout << results.dump() << '\n';
  return 0;
}
