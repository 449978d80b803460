// Raw TCP socket instruments: "TCPIP<n>::<host>::<port>::SOCKET".
#pragma once

#include <memory>
#include <string>

#include "driver/visa/resource_manager.h"

namespace visa {

struct SocketAddress {
    std::string host;  // without the brackets of an IPv6 literal
    std::string port;  // decimal, 1 to 65535
};

// Splits a socket resource name; throws Error when it is not one.
SocketAddress parseSocketResource(const std::string& resource);

// Connects within connectTimeoutMs; the session starts with kDefaultTimeoutMs.
std::unique_ptr<Session> openSocketSession(const std::string& resource,
                                           int connectTimeoutMs = kDefaultTimeoutMs);

// Handles names containing "SOCKET"; lists nothing (sockets are not discoverable).
std::unique_ptr<Backend> makeSocketBackend();

}  // namespace visa
