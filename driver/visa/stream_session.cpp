#include "driver/visa/stream_session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace visa {
namespace {

// Growth step of the receive buffer; large enough that a reply line rarely
// needs a second system call.
constexpr std::size_t kReceiveChunk = 64 * 1024;

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

bool lostPeer(int err) {
    return err == ECONNRESET || err == EPIPE || err == ENOTCONN || err == EIO || err == ENXIO ||
           err == ENODEV || err == ESHUTDOWN;
}

}  // namespace

StreamSession::StreamSession(std::string resourceName, int fd)
    : Session(std::move(resourceName)), fd_(fd) {}

StreamSession::~StreamSession() {
    if (fd_ >= 0) ::close(fd_);
}

void StreamSession::ensureOpen() const {
    if (fd_ < 0) throw ConnectionClosedError("session closed: " + resource_name);
}

void StreamSession::setTimeout(int ms) {
    if (ms < 0) throw Error("timeout must not be negative: " + std::to_string(ms) + " ms");
    Session::setTimeout(ms);
}

StreamSession::Clock::time_point StreamSession::deadline() const {
    return Clock::now() + std::chrono::milliseconds(timeout_ms_);
}

void StreamSession::waitFor(short events, Clock::time_point until, const char* what) {
    for (;;) {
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
    if (result == 0 || lostPeer(err)) throw ConnectionClosedError(closedText());
    throw Error(std::string(what) + " failed on " + resource_name + ": " + std::strerror(err));
}

void StreamSession::write(std::string_view text) {
    ensureOpen();
    std::string out(text);
    // The instruments end a command at a line feed; a command that already
    // carries its own must not get a second (an empty command to the instrument).
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    const auto until = deadline();
    std::size_t sent = 0;
    while (sent < out.size()) {
        ssize_t r = sendSome(out.data() + sent, out.size() - sent);
        if (r > 0) {
            sent += static_cast<std::size_t>(r);
        } else if (r < 0 && wouldBlock(errno)) {
            waitFor(POLLOUT, until, "write");
        } else {
            fail(r, errno, "write");
        }
    }
}

void StreamSession::consume(std::size_t n) {
    head_ += n;
    if (head_ == rx_.size()) {
        rx_.clear();
        head_ = 0;
    }
}

void StreamSession::fill(Clock::time_point until) {
    // Keep the held bytes at the front so the buffer does not creep forward.
    if (head_ > 0 && head_ >= rx_.size() / 2) {
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    const std::size_t old = rx_.size();
    rx_.resize(old + kReceiveChunk);
    for (;;) {
        ssize_t r = recvSome(rx_.data() + old, kReceiveChunk);
        if (r > 0) {
            rx_.resize(old + static_cast<std::size_t>(r));
            return;
        }
        int err = errno;
        if (r < 0 && wouldBlock(err)) {
            try {
                waitFor(POLLIN, until, "read");
            } catch (...) {
                rx_.resize(old);
                throw;
            }
            continue;
        }
        rx_.resize(old);
        fail(r, err, "read");
    }
}

std::string StreamSession::read() {
    ensureOpen();
    const char end = read_termination_.value_or('\n');
    const auto until = deadline();
    std::size_t scanned = 0;  // held bytes already searched for the end
    for (;;) {
        const char* begin = rx_.data() + head_;
        const std::size_t held = rx_.size() - head_;
        const void* hit = held > scanned ? std::memchr(begin + scanned, end, held - scanned) : nullptr;
        if (hit) {
            const std::size_t len = static_cast<const char*>(hit) - begin;
            // With a termination set it is removed; otherwise the reply keeps the
            // instrument's line feed, which the driver expects to find.
            std::string reply(begin, read_termination_ ? len : len + 1);
            consume(len + 1);
            return reply;
        }
        scanned = held;
        fill(until);
    }
}

std::size_t StreamSession::readInto(char* dst, std::size_t n) {
    ensureOpen();
    if (n == 0) return 0;
    std::size_t got = std::min(n, buffered());
    if (got > 0) {
        std::memcpy(dst, rx_.data() + head_, got);
        consume(got);
    } else {
        const auto until = deadline();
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
    }
    // Take whatever else is already waiting, straight into the caller's buffer,
    // so large blocks arrive in few calls; an end or error shows on the next read.
    while (got < n) {
        ssize_t r = recvSome(dst + got, n - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

void StreamSession::discardInput() {
    rx_.clear();
    head_ = 0;
    // Drain what the system already holds, but never longer than one timeout:
    // a peer that keeps streaming must not hold the caller forever.
    const auto until = deadline();
    char sink[4096];
    while (Clock::now() < until) {
        ssize_t r = recvSome(sink, sizeof sink);
        if (r <= 0) break;
    }
}

void StreamSession::clear() {
    ensureOpen();
    discardInput();
}

void StreamSession::closeIO() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    rx_.clear();
    head_ = 0;
}

}  // namespace visa
