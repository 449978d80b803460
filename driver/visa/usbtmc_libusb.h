// USBTMC instruments through libusb-1.0: listing, and the Transport of an opened one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/visa/session.h"
#include "driver/visa/usbtmc_resource.h"

struct libusb_context;

namespace visa::usbtmc {

// One libusb context, shared by the listing and every session opened through it.
class LibusbContext {
public:
    // Throws Error when libusb cannot start (no USB bus in a container, for example).
    LibusbContext();
    ~LibusbContext();
    LibusbContext(const LibusbContext&) = delete;
    LibusbContext& operator=(const LibusbContext&) = delete;
    libusb_context* get() const { return ctx_; }

private:
    libusb_context* ctx_ = nullptr;
};

using Notice = std::function<void(const std::string&)>;

// Every device with a USBTMC interface (class 0xFE, subclass 0x03), as
// USB0::0x<VID>::0x<PID>::<serial>::INSTR. A serial number that cannot be read is
// replaced by kUnknownSerial, and `notice` hears why, once per device and process.
std::vector<std::string> listUsbtmcDevices(const std::shared_ptr<LibusbContext>& ctx, const Notice& notice);

// Opens the instrument through libusb: detaches a kernel driver from its USBTMC
// interface (reattached on close), claims it and reads its capabilities.
std::unique_ptr<Session> openLibusbSession(const std::shared_ptr<LibusbContext>& ctx, const std::string& resource,
                                           const UsbAddress& address);

}  // namespace visa::usbtmc
