/*
 * Reads instrument addresses from a text stream and turns an entry into a VISA socket resource
 * name. readPortConfigEntries takes lines one at a time and keeps those after the section mark;
 * isOfferedEntry filters the entries, and socketResourceName splits one at its colons.
 */
#include "driver/port_config.h"

#include <algorithm>
#include <stdexcept>

namespace {

// One line without its end; false at the end of the input.
bool nextLine(std::istream& in, std::string& line) {
    line.clear();
    bool any = false;
    for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
        any = true;
        if (c == '\n') return true;
        if (c == '\r') {
            if (in.peek() == '\n') in.get();
            return true;
        }
        line.push_back(static_cast<char>(c));
    }
    // A last line without a line end still counts; only a read that met no character at all ends
    // the input.
    return any;
}

std::string trimSpaces(const std::string& s) {
    auto first = s.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    auto last = s.find_last_not_of(' ');
    return s.substr(first, last - first + 1);
}

}  // namespace

std::vector<std::string> readPortConfigEntries(std::istream& in) {
    std::vector<std::string> entries;
    bool inSection = false;
    std::string line;
    while (nextLine(in, line)) {
        if (!line.empty() && line[0] == '#') continue;
        // The mark may stand anywhere in a line, and a repeated one is skipped, not kept as an
        // entry.
        if (line.find("[SOCKET]") != std::string::npos) {
            inSection = true;
            continue;
        }
        if (inSection) entries.push_back(trimSpaces(line));
    }
    return entries;
}

bool isOfferedEntry(const std::string& entry) {
    return std::count(entry.begin(), entry.end(), '.') == 3;
}

std::string socketResourceName(const std::string& entry) {
    auto first = entry.find(':');
    if (first == std::string::npos)
        throw std::runtime_error("port.config entry \"" + entry + "\" has no \":\" before its port");
    // With "host:70:x" the port is the text between the two colons, giving
    // "TCPIP0::host::70::SOCKET".
    auto second = entry.find(':', first + 1);
    std::string address = entry.substr(0, first);
    std::string port = entry.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                          : second - first - 1);
    return "TCPIP0::" + address + "::" + port + "::SOCKET";
}
