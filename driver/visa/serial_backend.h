// Serial instruments: "ASRL<device>::INSTR", where <device> is a path such as
// /dev/ttyUSB0 or, as other VISA libraries number them, n for /dev/ttyS(n-1).
#pragma once

#include <memory>
#include <string>

#include "driver/visa/resource_manager.h"

namespace visa {

// The device path a serial resource name stands for; throws Error when the name
// is not a serial resource.
std::string serialDevicePath(const std::string& resource);

// Opens the port in raw mode, 8N1, 9600 baud, no flow control.
std::unique_ptr<Session> openSerialSession(const std::string& resource);

// Handles names containing "ASRL"; lists the ports found under `deviceDir`
// (tests pass their own folder).
std::unique_ptr<Backend> makeSerialBackend(std::string deviceDir = "/dev");

}  // namespace visa
