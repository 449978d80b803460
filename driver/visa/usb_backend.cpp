/*
 * Lists and opens USB instruments. Opening prefers a kernel device node that matches the address
 * and falls back to libusb when there is none or it cannot be used; listing goes through libusb
 * alone. The libusb context is started on demand by a callable handed in at construction, and the
 * text of a failed start is kept for the error that open() raises.
 */
#include "driver/visa/usb_backend.h"

#include "driver/console.h"
#include "driver/visa/usbtmc_kernel.h"
#include "driver/visa/usbtmc_libusb.h"
#include "driver/visa/usbtmc_resource.h"

namespace visa {
namespace {

using namespace usbtmc;

void printLine(const std::string& text) { console::line(text); }

class UsbBackend : public Backend {
public:
    explicit UsbBackend(std::function<std::shared_ptr<LibusbContext>()> startUsb) : startUsb_(std::move(startUsb)) {}

    bool handles(const std::string& resource) const override { return isUsbResource(resource); }

    std::vector<std::string> list() override {
        auto ctx = context();
        if (!ctx) return {};  // no USB here: nothing to list, and no fault either
        try {
            return listUsbtmcDevices(ctx, printLine);
        } catch (const Error&) {
            return {};
        }
    }

    std::unique_ptr<Session> open(const std::string& resource) override {
        UsbAddress address = parseUsbResource(resource);
        // Stays empty unless a kernel node was found and failed; the code below uses that to
        // choose its error message.
        std::string kernelError;
        // The kernel's driver, when it holds the instrument, needs no detaching.
        if (auto node = findKernelDevice(address)) {
            try {
                // Building the session is inside the try as well, because it sets the timeout
                // through the driver, and an Error there should also lead on to libusb.
                return std::make_unique<KernelSession>(resource, openKernelDevice(*node, resource));
            } catch (const Error& e) {
                kernelError = e.what();
            }
        }
        auto ctx = context();
        if (!ctx) {
            // A matching node existed, so its failure tells the user more than the lack of libusb
            // does.
            if (!kernelError.empty()) throw Error(kernelError);
            throw Error(resource + ": USB is not available (" + contextError_ + ")");
        }
        try {
            return openLibusbSession(ctx, resource, address);
        } catch (const Error& e) {
            // With no kernel failure to add, the bare rethrow keeps the original exception type.
            // Otherwise both reasons are joined into one Error.
            if (kernelError.empty()) throw;
            throw Error(kernelError + "; through libusb: " + e.what());
        }
    }

private:
    // Started on first use and kept; a failed start is tried again next time.
    std::shared_ptr<LibusbContext> context() {
        if (!ctx_) {
            try {
                // If this throws, ctx_ remains null, and that is what makes the next call try
                // again.
                ctx_ = startUsb_();
            } catch (const Error& e) {
                contextError_ = e.what();
            }
        }
        return ctx_;
    }

    std::function<std::shared_ptr<LibusbContext>()> startUsb_;
    std::shared_ptr<LibusbContext> ctx_;
    std::string contextError_;
};

}  // namespace

std::unique_ptr<Backend> makeUsbBackend() {
    return makeUsbBackend([] { return std::make_shared<LibusbContext>(); });
}

std::unique_ptr<Backend> makeUsbBackend(std::function<std::shared_ptr<LibusbContext>()> startUsb) {
    return std::make_unique<UsbBackend>(std::move(startUsb));
}

}  // namespace visa
