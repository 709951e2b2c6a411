// The cluster and core records of a description.

#include <stdexcept>

#include "hwdep/hw_dep.h"

namespace quenlark {

using constant::platform::Cluster;
using constant::platform::Core;

uint64_t Platform::CoreInfo::getAddress(MemorySection section) const {
  const auto it = addresses_.find(section);
  return it == addresses_.end() ? 0 : it->second;
}

bool Platform::CoreInfo::setAddress(MemorySection section, uint64_t address) {
  addresses_[section] = address;
  return true;
}

Platform::CoreInfo Platform::CoreInfo::setExtraWords(const std::vector<uint64_t>& words) {
  extraWords_ = words;
  return *this;
}

std::string Platform::CoreInfo::getTargetId() const {
  // A record that was inserted empty has no owner; it names no cluster.
  if (cluster_ == nullptr) return "Cluster Error";
  std::string id;
  switch (cluster_->getCluster()) {
    case Cluster::Cluster0:
      id = "0";
      break;
    case Cluster::Cluster1:
      id = "1";
      break;
    default:
      return "Cluster Error";
  }
  switch (core_) {
    case Core::Core0:
    case Core::Core1:
    case Core::Core2:
    case Core::Core3:
      return id + static_cast<char>('0' + static_cast<uint32_t>(core_) - 1);
    case Core::MultiCore:
      return id + "m";
    case Core::GlobalCore:
      return id + "x";
    default:
      return "Core Error";
  }
}

Platform::ClusterInfo::ClusterInfo(const ClusterInfo& other) : cluster_(other.cluster_), cores_(other.cores_) {
  adoptCoresOf(&other);
}

Platform::ClusterInfo::ClusterInfo(ClusterInfo&& other) noexcept
    : cluster_(other.cluster_), cores_(std::move(other.cores_)) {
  adoptCoresOf(&other);
}

Platform::ClusterInfo& Platform::ClusterInfo::operator=(const ClusterInfo& other) {
  if (this != &other) {
    cluster_ = other.cluster_;
    cores_ = other.cores_;
    adoptCoresOf(&other);
  }
  return *this;
}

Platform::ClusterInfo& Platform::ClusterInfo::operator=(ClusterInfo&& other) noexcept {
  if (this != &other) {
    cluster_ = other.cluster_;
    cores_ = std::move(other.cores_);
    adoptCoresOf(&other);
  }
  return *this;
}

// Records that belonged to the source now belong here; records with another
// owner (or none) keep it.
void Platform::ClusterInfo::adoptCoresOf(const ClusterInfo* previousOwner) {
  for (auto& [key, info] : cores_) {
    if (info.cluster_ == previousOwner) info.cluster_ = this;
  }
}

std::vector<Core> Platform::ClusterInfo::getCores() const {
  std::vector<Core> cores;
  cores.reserve(cores_.size());
  for (const auto& [key, info] : cores_) cores.push_back(key);
  return cores;
}

const Platform::CoreInfo& Platform::ClusterInfo::getCoreInfo(Core core) const {
  // The multi-core group has no addresses of its own: it is reached through
  // the global core, and an entry stored under its own key is never answered.
  const auto it = cores_.find(core == Core::MultiCore ? Core::GlobalCore : core);
  if (it == cores_.end()) throw std::out_of_range("map::at");
  return it->second;
}

Platform::CoreInfo& Platform::ClusterInfo::getOrAddCoreInfo(Core core) {
  return cores_[core == Core::MultiCore ? Core::GlobalCore : core];
}

bool Platform::ClusterInfo::setCoreInfo(Core core, const CoreInfo& info) {
  cores_.insert_or_assign(core, info);
  return true;
}

}  // namespace quenlark
