// Gathers what the model summary shows. Every step must succeed before the
// first line is written, so a failed report is empty rather than cut short.
#include "summary/summary.h"

#include <sstream>
#include <utility>

#include <spdlog/spdlog.h>

#include "device/device.h"
#include "hwdep/hw_dep.h"
#include "kpx/model.h"
#include "summary/summary_report.h"

namespace quenlark {
namespace {

std::string joinNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// One variant per model-level metadata entry, or the default one when there
// is none.
StatusCode initVariants(const kpx::Model& model, const std::string& path, SummaryGraph& graph,
                        std::vector<SummaryVariant>& variants) {
  if (model.getMetadata().empty()) {
    variants.resize(1);
    if (const StatusCode status = graph.initVariant(std::nullopt, 0, 0, variants[0]); status != StatusCode::OK) {
      SPDLOG_ERROR("Failed to init ModelDesc from kpx file: {}", path);
      return status;
    }
    return StatusCode::OK;
  }
  variants.resize(model.getMetadata().size());
  for (size_t i = 0; i < variants.size(); ++i) {
    const kpx::Metadatum& entry = model.getMetadata()[i];
    if (const StatusCode status = graph.initVariant(entry.payloadPath, entry.offset, entry.size, variants[i]);
        status != StatusCode::OK) {
      SPDLOG_ERROR("Failed to init ModelDesc from metadatas in kpx file: {}", path);
      return status;
    }
  }
  return StatusCode::OK;
}

}  // namespace

void writeModelSummary(const std::string& path, std::ostream& stream, SummaryGraph& graph) {
  kpx::Model model;
  // In place, so that no payload is extracted just to be described.
  if (!model.load(path, true)) {
    SPDLOG_ERROR("Failed to load kpx file: {}", path);
    return;
  }
  const std::string deviceName = hardwareVersionToDeviceName(model.getTargetHardware());
  if (deviceName.empty()) {
    SPDLOG_ERROR("Unsupported target device in kpx file: {}", path);
    return;
  }
  const Platform platform(deviceName);
  if (graph.describeBundles(model, platform) != StatusCode::OK) {
    SPDLOG_ERROR("Failed to parse bundles in kpx file: {}", path);
    return;
  }
  summary::Report report;
  if (initVariants(model, path, graph, report.variants) != StatusCode::OK) return;
  report.path = path;
  report.devices = joinNames(getCompatibleDeviceNames(model.getTargetHardware()));
  report.firstBundle = model.getBundles().empty() ? nullptr : &model.getBundles().front();
  report.graph = &graph;
  summary::writeReport(report, stream);
}

void writeModelSummary(const std::string& path, std::ostream& stream) {
  const std::unique_ptr<SummaryGraph> graph = makeSummaryGraph();
  writeModelSummary(path, stream, *graph);
}

std::string getModelSummary(const std::string& path) {
  std::ostringstream stream;
  writeModelSummary(path, stream);
  // The text may be far larger than the file: hand it over, not a copy.
  return std::move(stream).str();
}

}  // namespace quenlark
