/*
 * Tracks resources that are currently held, each under its kind and key. An entry enters by add()
 * and goes either by remove(), which leaves no trace, or by leaveToKernel(), which moves its
 * description to reclaimed_. Queries on held entries and on those left to the kernel are therefore
 * separate, and mutex_ guards both lists.
 */
#include "emu/ledger.h"

#include <fmt/format.h>

namespace emu {

namespace {

// A block with key 16 and text "ring" reads "block 0x10: ring"; without text the colon goes too.
std::string line(LedgerKind kind, uint64_t key, const std::string& what) {
  return fmt::format("{} 0x{:x}{}{}", toString(kind), key, what.empty() ? "" : ": ", what);
}

}  // namespace

const char* toString(LedgerKind kind) {
  switch (kind) {
    case LedgerKind::OpenFile: return "open file";
    case LedgerKind::Mapping: return "mapping";
    case LedgerKind::DmaRegistration: return "DMA registration";
    case LedgerKind::Block: return "block";
    case LedgerKind::Claim: return "claim";
    case LedgerKind::HostBuffer: return "host buffer";
  }
  return "unknown";
}

// Returns false for a pair already held, and the first description stays.
bool Ledger::add(LedgerKind kind, uint64_t key, std::string what) {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.emplace(std::make_pair(kind, key), std::move(what)).second;
}

// False means the pair was not held, such as on a second removal.
bool Ledger::remove(LedgerKind kind, uint64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.erase({kind, key}) != 0;
}

bool Ledger::leaveToKernel(LedgerKind kind, uint64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find({kind, key});
  if (it == entries_.end()) return false;
  // The text is made before the erase, which destroys the description it is built from.
  reclaimed_.emplace_back(kind, line(kind, key, it->second));
  entries_.erase(it);
  return true;
}

bool Ledger::holds(LedgerKind kind, uint64_t key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.count({kind, key}) != 0;
}

size_t Ledger::count(LedgerKind kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& [key, what] : entries_) n += key.first == kind;
  return n;
}

// Counts departures, not distinct keys: a key added again and left again counts twice.
size_t Ledger::leftToKernel(LedgerKind kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& [entryKind, text] : reclaimed_) n += entryKind == kind;
  return n;
}

// Looks at held entries alone; those left to the kernel do not count.
bool Ledger::empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.empty();
}

std::vector<std::string> Ledger::describe() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& [key, what] : entries_) lines.push_back(line(key.first, key.second, what));
  return lines;
}

std::vector<std::string> Ledger::describeLeftToKernel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& [kind, text] : reclaimed_) lines.push_back(text);
  return lines;
}

}  // namespace emu
