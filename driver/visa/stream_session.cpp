/*
 * Runs complete sends and receives over a non-blocking descriptor, using single transfers that a
 * derived class supplies. Each operation tries the transfer first and polls only when the
 * descriptor is not ready. The deadline is an absolute time, so a series of partial transfers
 * cannot stretch the limit. A negative fd_ marks a closed session, which the transfer and clear
 * paths check before they touch the descriptor.
 */
#include "driver/visa/stream_session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace visa {
namespace {

// EINTR belongs here because an interrupted transfer is handled the same way: wait until ready,
// then try again.
bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

bool lostPeer(int err) {
    return err == ECONNRESET || err == EPIPE || err == ENOTCONN || err == EIO || err == ENXIO ||
           err == ENODEV || err == ESHUTDOWN;
}

}  // namespace

StreamSession::StreamSession(std::string resourceName, int fd)
    : Session(std::move(resourceName), Framing::Stream), fd_(fd) {}

StreamSession::~StreamSession() {
    if (fd_ >= 0) ::close(fd_);
}

void StreamSession::ensureOpen() const {
    if (fd_ < 0) throw ConnectionClosedError("session closed: " + resource_name);
}

void StreamSession::setTimeout(int ms) {
    // Checked before the base class stores anything, so a rejected value leaves the old timeout in
    // force.
    if (ms < 0) throw Error("timeout must not be negative: " + std::to_string(ms) + " ms");
    Session::setTimeout(ms);
}

void StreamSession::waitFor(short events, Clock::time_point until, const char* what) {
    for (;;) {
        // Recomputed after each interruption and rounded up, so a remainder below one millisecond
        // still waits instead of timing out early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left < 0) left = 0;
        pollfd p{fd_, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) return;  // ready, or an error/hang-up the next transfer reports
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw Error(std::string("poll failed on ") + resource_name + ": " + std::strerror(errno));
        throw TimeoutError(std::string(what) + " timed out after " + std::to_string(timeout_ms_) +
                           " ms on " + resource_name);
    }
}

void StreamSession::fail(ssize_t result, int err, const char* what) {
    // A result of 0 is the end of the stream and leaves errno unset, so it is tested before err is
    // looked at.
    if (result == 0 || lostPeer(err)) throw ConnectionClosedError(closedText());
    throw Error(std::string(what) + " failed on " + resource_name + ": " + std::strerror(err));
}

void StreamSession::send(std::string_view bytes) {
    ensureOpen();
    const auto until = deadline();
    std::size_t sent = 0;
    // The system may accept only part of the data; the next pass continues at the first unsent
    // byte. Empty input sends nothing, yet still throws on a closed session.
    while (sent < bytes.size()) {
        ssize_t r = sendSome(bytes.data() + sent, bytes.size() - sent);
        if (r > 0) {
            sent += static_cast<std::size_t>(r);
        } else if (r < 0 && wouldBlock(errno)) {
            waitFor(POLLOUT, until, "write");
        } else {
            fail(r, errno, "write");
        }
    }
}

Session::Received StreamSession::receiveSome(char* dst, std::size_t n, Clock::time_point until) {
    ensureOpen();
    std::size_t got = 0;
    for (;;) {
        ssize_t r = recvSome(dst, n);
        if (r > 0) {
            got = static_cast<std::size_t>(r);
            break;
        }
        int err = errno;
        if (r < 0 && wouldBlock(err)) {
            waitFor(POLLIN, until, "read");
            continue;
        }
        fail(r, err, "read");
    }
    // An end or error after these bytes shows on the next receive.
    while (got < n) {
        // With n = 4096 and 1000 bytes taken first, this asks for 3096 more and stops without
        // waiting once nothing is there.
        ssize_t r = recvSome(dst + got, n - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    // A byte stream carries no message boundaries, so the end-of-message flag stays false.
    return {got, false};
}

void StreamSession::discardInput() {
    // Drain what the system already holds, but never longer than one timeout:
    // a peer that keeps streaming must not hold the caller forever.
    const auto until = deadline();
    char sink[4096];
    while (Clock::now() < until) {
        ssize_t r = recvSome(sink, sizeof sink);
        if (r <= 0) break;
    }
}

void StreamSession::clearTransport() {
    ensureOpen();
    discardInput();
}

void StreamSession::closeTransport() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number makes a second close, or the destructor, do nothing; otherwise it
    // could close an unrelated descriptor that reused the number.
    fd_ = -1;
}

}  // namespace visa
