// Built-in USB instruments (USBTMC): through the kernel's /dev/usbtmcN when bound,
// otherwise through libusb.
#pragma once

#include <memory>

#include "driver/visa/resource_manager.h"

namespace visa {
std::unique_ptr<Backend> makeUsbBackend();
}  // namespace visa
