#include "driver/visa/usbtmc_session.h"

namespace visa::usbtmc {

UsbtmcSession::UsbtmcSession(std::string resourceName, std::unique_ptr<Transport> transport, int timeoutMs)
    : Session(std::move(resourceName)), transport_(std::move(transport)) {
    timeout_ms_ = timeoutMs;
    device_ = std::make_unique<Device>(*transport_);
    guarded("open", [&] { device_->open(timeout_ms_); });
    caps_ = device_->capabilities();
}

UsbtmcSession::~UsbtmcSession() = default;

Device& UsbtmcSession::device() {
    if (!transport_) throw ConnectionClosedError(resource_name + ": session closed");
    return *device_;
}

// Puts the resource name in front of every error text, keeping the error's kind.
template <class F>
auto UsbtmcSession::guarded(const char* what, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const TimeoutError& e) {
        throw TimeoutError(resource_name + ": " + what + ": " + e.what());
    } catch (const ConnectionClosedError& e) {
        throw ConnectionClosedError(resource_name + ": " + what + ": " + e.what());
    } catch (const Error& e) {
        throw Error(resource_name + ": " + what + ": " + e.what());
    }
}

void UsbtmcSession::send(std::string_view bytes) {
    Device& d = device();
    guarded("write", [&] { d.write(bytes, timeout_ms_); });
}

Session::Received UsbtmcSession::receiveSome(char* dst, std::size_t n, Clock::time_point) {
    Device& d = device();
    return guarded("read", [&] {
        // A request may legally deliver nothing; only an empty message ends here.
        for (int i = 0; i < kMaxEmptyReads; ++i) {
            bool eom = false;
            std::size_t got = d.readSome(dst, n, timeout_ms_, &eom);
            if (got > 0 || eom) return Received{got, eom};
        }
        throw Error("the device keeps sending empty replies");
    });
}

void UsbtmcSession::clearTransport() {
    Device& d = device();
    guarded("clear", [&] { d.clear(timeout_ms_); });
}

void UsbtmcSession::closeTransport() {
    device_.reset();
    transport_.reset();  // releases the interface and gives it back to the kernel driver
}

}  // namespace visa::usbtmc
