#include "graph/bundle_extents.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <utility>

#include "kpx/enums.h"

namespace quenlark {

namespace {

UInt128 extentEnd(uint64_t start, uint64_t size) { return static_cast<UInt128>(start) + size; }

// Blocks that hold an address at once, the one that relocation moves it
// with last: by start, and among equal starts the first in the file last.
struct HoldsLater {
  bool operator()(const std::pair<uint64_t, int32_t>& a, const std::pair<uint64_t, int32_t>& b) const {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  }
};

}  // namespace

BundleExtents::BundleExtents(const kpx::Bundle& bundle) : relocatable_(!bundle.getRelocationInfo().empty()) {
  for (const kpx::RelocationInfo& relocation : bundle.getRelocationInfo())
    for (const auto& [key, block] : relocation.blocks)
      if (block.size != 0) blocks_.push_back({{key, extentEnd(key, block.size)}, block.type});

  // Every start, and every end inside the address space, opens a stretch of
  // addresses that the same blocks hold; a sweep over them in order keeps
  // the blocks that hold the current stretch.
  for (const Block& block : blocks_) {
    points_.push_back(block.start);
    if (block.end <= UINT64_MAX) points_.push_back(static_cast<uint64_t>(block.end));
  }
  std::sort(points_.begin(), points_.end());
  points_.erase(std::unique(points_.begin(), points_.end()), points_.end());
  std::vector<int32_t> byStart(blocks_.size()), byEnd(blocks_.size());
  std::iota(byStart.begin(), byStart.end(), 0);
  std::iota(byEnd.begin(), byEnd.end(), 0);
  const auto block = [this](int32_t i) -> const Block& { return blocks_[static_cast<size_t>(i)]; };
  std::stable_sort(byStart.begin(), byStart.end(), [&](int32_t a, int32_t b) { return block(a).start < block(b).start; });
  std::stable_sort(byEnd.begin(), byEnd.end(), [&](int32_t a, int32_t b) { return block(a).end < block(b).end; });
  std::set<std::pair<uint64_t, int32_t>, HoldsLater> holding;
  size_t opened = 0, closed = 0;
  owners_.reserve(points_.size());
  for (const uint64_t point : points_) {
    for (; closed < byEnd.size() && block(byEnd[closed]).end <= point; ++closed)
      holding.erase({block(byEnd[closed]).start, byEnd[closed]});
    for (; opened < byStart.size() && block(byStart[opened]).start <= point; ++opened)
      holding.insert({block(byStart[opened]).start, byStart[opened]});
    owners_.push_back(holding.empty() ? -1 : holding.rbegin()->second);
  }

  for (const kpx::SectionBinary& section : bundle.getSectionBinaries()) {
    if (!kpx::isDeviceMemorySection(section.sectionIdentifier) || section.payloadSize == 0) continue;
    for (const kpx::Target& target : section.targets)
      sections_.push_back({target.address, extentEnd(target.address, section.payloadSize)});
  }
  std::stable_sort(sections_.begin(), sections_.end(),
                   [](const Extent& a, const Extent& b) { return a.start < b.start; });
  UInt128 furthest = 0;
  reach_.reserve(sections_.size());
  for (const Extent& section : sections_) reach_.push_back(furthest = std::max(furthest, section.end));
}

std::optional<BundleExtents::Block> BundleExtents::blockHolding(uint64_t address) const {
  const auto after = std::upper_bound(points_.begin(), points_.end(), address);
  if (after == points_.begin()) return std::nullopt;
  const int32_t owner = owners_[static_cast<size_t>(after - points_.begin()) - 1];
  if (owner < 0) return std::nullopt;
  return blocks_[static_cast<size_t>(owner)];
}

std::optional<BundleExtents::Extent> BundleExtents::sectionReached(uint64_t start, UInt128 end) const {
  // The placements that begin before the end; of them, the first whose
  // furthest end so far passes the start is one that ends past it.
  const auto before = std::partition_point(sections_.begin(), sections_.end(),
                                           [end](const Extent& section) { return section.start < end; });
  const auto count = before - sections_.begin();
  const auto reaching = std::partition_point(reach_.begin(), reach_.begin() + count,
                                             [start](UInt128 reach) { return reach <= start; });
  if (reaching == reach_.begin() + count) return std::nullopt;
  return sections_[static_cast<size_t>(reaching - reach_.begin())];
}

}  // namespace quenlark
