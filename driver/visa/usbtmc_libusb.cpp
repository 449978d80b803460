/*
 * Finds USBTMC instruments through libusb and turns one into a session. Listing and opening both
 * walk a fresh device list, pick the USBTMC interface out of the configuration descriptor and may
 * read a serial number. Opening then wraps the device handle in a transport, which claims the
 * interface, learns its bulk endpoints and passes to the session. Lists, descriptors, claims and
 * handles are released by destructors, so an exception on the way undoes the steps before it.
 * Failing libusb codes leave the transport as exceptions, and callers act on their type.
 */
#include "driver/visa/usbtmc_libusb.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>

#include "driver/visa/usbtmc_protocol.h"
#include "driver/visa/usbtmc_session.h"

namespace visa::usbtmc {
namespace {

constexpr std::uint8_t kTmcClass = 0xFE;
constexpr std::uint8_t kTmcSubclass = 0x03;

std::string errorText(int rc) { return std::string(libusb_error_name(rc)) + ": " + libusb_strerror(static_cast<libusb_error>(rc)); }

// The type matters more than the text: Device aborts a transfer after a TimeoutError but passes a
// ConnectionClosedError straight on, so these two codes need types of their own.
[[noreturn]] void throwLibusb(int rc, const std::string& what) {
    std::string text = what + " (" + errorText(rc) + ")";
    if (rc == LIBUSB_ERROR_TIMEOUT) throw TimeoutError(text);
    if (rc == LIBUSB_ERROR_NO_DEVICE) throw ConnectionClosedError(text);
    throw Error(text);
}

// libusb reads a time-out of 0 as "wait for ever".
unsigned boundedTimeout(int ms) { return static_cast<unsigned>(std::max(ms, 1)); }

struct DeviceList {
    libusb_device** devs = nullptr;
    ssize_t count = 0;
    explicit DeviceList(libusb_context* ctx) {
        // The count doubles as an error code. Below zero no list was made, so throwing here, which
        // skips the destructor, leaks nothing.
        count = libusb_get_device_list(ctx, &devs);
        if (count < 0) throwLibusb(static_cast<int>(count), "cannot list USB devices");
    }
    ~DeviceList() {
        // The 1 also drops the list's reference on each device. A device opened meanwhile stays
        // valid, since its handle holds a reference of its own.
        if (devs) libusb_free_device_list(devs, 1);
    }
};

struct ConfigDescriptor {
    libusb_config_descriptor* cfg = nullptr;
    explicit ConfigDescriptor(libusb_device* dev) {
        // An unconfigured device has no active configuration, so its first one is used instead. A
        // failure is not reported here: findTmcInterface takes a null descriptor as no match.
        if (libusb_get_active_config_descriptor(dev, &cfg) != 0) libusb_get_config_descriptor(dev, 0, &cfg);
    }
    ~ConfigDescriptor() {
        if (cfg) libusb_free_config_descriptor(cfg);
    }
};

// The USBTMC interface setting of a device: the requested interface number, or the first.
const libusb_interface_descriptor* findTmcInterface(const libusb_config_descriptor* cfg, std::optional<int> number) {
    if (!cfg) return nullptr;
    for (int i = 0; i < cfg->bNumInterfaces; ++i) {
        const libusb_interface& itf = cfg->interface[i];
        for (int s = 0; s < itf.num_altsetting; ++s) {
            const libusb_interface_descriptor& d = itf.altsetting[s];
            // Tested per alternate setting, so the result may have a non-zero bAlternateSetting,
            // which claim() then selects. The returned pointer refers into cfg and is valid only
            // as long as cfg is.
            if (d.bInterfaceClass != kTmcClass || d.bInterfaceSubClass != kTmcSubclass) continue;
            if (number && d.bInterfaceNumber != *number) continue;
            return &d;
        }
    }
    return nullptr;
}

// Strips spaces and control characters at both ends: " MY12\n" becomes "MY12". Comparing as
// unsigned keeps bytes above 0x7F, which are negative where char is signed.
std::string trim(std::string s) {
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && static_cast<unsigned char>(s[start]) <= ' ') ++start;
    return s.substr(start);
}

// sysfs holds the serial number of every device, readable without opening it.
std::optional<std::string> sysfsSerial(libusb_device* dev) {
    std::uint8_t ports[8];
    int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    // A root hub has no port numbers and errors are negative; in both cases readSerial goes on to
    // open the device.
    if (n <= 0) return std::nullopt;
    std::string path = "/sys/bus/usb/devices/" + std::to_string(libusb_get_bus_number(dev)) + "-";
    // Builds the kernel's name for the device: bus 1 with ports 2 and 4 gives "1-2.4".
    for (int i = 0; i < n; ++i) path += (i ? "." : "") + std::to_string(ports[i]);
    std::ifstream in(path + "/serial");
    std::string s;
    if (!std::getline(in, s)) return std::nullopt;
    s = trim(s);
    if (s.empty()) return std::nullopt;
    return s;
}

// The device's serial number, or nothing with the reason in *why.
std::optional<std::string> readSerial(libusb_device* dev, const libusb_device_descriptor& d, std::string* why) {
    if (d.iSerialNumber == 0) {
        *why = "the device reports no serial number";
        return std::nullopt;
    }
    if (auto s = sysfsSerial(dev)) return s;
    libusb_device_handle* h = nullptr;
    int rc = libusb_open(dev, &h);
    if (rc != 0) {
        *why = errorText(rc);
        if (rc == LIBUSB_ERROR_ACCESS) *why += "; see " + std::string(kUdevRuleFile);
        return std::nullopt;
    }
    unsigned char buf[256];
    rc = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, buf, sizeof buf);
    // Closed before rc is looked at, so the failure path leaves no open handle either.
    libusb_close(h);
    if (rc < 0) {
        *why = errorText(rc);
        return std::nullopt;
    }
    std::string s = trim(std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(rc)));
    if (s.empty()) {
        *why = "the serial number is empty";
        return std::nullopt;
    }
    return s;
}

