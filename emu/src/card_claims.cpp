/*
 * Hands out the cores of the emulated card to owners and takes them back, all under one mutex. A
 * request is a list of alternative core groups; the first group whose cores all exist and are all
 * free is taken whole under a new lock id, and claimFirst can wait for one until a deadline. Owner
 * 0 marks a free core, and a core keeps its last lock id after release so that the next grant can
 * report it. Claims and releases go to the ledger and the journal, and a release wakes the
 * waiters.
 */
#include <algorithm>

#include <fmt/format.h>

#include "emu/card_model.h"

namespace emu {

namespace {

std::string describe(quenlark::CoreId core) {
  return fmt::format("cluster 0x{:x} core 0x{:x}", static_cast<uint32_t>(core.cluster),
                     static_cast<uint32_t>(core.core));
}

}  // namespace

void CardModel::setClaimPolicy(ClaimPolicy policy) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A claimFirst already waiting keeps the deadline it worked out from the old cap, but reads the
  // wait mode again on its next round.
  claimPolicy_ = policy;
}

ClaimPolicy CardModel::claimPolicy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return claimPolicy_;
}

uint64_t CardModel::newOwner() {
  std::lock_guard<std::mutex> lock(mutex_);
  return nextOwner_++;
}

// The caller must hold mutex_. A failed try changes no core and uses up no lock id; grantable then
// tells busy cores (true) from a request without a group the card has (false).
std::optional<CardModel::Grant> CardModel::tryClaim(const std::vector<std::vector<quenlark::CoreId>>& alternatives,
                                                    uint64_t owner, bool& grantable) {
  grantable = false;
  for (size_t i = 0; i < alternatives.size(); ++i) {
    std::vector<CoreState*> states;
    bool known = !alternatives[i].empty(), free = true;
    for (const quenlark::CoreId& core : alternatives[i]) {
      CoreState* state = find(core);
      if (state == nullptr) {
        known = false;
        break;
      }
      free = free && state->owner == 0;
      // A core listed twice in a group is claimed and journalled once.
      if (std::find(states.begin(), states.end(), state) == states.end()) states.push_back(state);
    }
    if (!known) continue;
    grantable = true;
    if (!free) continue;
    // The previous id is reported only when the whole group agrees on it: last ids 3 and 3 give 3,
    // but 3 and 5 give 0.
    LockIds ids{states.front()->lastLockId, nextLockId_++};
    for (CoreState* state : states) {
      if (state->lastLockId != ids.previous) ids.previous = 0;
      state->owner = owner;
      state->lastLockId = ids.id;
      const quenlark::CoreId core = state->registers.core;
      ledger_.add(LedgerKind::Claim, key(core), describe(core));
      Event event;
      event.kind = EventKind::Claim;
      event.core = core;
      event.value = ids.id;
      journal_.record(std::move(event));
    }
    return Grant{i, ids};
  }
  return std::nullopt;
}

std::optional<CardModel::Grant> CardModel::claimFirst(
    const std::vector<std::vector<quenlark::CoreId>>& alternatives, uint64_t owner) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + claimPolicy_.cap;
  for (;;) {
    bool grantable = false;
    if (auto grant = tryClaim(alternatives, owner, grantable)) return grant;
    const char* why = nullptr;
    // Waiting cannot help here, so the request is refused at once whatever the wait mode.
    if (!grantable) why = "no core the card has";
    else if (claimPolicy_.wait == ClaimWait::FailFast) why = "busy";
    else if (std::chrono::steady_clock::now() >= deadline) why = "still busy when the cap passed";
    if (why != nullptr) {
      Event event;
      event.kind = EventKind::ClaimRefused;
      if (!alternatives.empty() && !alternatives.front().empty()) event.core = alternatives.front().front();
      event.detail = why;
      journal_.record(std::move(event));
      return std::nullopt;
    }
    // Gives up mutex_ while waiting. After a timeout or a spurious wakeup the loop tries once more
    // before it refuses, so cores freed right at the deadline are still granted.
    released_.wait_until(lock, deadline);
  }
}

std::optional<CardModel::LockIds> CardModel::claim(const std::vector<quenlark::CoreId>& cores) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool grantable = false;
  // Does not wait and journals no refusal, unlike claimFirst.
  const auto grant = tryClaim({cores}, kForeignOwner, grantable);
  if (!grant) return std::nullopt;
  return grant->ids;
}

std::optional<CardModel::LockIds> CardModel::takeForeignClaim(const std::vector<quenlark::CoreId>& cores) {
  // Claiming and releasing at once leaves the cores free but moves their last lock id on, so the
  // next grant sees this one as previous.
  const uint64_t owner = newOwner();
  const auto grant = claimFirst({cores}, owner);
  if (!grant) return std::nullopt;
  releaseAll(owner, false);
  return grant->ids;
}

bool CardModel::releaseFor(quenlark::CoreId core, uint64_t owner) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CoreState* state = find(core);
    // Owner 0 releases the core whoever holds it; another value must match the holder.
    if (state == nullptr || state->owner == 0 || (owner != 0 && state->owner != owner)) return false;
    state->owner = 0;
    ledger_.remove(LedgerKind::Claim, key(core));
    Event event;
    event.kind = EventKind::Release;
    event.core = core;
    journal_.record(std::move(event));
  }
  released_.notify_all();
  return true;
}

bool CardModel::release(quenlark::CoreId core) { return releaseFor(core, 0); }

std::vector<quenlark::CoreId> CardModel::releaseAll(uint64_t owner, bool reclaimed) {
  std::vector<quenlark::CoreId> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [k, state] : cores_) {
      // Owner 0 would match the free cores, so it releases none.
      if (owner == 0 || state.owner != owner) continue;
      state.owner = 0;
      const quenlark::CoreId core = state.registers.core;
      if (reclaimed) ledger_.leaveToKernel(LedgerKind::Claim, k);
      else ledger_.remove(LedgerKind::Claim, k);
      Event event;
      event.kind = EventKind::Release;
      event.core = core;
      event.detail = reclaimed ? "reclaimed with its file" : "";
      journal_.record(std::move(event));
      released.push_back(core);
    }
  }
  released_.notify_all();
  return released;
}

bool CardModel::isClaimed(quenlark::CoreId core) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const CoreState* state = find(core);
  return state != nullptr && state->owner != 0;
}

bool CardModel::isClaimedBy(quenlark::CoreId core, uint64_t owner) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const CoreState* state = find(core);
  // Without the test against 0, a free core would count as claimed by owner 0.
  return state != nullptr && state->owner != 0 && state->owner == owner;
}

}  // namespace emu
