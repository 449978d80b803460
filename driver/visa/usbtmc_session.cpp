#include "driver/visa/usbtmc_session.h"

namespace visa::usbtmc {
namespace {
// Empty replies in a row that readInto tolerates before giving up.
constexpr int kMaxEmptyReads = 100;
}  // namespace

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

void UsbtmcSession::write(std::string_view text) {
    Device& d = device();
    std::string msg(text);
    if (msg.empty() || msg.back() != '\n') msg += '\n';
    guarded("write", [&] { d.write(msg, timeout_ms_); });
}

std::string UsbtmcSession::read() {
    Device& d = device();
    std::string reply = guarded("read", [&] { return d.readMessage(timeout_ms_); });
    if (read_termination_ && !reply.empty() && reply.back() == *read_termination_) reply.pop_back();
    return reply;
}

std::size_t UsbtmcSession::readInto(char* dst, std::size_t n) {
    Device& d = device();
    if (n == 0) return 0;
    return guarded("read", [&] {
        // A request may legally deliver nothing (an empty message); ask again.
        for (int i = 0; i < kMaxEmptyReads; ++i) {
            std::size_t got = d.readSome(dst, n, timeout_ms_);
            if (got > 0) return got;
        }
        throw Error("the device keeps sending empty replies");
    });
}

void UsbtmcSession::clear() {
    Device& d = device();
    guarded("clear", [&] { d.clear(timeout_ms_); });
}

void UsbtmcSession::closeIO() {
    device_.reset();
    transport_.reset();  // releases the interface and gives it back to the kernel driver
}

}  // namespace visa::usbtmc
