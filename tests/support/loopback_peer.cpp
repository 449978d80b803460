/*
 * Plays the server end of one TCP connection for a test. The constructor listens and learns its
 * port before starting the thread, so a client can connect at once. The thread accepts once and
 * hands the socket to the script.
 */
#include "support/loopback_peer.h"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace loopback {

bool sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t r = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (r <= 0) return false;
        sent += static_cast<std::size_t>(r);
    }
    return true;
}

std::string recvLine(int fd) {
    std::string line;
    char c;
    // Byte by byte, so data after the line feed stays for the next call.
    while (::recv(fd, &c, 1, 0) == 1) {
        line += c;
        if (c == '\n') break;
    }
    return line;
}

std::string recvRest(int fd) {
    std::string rest;
    char buf[256];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) rest.append(buf, static_cast<std::size_t>(n));
    return rest;
}

Peer::Peer(std::function<void(int)> script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 makes bind choose a free one, which getsockname reads back.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("peer cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script] {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return;  // the client never came
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        script(fd);
        ::close(fd);
    });
}

Peer::~Peer() {
    // The thread uses listener_, so it must end first; its poll limit bounds this wait if no
    // client comes.
    thread_.join();
    ::close(listener_);
}

}  // namespace loopback
