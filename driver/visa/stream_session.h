// A session over a byte stream held by a file descriptor (a TCP socket or a
// serial port). The descriptor is non-blocking; every wait goes through poll()
// and is bounded by the session's timeout.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "driver/visa/session.h"

namespace visa {

class StreamSession : public Session {
public:
    // Takes ownership of `fd`, which must already be non-blocking.
    StreamSession(std::string resourceName, int fd);
    ~StreamSession() override;

    void setTimeout(int ms) override;

protected:
    void send(std::string_view bytes) override;
    // Waits for the first byte, then takes whatever else is already waiting, so
    // large blocks arrive in few calls.
    Received receiveSome(char* dst, std::size_t n, Clock::time_point until) override;
    void clearTransport() override;
    void closeTransport() override;

    // One non-blocking transfer; the result and errno as send()/recv() give them.
    virtual ssize_t sendSome(const char* data, std::size_t n) = 0;
    virtual ssize_t recvSome(char* data, std::size_t n) = 0;
    // Text of the ConnectionClosedError raised when the other end goes away.
    virtual std::string closedText() const = 0;

    // Drops what the system still holds for us.
    void discardInput();
    int fd() const { return fd_; }
    void ensureOpen() const;

private:
    // Waits until the descriptor is ready for `events` or throws TimeoutError.
    void waitFor(short events, Clock::time_point until, const char* what);
    // Turns a failed or empty transfer into the matching exception.
    [[noreturn]] void fail(ssize_t result, int err, const char* what);

    int fd_;
};

}  // namespace visa
