// USB instruments through the kernel's own USBTMC driver (/dev/usbtmcN): plain
// read/write, with the time-out, aborts and clear done by its ioctls.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "driver/visa/session.h"
#include "driver/visa/usbtmc_resource.h"

namespace visa::usbtmc {

// The calls made on the device node; each returns -1 and sets errno on failure.
class KernelIo {
public:
    virtual ~KernelIo() = default;
    virtual long read(void* buf, std::size_t n) = 0;
    virtual long write(const void* buf, std::size_t n) = 0;
    virtual int ioctl(unsigned long request, void* arg) = 0;
};

// Opens the node; throws Error (the permission text when access is refused).
std::unique_ptr<KernelIo> openKernelDevice(const std::string& path, const std::string& resource);

// The /dev/usbtmcN node the kernel driver made for this instrument, when it is bound.
std::optional<std::string> findKernelDevice(const UsbAddress& address, const std::string& sysRoot = "/sys",
                                            const std::string& devRoot = "/dev");

class KernelSession : public Session {
public:
    KernelSession(std::string resourceName, std::unique_ptr<KernelIo> io, int timeoutMs = kDefaultTimeoutMs);

    void setTimeout(int ms) override;

    // Largest single read() asked of the kernel.
    static constexpr std::size_t kReadChunk = 1 << 20;

protected:
    void send(std::string_view bytes) override;
    Received receiveSome(char* dst, std::size_t n, Clock::time_point until) override;
    void clearTransport() override;
    void closeTransport() override;

private:
    KernelIo& io();
    long readOnce(char* dst, std::size_t n);
    bool endedMessage(long got, std::size_t asked);
    [[noreturn]] void fail(const char* what, int err);

    std::unique_ptr<KernelIo> io_;
    bool autoAbort_ = false;  // the driver aborts a failed read by itself
};

}  // namespace visa::usbtmc
