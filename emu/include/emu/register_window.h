#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "emu/card_model.h"
#include "quenlark/type.h"

namespace emu {

// A host mapping of the card's register file that behaves like registers
// behind a bus rather than like memory: every 32-bit store the host makes
// reaches the card before the host's next instruction, so a status read
// that follows a control word sees what the word did. Reads come straight
// from the card's register file.
//
// The view is mapped read-only; a store into it faults, and the card's
// fault handler carries the store out on the card's side of the mapping
// and steps the host past it. Only the plain 32-bit stores registers take
// (mov, xchg) are understood; any other store into the view ends the
// process with a message, as a bus error would. On other processors than
// x86-64 the view is plain shared memory and the card sees stores only
// when it is serviced.
//
// What a store does at once: the word lands in the register file; a word
// on a core's control register clears the core's status (the start or stop
// itself follows when the card is serviced); the words 0xC1, an address and
// 0 on its command register ask for a start through the command queue,
// which takeQueueStarts hands over.
class RegisterWindow {
 public:
  // Maps [base, base + size) of the card's register file, which must be a
  // whole-page part of it. host() is null when it cannot be mapped.
  RegisterWindow(CardModel& card, uint64_t base, uint64_t size);
  ~RegisterWindow();
  RegisterWindow(const RegisterWindow&) = delete;
  RegisterWindow& operator=(const RegisterWindow&) = delete;

  void* host() const { return host_; }
  uint64_t size() const { return size_; }
  // Starts asked for through a command register since the last call, with
  // their queue addresses, in core order.
  std::vector<std::pair<quenlark::CoreId, uint32_t>> takeQueueStarts();

  struct Table;  // what the fault handler reads; defined with it

 private:
  void* host_ = nullptr;
  uint64_t size_ = 0;
  Table* table_ = nullptr;
};

}  // namespace emu
