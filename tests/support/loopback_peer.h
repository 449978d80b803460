// An instrument played by the test on a loopback TCP socket: the script runs
// on its own thread with the accepted connection, which closes when it returns.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace loopback {

// Sends all of data; false when the client went away.
bool sendAll(int fd, const std::string& data);
// Reads one command up to and including its line feed ("" when the client left).
std::string recvLine(int fd);
// Reads until the client closes.
std::string recvRest(int fd);

// Listens on an ephemeral port of 127.0.0.1; runs `script` on the first
// connection and closes it when the script returns.
class Peer {
public:
    explicit Peer(std::function<void(int fd)> script);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    int port() const { return port_; }
    std::string resource() const { return "TCPIP0::127.0.0.1::" + std::to_string(port_) + "::SOCKET"; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace loopback