class LibusbTransport : public Transport {
public:
    LibusbTransport(std::shared_ptr<LibusbContext> ctx, libusb_device_handle* h)
        : ctx_(std::move(ctx)), h_(h) {}
    // Undoes claim() in reverse: the kernel driver cannot bind while the interface is still
    // claimed, and both calls need the open handle. The flags limit this to steps that succeeded,
    // so it also cleans up after a claim() that threw halfway.
    ~LibusbTransport() override {
        if (claimed_) libusb_release_interface(h_, ep_.interfaceNumber);
        if (detached_) libusb_attach_kernel_driver(h_, ep_.interfaceNumber);
        libusb_close(h_);
    }

    // Takes the interface from the kernel driver (if bound) and claims it.
    void claim(const std::string& resource, const libusb_interface_descriptor& d) {
        // Stored first because the destructor needs the number even when a later step throws.
        ep_.interfaceNumber = d.bInterfaceNumber;
        // Only 1 means a driver is bound. An error code here is not fatal, as the claim below
        // reports its own failure.
        if (libusb_kernel_driver_active(h_, d.bInterfaceNumber) == 1) {
            int rc = libusb_detach_kernel_driver(h_, d.bInterfaceNumber);
            if (rc == LIBUSB_ERROR_ACCESS) throw Error(permissionDeniedText(resource));
            if (rc != 0) throwLibusb(rc, resource + ": cannot detach the kernel driver");
            detached_ = true;
        }
        int rc = libusb_claim_interface(h_, d.bInterfaceNumber);
        if (rc == LIBUSB_ERROR_ACCESS) throw Error(permissionDeniedText(resource));
        if (rc == LIBUSB_ERROR_BUSY) throw Error(resource + ": the instrument is in use by another program");
        if (rc != 0) throwLibusb(rc, resource + ": cannot claim the USBTMC interface");
        claimed_ = true;
        if (d.bAlternateSetting != 0) {
            rc = libusb_set_interface_alt_setting(h_, d.bInterfaceNumber, d.bAlternateSetting);
            if (rc != 0) throwLibusb(rc, resource + ": cannot select the USBTMC interface setting");
        }
        bool in = false, out = false;
        for (int i = 0; i < d.bNumEndpoints; ++i) {
            const libusb_endpoint_descriptor& e = d.endpoint[i];
            // The low two bits hold the transfer type, so an interrupt endpoint is passed over.
            // The first bulk endpoint of each direction is kept and later ones are ignored.
            if ((e.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) continue;
            if (e.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                if (in) continue;
                ep_.bulkIn = e.bEndpointAddress;
                // Bits 0 to 10 are the packet size and the bits above them are not part of it:
                // 0x0200 gives 512. Device::receive rounds its reads up to this size.
                ep_.maxPacketIn = e.wMaxPacketSize & 0x7FF;
                in = true;
            } else if (!out) {
                ep_.bulkOut = e.bEndpointAddress;
                out = true;
            }
        }
        if (!in || !out) throw Error(resource + ": the USBTMC interface lacks a bulk endpoint");
    }

    Endpoints endpoints() const override { return ep_; }

    void bulkOut(const std::uint8_t* data, std::size_t n, int timeoutMs) override {
        int sent = 0;
        // libusb takes one non-const pointer for both directions; an OUT transfer only reads from
        // it.
        int rc = libusb_bulk_transfer(h_, ep_.bulkOut, const_cast<std::uint8_t*>(data), static_cast<int>(n), &sent,
                                      boundedTimeout(timeoutMs));
        if (rc != 0) throwLibusb(rc, "Bulk-OUT transfer failed");
        if (static_cast<std::size_t>(sent) != n) throw Error("Bulk-OUT transfer was cut short");
    }

    std::size_t bulkIn(std::uint8_t* buf, std::size_t n, int timeoutMs) override {
        int got = 0;
        int rc = libusb_bulk_transfer(h_, ep_.bulkIn, buf, static_cast<int>(n), &got, boundedTimeout(timeoutMs));
        // A device that ends a transfer on a packet boundary without a zero-length
        // packet leaves the transfer open: what arrived is still the reply.
        if (rc == LIBUSB_ERROR_TIMEOUT && got > 0) return static_cast<std::size_t>(got);
        // Throws for a time-out without data and for other failures, even when those left bytes in
        // buf.
        if (rc != 0) throwLibusb(rc, "Bulk-IN transfer failed");
        return static_cast<std::size_t>(got);
    }

    std::size_t controlIn(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                          std::uint8_t* data, std::uint16_t length, int timeoutMs) override {
        // A result of zero or more is the byte count, which may be below length, so callers check
        // it or zero their buffer first.
        int rc = libusb_control_transfer(h_, type, request, value, index, data, length, boundedTimeout(timeoutMs));
        if (rc < 0) throwLibusb(rc, "control request " + std::to_string(request) + " failed");
        return static_cast<std::size_t>(rc);
    }

    void clearHalt(std::uint8_t endpoint) override {
        int rc = libusb_clear_halt(h_, endpoint);
        if (rc != 0) throwLibusb(rc, "cannot clear the endpoint halt");
    }

private:
    std::shared_ptr<LibusbContext> ctx_;  // outlives the handle
    libusb_device_handle* h_;
    Endpoints ep_;
    bool detached_ = false;
    bool claimed_ = false;
};

}  // namespace

