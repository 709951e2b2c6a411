// Runs the demonstration against an emulated tarsa card. The card's device
// file is put in place in this process only, by the emulated card's own
// library: the shipped runtime has no switch for it. Linked statically with
// the runtime's components, so the emulated device files and the runtime
// share one device-file seam.
#include <memory>

#include "demo_card.h"
#include "emu/address_map.h"
#include "emu/card_model.h"
#include "emu/emulated_device_files.h"
#include "emu/tarsa_kernel_driver.h"

int runDemo(int argc, char** argv);

int main(int argc, char** argv) {
  emu::CardModel card(emu::addressMapFor("tarsa-rb"));
  demo::attachDemoProgram(card);
  emu::EmulatedDeviceFiles files(card.ledger());
  files.addNode("/dev/tarsa0", std::make_shared<emu::TarsaKernelDriver>(card));
  emu::ScopedDeviceFiles scoped(files);
  return runDemo(argc, argv);
}
