/*
 * Serves the simulated instrument over TCP on the loopback interface, one client at a time.
 * runTcpServer accepts a connection, serveClient cuts the received bytes into lines for
 * Instrument::handle, and replies go out through a SocketLink. A single Instrument serves all
 * clients in turn and is told of each new connection.
 */
#include "instrument.h"
#include "servers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {
namespace {

class SocketLink : public Link {
public:
    // Borrows the descriptor; runTcpServer closes it after serveClient returns.
    explicit SocketLink(int fd) : fd_(fd) {}
    bool send(const void* data, std::size_t size) override {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            // The kernel may take only part of the data, so the loop sends the rest. MSG_NOSIGNAL
            // turns a vanished peer into an error return instead of a SIGPIPE that would end the
            // process.
            ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            size -= std::size_t(n);
        }
        return true;
    }

private:
    int fd_;
};

void serveClient(int fd, Instrument& instrument) {
    SocketLink link(fd);
    instrument.newConnection();
    // Holds an unfinished line between reads, as a line may arrive in pieces or several in one
    // read. Text without a final newline is dropped when the client disconnects.
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pending.append(buffer, std::size_t(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // Close also discards any lines still waiting in pending.
            if (instrument.handle(line, link) == Instrument::Outcome::Close) return;
        }
    }
}

}  // namespace

int runTcpServer(const Options& opt) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) {
        std::perror("korvane-sim: socket");
        return 1;
    }
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(opt.port));
    socklen_t len = sizeof addr;
    // getsockname replaces the requested port with the bound one, which matters for port 0, where
    // the system picks a free port.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        ::listen(listener, 8) < 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        std::fprintf(stderr, "korvane-sim: cannot listen on 127.0.0.1:%d: %s\n", opt.port,
                     std::strerror(errno));
        return 1;
    }
    std::printf("port %d\n", ntohs(addr.sin_port));
    // Output to a pipe is buffered, so without the flush a parent process could wait for the port
    // in vain.
    std::fflush(stdout);

    Instrument instrument(opt);
    for (;;) {  // one client after another
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) {
            // An interrupted call or a client that gave up while queued does not stop the server.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::perror("korvane-sim: accept");
            return 1;
        }
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        serveClient(fd, instrument);
        ::close(fd);
    }
}

}  // namespace sim