LibusbContext::LibusbContext() {
    int rc = libusb_init(&ctx_);
    if (rc != 0) {
        ctx_ = nullptr;
        throwLibusb(rc, "USB is not available");
    }
}

// Each transport shares ownership of the context and closes its handle before letting go, so
// libusb_exit runs after those handles are closed.
LibusbContext::~LibusbContext() {
    if (ctx_) libusb_exit(ctx_);
}

std::vector<std::string> listUsbtmcDevices(const std::shared_ptr<LibusbContext>& ctx, const Notice& notice) {
    static std::mutex mutex;
    static std::set<std::string> reported;  // devices whose missing serial was already explained

    std::vector<std::string> names;
    DeviceList list(ctx->get());
    for (ssize_t i = 0; i < list.count; ++i) {
        libusb_device* dev = list.devs[i];
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(dev, &d) != 0) continue;
        ConfigDescriptor cfg(dev);
        if (!findTmcInterface(cfg.cfg, std::nullopt)) continue;
        std::string why;
        auto serial = readSerial(dev, d, &why);
        std::string name = formatUsbResource(d.idVendor, d.idProduct, serial.value_or(kUnknownSerial));
        names.push_back(name);
        if (serial) continue;
        // Bus and address identify a device while it stays plugged in; after replugging it usually
        // has a new address and is explained again.
        std::string key = std::to_string(libusb_get_bus_number(dev)) + ":" + std::to_string(libusb_get_device_address(dev));
        // The lock is still held while notice runs, so notice must not call this function itself.
        std::lock_guard<std::mutex> lock(mutex);
        if (reported.insert(key).second && notice)
            notice("Cannot read the serial number of " + name + " (" + why + "); listed as " + kUnknownSerial);
    }
    return names;
}

std::unique_ptr<Session> openLibusbSession(const std::shared_ptr<LibusbContext>& ctx, const std::string& resource,
                                           const UsbAddress& a) {
    DeviceList list(ctx->get());
    std::string refused;  // why a candidate could not be checked
    for (ssize_t i = 0; i < list.count; ++i) {
        libusb_device* dev = list.devs[i];
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(dev, &d) != 0 || d.idVendor != a.vendor || d.idProduct != a.product) continue;
        ConfigDescriptor cfg(dev);
        // itf points into cfg, so cfg has to live until claim() has returned.
        const libusb_interface_descriptor* itf = findTmcInterface(cfg.cfg, a.interfaceNumber);
        if (!itf) continue;
        if (a.serial) {
            std::string why;
            auto serial = readSerial(dev, d, &why);
            if (!serial) refused = why;
            // A serial that could not be read compares unequal, so such a device is not opened on
            // a guess. Without a requested serial, the first device with matching ids and
            // interface is taken.
            if (serial != a.serial) continue;
        }
        libusb_device_handle* h = nullptr;
        int rc = libusb_open(dev, &h);
        // From here the choice is final: a failure throws instead of trying the next device.
        if (rc == LIBUSB_ERROR_ACCESS) throw Error(permissionDeniedText(resource));
        if (rc != 0) throwLibusb(rc, resource + ": cannot open the instrument");
        auto transport = std::make_unique<LibusbTransport>(ctx, h);
        // The transport already owns the handle, so a throw here closes it and reattaches a
        // detached kernel driver.
        transport->claim(resource, *itf);
        return std::make_unique<UsbtmcSession>(resource, std::move(transport));
    }
    std::string text = resource + ": no such USB instrument is connected";
    if (!refused.empty()) text += " (a candidate's serial number could not be read: " + refused + ")";
    throw Error(text);
}

}  // namespace visa::usbtmc
