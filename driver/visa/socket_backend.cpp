/*
 * Opens raw TCP sessions to instruments from a textual resource name. The name is split into host
 * and port, the host is resolved, and connectOne tries each address in turn under one shared
 * deadline; the first descriptor that connects goes to a SocketSession. That class supplies the
 * single non-blocking transfers and the closed-peer test, while its StreamSession base owns the
 * descriptor and does the waiting. SocketBackend offers the same path behind the Backend
 * interface.
 */
#include "driver/visa/socket_backend.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <strings.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "driver/visa/stream_session.h"

namespace visa {
namespace {

class SocketSession : public StreamSession {
public:
    using StreamSession::StreamSession;

protected:
    ssize_t sendSome(const char* data, std::size_t n) override {
        // MSG_NOSIGNAL: a vanished peer must raise an error, not kill the process.
        return ::send(fd(), data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // A result of 0 means the peer has finished sending, while -1 with EAGAIN only means nothing
    // has arrived yet.
    ssize_t recvSome(char* data, std::size_t n) override { return ::recv(fd(), data, n, MSG_DONTWAIT); }
    std::string closedText() const override { return "connection closed by peer: " + resource_name; }

public:
    // The peer's close shows as a hang-up, or as readable with nothing to read.
    bool peerGone() const override {
        if (fd() < 0) return false;
        pollfd p{fd(), POLLIN | POLLRDHUP, 0};
        // The zero timeout makes this a snapshot that never waits; a failed poll counts as still
        // connected.
        if (::poll(&p, 1, 0) <= 0) return false;
        if (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) return true;
        char c;
        // MSG_PEEK leaves the byte queued, so the test cannot eat part of a reply. An error gives
        // -1, which is not taken as a close.
        return (p.revents & POLLIN) && ::recv(fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
};

struct AddrInfoDeleter {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// One non-blocking connect attempt. Returns the connected descriptor, or -1
// with `err` set (ETIMEDOUT when the time ran out).
int connectOne(const addrinfo* a, std::chrono::steady_clock::time_point until, int& err) {
    // SOCK_NONBLOCK lets connect return at once with EINPROGRESS, and it stays set because
    // StreamSession requires a non-blocking descriptor.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
        err = errno;
        ::close(fd);
        return -1;
    }
    for (;;) {
        // The wait is recomputed on each pass, so signals cannot stretch the deadline. Rounding up
        // turns 0.4 ms into 1 ms instead of an early timeout, and the clamp matters because poll
        // treats a negative timeout as endless.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left < 0) left = 0;
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
            err = ETIMEDOUT;
            ::close(fd);
            return -1;
        }
        if (r < 0) {
            err = errno;
            ::close(fd);
            return -1;
        }
        break;
    }
    // Poll also wakes for a refused connection, so readiness only says the attempt has ended;
    // SO_ERROR holds its outcome.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) < 0) soErr = errno;
    if (soErr != 0) {
        err = soErr;
        ::close(fd);
        return -1;
    }
    return fd;
}

class SocketBackend : public Backend {
public:
    bool handles(const std::string& resource) const override {
        return resource.find("SOCKET") != std::string::npos;
    }
    std::vector<std::string> list() override { return {}; }
    std::unique_ptr<Session> open(const std::string& resource) override {
        return openSocketSession(resource);
    }
};

}  // namespace

// Searching from the right for the port keeps colons inside the host.
// "TCPIP0::[fe80::1]::5025::SOCKET" has the middle "[fe80::1]::5025", which gives host "fe80::1"
// and port "5025". The board number is checked but not returned.
SocketAddress parseSocketResource(const std::string& resource) {
    const auto bad = [&](const char* why) {
        return Error("not a socket resource (" + std::string(why) + "): " + resource);
    };
    const auto first = resource.find("::");
    const auto last = resource.rfind("::");
    if (first == std::string::npos || first == last) throw bad("expected TCPIP<n>::<host>::<port>::SOCKET");
    const std::string board = resource.substr(0, first);
    if (strncasecmp(board.c_str(), "TCPIP", 5) != 0 || (board.size() > 5 && !allDigits(board.substr(5))))
        throw bad("expected TCPIP<n>::<host>::<port>::SOCKET");
    if (strcasecmp(resource.c_str() + last + 2, "SOCKET") != 0) throw bad("expected ::SOCKET at the end");
    const std::string middle = resource.substr(first + 2, last - first - 2);
    const auto sep = middle.rfind("::");
    if (sep == std::string::npos) throw bad("no port");
    SocketAddress a{middle.substr(0, sep), middle.substr(sep + 2)};
    if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']')
        a.host = a.host.substr(1, a.host.size() - 2);
    if (a.host.empty()) throw bad("no host");
    // The length test must precede stoi: five digits reach at most 99999, so the conversion cannot
    // overflow.
    if (!allDigits(a.port) || a.port.size() > 5 || std::stoi(a.port) < 1 || std::stoi(a.port) > 65535)
        throw bad("port must be a number from 1 to 65535");
    return a;
}

std::unique_ptr<Session> openSocketSession(const std::string& resource, int connectTimeoutMs) {
    const SocketAddress a = parseSocketResource(resource);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &found); rc != 0)
        throw Error("cannot resolve " + a.host + " for " + resource + ": " + gai_strerror(rc));
    std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);

    // The clock starts after name resolution, so a slow lookup does not use up the connect time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(connectTimeoutMs);
    int err = 0;
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        int fd = connectOne(ai, until, err);
        if (fd < 0) {
            if (err == ETIMEDOUT) break;  // the whole open shares one time limit
            // The next address may still work; err keeps the latest failure for the final message.
            continue;
        }
        // Commands are short and each waits for its reply: send them at once.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        return std::make_unique<SocketSession>(resource, fd);
    }
    if (err == ETIMEDOUT)
        throw TimeoutError("connect timed out after " + std::to_string(connectTimeoutMs) + " ms on " + resource);
    throw Error("cannot connect to " + resource + ": " + std::strerror(err));
}

std::unique_ptr<Backend> makeSocketBackend() { return std::make_unique<SocketBackend>(); }

}  // namespace visa
