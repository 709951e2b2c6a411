#pragma once

// What differs between kinds of card, between the drivers that serve them
// and between hardware descriptions, as the layers above the device layer
// ask for it. Which names have which capability is decided here and nowhere
// else: the layers above ask the accelerator (AcceleratorImpl::capabilities)
// or this file about a hardware description's name, and never compare a
// name themselves, so that a new kind of card is taught in one place.

#include <string_view>

#include "device/device.h"

namespace quenlark {

// What a kind of card offers beyond the transfers every card has.
struct DeviceCapabilities {
  // The direct road of inference: a request of the Normal, LLM or
  // CollectiveNormal scenario skips the model's buffer pool, its Tasks carry
  // slices of the caller's own arrays, and the workers convert them straight
  // into and out of the card's mapped memory.
  bool directRoad = false;
  // Device memory mapped into the process can be handed to users as pinned
  // memory, and inference can run on such memory in place.
  bool pinnedMemory = false;
  // The driver starts cores through their command queue (postInferCQ).
  // The card-side global-core executor is started only that way: where the
  // start does nothing, a run would wait on cores that never began, or find
  // them done from an earlier run and return stale outputs as success.
  bool commandQueueStart = false;

  friend bool operator==(const DeviceCapabilities&, const DeviceCapabilities&) = default;
};

// The capabilities of the card whose catalogue device name is exactly
// `deviceName`. Only the PCIe bellmir cards, "bellmir-ra" and "bellmir-rb",
// have any: their USB forms ("bellmir-ra-usb", "bellmir-rb-usb") share the
// chips but not these roads, and tarsa cards have neither. The comparison is
// exact (no other case, no family name); any other text, the empty name of
// a configuration that failed to resolve included, has none. Only the tarsa
// card, "tarsa-rb", starts cores through the command queue; the bellmir
// driver's command-queue start does nothing.
DeviceCapabilities deviceCapabilities(std::string_view deviceName);
// The same for a card of that name served by a driver of the family: the
// simulated device (DeviceFamily::Sleep) stands in for any card but starts
// nothing through a command queue.
DeviceCapabilities deviceCapabilities(std::string_view deviceName, DeviceFamily family);

// What the driver serving a card does differently with a model's transfers,
// activation slots and memory. It follows the family of that driver,
// whatever the card is called: a bellmir card on USB is served as one on
// PCIe, and the simulated device, which stands in for any card, has none.
struct DriverCapabilities {
  // Every slice of a caller's buffer moves straight from (or into) where it
  // lies: the bellmir driver copies to and from any host address. A tarsa
  // transfer starts at the head of a host buffer the driver handed out (its
  // DMA takes registered buffers only), so there only the first slice goes
  // in place and each later one through a staging buffer.
  bool inPlaceTransfers = false;
  // Every request takes its activation slot from the launch's slot
  // handout, and part 0 of its inputs is written into that slot before a
  // core is claimed: a bellmir card has a single core, which is then not
  // held while inputs travel. Elsewhere only relocatable models whose
  // bundles move their activations do so; the others' requests go straight
  // to a worker and the watchdog picks their slot.
  bool managedActivationSlots = false;
  // Model memory is granted where the driver likes, whatever address was
  // requested (the bellmir driver ignores it): a fixed-address model is
  // moved to the pieces it was granted while the accelerator still holds
  // them. Elsewhere it gets the addresses it asked for or none.
  bool fixedAddressRelocation = false;

  friend bool operator==(const DriverCapabilities&, const DriverCapabilities&) = default;
};

// The capabilities of the drivers of a family: the bellmir family has all
// three; the tarsa family and the simulated device have none.
DriverCapabilities driverCapabilities(DeviceFamily family);

// What a hardware description implies for the model core, whatever card
// carries it (a "bellmir-ra-usb" card runs the "bellmir-ra" description).
struct HardwareCapabilities {
  // A fixed-address model that names no RMEM word still gets the DRAM base
  // offset written into RMEM on each of its cores: programs built for this
  // hardware find the offset there whether or not the model file names it.
  bool implicitDramBaseOffset = false;

  friend bool operator==(const HardwareCapabilities&, const HardwareCapabilities&) = default;
};

// The capabilities of the hardware description named exactly `hardwareName`
// (a Platform's hardware name): "bellmir-ra" alone has the implicit DRAM base
// offset; every other name, unknown ones included, has nothing.
HardwareCapabilities hardwareCapabilities(std::string_view hardwareName);

}  // namespace quenlark
