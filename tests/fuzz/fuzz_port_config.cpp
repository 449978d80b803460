// port.config on arbitrary bytes: the entries, which of them are offered, and
// the socket resource name each becomes, parsed again by the socket backend.
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "driver/port_config.h"
#include "driver/visa/socket_backend.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    for (const std::string& entry : readPortConfigEntries(in)) {
        if (!isOfferedEntry(entry)) continue;
        try {
            visa::parseSocketResource(socketResourceName(entry));
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
