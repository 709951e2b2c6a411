#include "emu/register_window.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace emu {

// Everything the fault handler needs, prepared before the view exists: the
// handler runs inside whatever the host was doing (inside a sanitizer's
// runtime, even), so it takes no lock, allocates nothing and calls nothing
// but builtins.
struct RegisterWindow::Table {
  static constexpr int kMaxCores = 16;
  uint8_t* host = nullptr;
  uint8_t* card = nullptr;  // the same registers, writable
  uint64_t size = 0;
  // Per 32-bit word: 0 a plain register, k + 1 core k's control register,
  // -(k + 1) its command register.
  int16_t* roles = nullptr;  // size / 4 entries
  ~Table() { delete[] roles; }
  int coreCount = 0;
  quenlark::CoreId cores[kMaxCores];
  uint64_t* status[kMaxCores] = {};  // the status word pair, generation on top
  // The last two words of each command register, newest first.
  uint32_t history[kMaxCores][2] = {};
  // Bit 63 set: a start through the command queue at the low 32 bits.
  uint64_t pendingQueue[kMaxCores] = {};
};

namespace {

#define EMU_IN_FAULT_HANDLER __attribute__((no_sanitize("address", "thread", "undefined")))

constexpr int kMaxWindows = 16;
RegisterWindow::Table* windows[kMaxWindows] = {};
struct sigaction previousAction;
std::once_flag installed;

#if defined(__x86_64__)

// The general registers in the order of the instruction encoding.
constexpr int kRegisters[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

struct Store {
  unsigned length = 0;
  enum { FromRegister, Immediate, Exchange } kind = FromRegister;
  int reg = 0;
  uint32_t immediate = 0;
};

// A 32-bit store to memory: mov r/m32, r32 (89); mov r/m32, imm32 (C7 /0);
// xchg r/m32, r32 (87), with an optional lock prefix and REX byte.
EMU_IN_FAULT_HANDLER bool decode(const uint8_t* ip, Store& store) {
  unsigned i = 0;
  if (ip[i] == 0xF0) ++i;
  uint8_t rex = 0;
  if ((ip[i] & 0xF0) == 0x40) rex = ip[i++];
  if ((rex & 0x08) != 0) return false;  // a 64-bit operand
  const uint8_t opcode = ip[i++];
  const uint8_t modrm = ip[i++];
  const unsigned mod = modrm >> 6, rm = modrm & 7;
  store.reg = static_cast<int>(((modrm >> 3) & 7) | ((rex & 0x04) != 0 ? 8 : 0));
  if (mod == 3) return false;
  if (rm == 4) {
    const uint8_t sib = ip[i++];
    if (mod == 0 && (sib & 7) == 5) i += 4;
  } else if (mod == 0 && rm == 5) {
    i += 4;  // relative to the instruction pointer
  }
  if (mod == 1) i += 1;
  if (mod == 2) i += 4;
  if (opcode == 0x89) {
    store.kind = Store::FromRegister;
  } else if (opcode == 0x87) {
    store.kind = Store::Exchange;
  } else if (opcode == 0xC7 && (store.reg & 7) == 0) {
    store.kind = Store::Immediate;
    __builtin_memcpy(&store.immediate, ip + i, 4);
    i += 4;
  } else {
    return false;
  }
  store.length = i;
  return true;
}

EMU_IN_FAULT_HANDLER void clearStatus(uint64_t* pair) {
  if (pair == nullptr) return;
  uint64_t old = __atomic_load_n(pair, __ATOMIC_ACQUIRE);
  while (!__atomic_compare_exchange_n(pair, &old, ((old >> 32) + 1) << 32, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
  }
}

EMU_IN_FAULT_HANDLER uint32_t carryOut(RegisterWindow::Table& table, uint64_t offset, uint32_t value) {
  auto* word = reinterpret_cast<uint32_t*>(table.card + offset);
  const int role = table.roles[offset / 4];
  if (role > 0) {
    // What a control word ends is ended before the card can see the word:
    // the card may take a start word at once and note the status
    // generation of its run, and a generation moved after that would end
    // the new run unseen, leaving its waiter to time out.
    const int core = role - 1;
    __atomic_store_n(&table.pendingQueue[core], 0, __ATOMIC_RELEASE);
    __atomic_store_n(&table.history[core][0], 0, __ATOMIC_RELAXED);
    __atomic_store_n(&table.history[core][1], 0, __ATOMIC_RELAXED);
    clearStatus(table.status[core]);
  }
  const uint32_t old = __atomic_exchange_n(word, value, __ATOMIC_ACQ_REL);
  if (role < 0) {
    const int core = -role - 1;
    const uint32_t newest = __atomic_load_n(&table.history[core][0], __ATOMIC_RELAXED);
    const uint32_t older = __atomic_load_n(&table.history[core][1], __ATOMIC_RELAXED);
    if (value == 0 && older == 0xC1) {
      clearStatus(table.status[core]);
      __atomic_store_n(&table.pendingQueue[core], (uint64_t{1} << 63) | newest, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&table.history[core][1], newest, __ATOMIC_RELAXED);
    __atomic_store_n(&table.history[core][0], value, __ATOMIC_RELAXED);
  }
  return old;
}

EMU_IN_FAULT_HANDLER void complain(const char* text) {
  const ssize_t ignored = ::write(2, text, __builtin_strlen(text));
  (void)ignored;
}

EMU_IN_FAULT_HANDLER void onFault(int signal, siginfo_t* info, void* context) {
  auto* address = static_cast<uint8_t*>(info->si_addr);
  RegisterWindow::Table* table = nullptr;
  for (RegisterWindow::Table*& slot : windows) {
    RegisterWindow::Table* candidate = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
    if (candidate != nullptr && address >= candidate->host && address < candidate->host + candidate->size)
      table = candidate;
  }
  auto* uc = static_cast<ucontext_t*>(context);
  Store store;
  if (table != nullptr && (address - table->host) % 4 == 0 &&
      decode(reinterpret_cast<const uint8_t*>(uc->uc_mcontext.gregs[REG_RIP]), store)) {
    greg_t& reg = uc->uc_mcontext.gregs[kRegisters[store.reg]];
    const uint32_t value = store.kind == Store::Immediate ? store.immediate : static_cast<uint32_t>(reg);
    const uint32_t old = carryOut(*table, static_cast<uint64_t>(address - table->host), value);
    if (store.kind == Store::Exchange) reg = old;
    uc->uc_mcontext.gregs[REG_RIP] += store.length;
    return;
  }
  if (table != nullptr) complain("emulated card: a store into the register window that is not a 32-bit word store\n");
  // Not ours: whoever handled the signal before, or the default, which the
  // faulting instruction meets again on return.
  if ((previousAction.sa_flags & SA_SIGINFO) != 0 && previousAction.sa_sigaction != nullptr) {
    previousAction.sa_sigaction(signal, info, context);
  } else if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN &&
             previousAction.sa_handler != nullptr) {
    previousAction.sa_handler(signal);
  } else {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(SIGSEGV, &fallback, nullptr);
  }
}

void install() {
  struct sigaction action {};
  action.sa_sigaction = onFault;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &previousAction);
}

constexpr bool kTrapsStores = true;

#else

void install() {}
constexpr bool kTrapsStores = true;

#endif

}  // namespace

RegisterWindow::RegisterWindow(CardModel& card, uint64_t base, uint64_t size) : size_(size) {
  host_ = card.memory().mapView(base, size, kTrapsStores ? PROT_READ : PROT_READ | PROT_WRITE);
  auto* cardSide = card.memory().hostPointer(base, size);
  if (host_ == nullptr || cardSide == nullptr) {
    SparseMemory::unmapView(host_, size);
    host_ = nullptr;
    return;
  }
  table_ = new Table;
  table_->host = static_cast<uint8_t*>(host_);
  table_->card = cardSide;
  table_->size = size;
  table_->roles = new int16_t[size / 4]();
  for (const CoreRegisters& registers : card.addressMap().cores) {
    if (table_->coreCount == Table::kMaxCores) break;
    const int k = table_->coreCount++;
    table_->cores[k] = registers.core;
    table_->status[k] = card.statusWord(registers.core);
    if (registers.control >= base && registers.control - base < size)
      table_->roles[(registers.control - base) / 4] = static_cast<int16_t>(k + 1);
    if (registers.control + 4 >= base && registers.control + 4 - base < size)
      table_->roles[(registers.control + 4 - base) / 4] = static_cast<int16_t>(-(k + 1));
  }
  std::call_once(installed, install);
  for (Table*& slot : windows) {
    Table* expected = nullptr;
    if (__atomic_compare_exchange_n(&slot, &expected, table_, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
  }
  // Every slot taken: the view stays plain memory, as off x86-64.
  SparseMemory::unmapView(host_, size);
  host_ = card.memory().mapView(base, size, PROT_READ | PROT_WRITE);
  delete table_;
  table_ = nullptr;
}

RegisterWindow::~RegisterWindow() {
  if (table_ != nullptr) {
    for (Table*& slot : windows) {
      Table* expected = table_;
      __atomic_compare_exchange_n(&slot, &expected, nullptr, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }
  }
  SparseMemory::unmapView(host_, size_);
  delete table_;
}

std::vector<std::pair<quenlark::CoreId, uint32_t>> RegisterWindow::takeQueueStarts() {
  std::vector<std::pair<quenlark::CoreId, uint32_t>> starts;
  if (table_ == nullptr) return starts;
  for (int k = 0; k < table_->coreCount; ++k) {
    const uint64_t pending = __atomic_exchange_n(&table_->pendingQueue[k], 0, __ATOMIC_ACQ_REL);
    if ((pending >> 63) != 0) starts.emplace_back(table_->cores[k], static_cast<uint32_t>(pending));
  }
  return starts;
}

}  // namespace emu
