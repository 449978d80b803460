// A session on a USBTMC interface reached through a Transport (libusb or a fake).
#pragma once

#include <memory>
#include <string>

#include "driver/visa/session.h"
#include "driver/visa/usbtmc_protocol.h"

namespace visa::usbtmc {

class UsbtmcSession : public Session {
public:
    // Reads the device's capabilities before returning; throws Error when it cannot.
    UsbtmcSession(std::string resourceName, std::unique_ptr<Transport> transport, int timeoutMs = kDefaultTimeoutMs);
    ~UsbtmcSession() override;

    // What the device reported on open.
    const Capabilities& capabilities() const { return caps_; }

protected:
    void send(std::string_view bytes) override;
    Received receiveSome(char* dst, std::size_t n, Clock::time_point until) override;
    void clearTransport() override;
    void closeTransport() override;

private:
    Device& device();
    template <class F>
    auto guarded(const char* what, F&& f) -> decltype(f());

    std::unique_ptr<Transport> transport_;
    std::unique_ptr<Device> device_;
    Capabilities caps_;
};

}  // namespace visa::usbtmc
