// Built-in USB instruments (USBTMC): through the kernel's /dev/usbtmcN when bound,
// otherwise through libusb.
#pragma once

#include <functional>
#include <memory>

#include "driver/visa/resource_manager.h"

namespace visa {
namespace usbtmc {
class LibusbContext;
}

std::unique_ptr<Backend> makeUsbBackend();
// The same, starting libusb through `startUsb`, which throws Error when USB is
// unavailable (tests use it to play a machine without a USB bus).
std::unique_ptr<Backend> makeUsbBackend(std::function<std::shared_ptr<usbtmc::LibusbContext>()> startUsb);
}  // namespace visa
