// Which resources to offer and how to open them: the rules the selection
// window, korvane-cli and the Python module share, each written once here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace visa {
class ResourceManager;
class Session;
}  // namespace visa

// The line speed of a serial session unless the user gives another.
constexpr int kDefaultBaudRate = 9600;

// A serial port ("ASRL<device>::INSTR"): the only kind that takes a baud rate.
bool isSerial(const std::string& name);

// Sockets, supported USB instruments (either form), serial ports and GPIB.
bool isOfferedResource(const std::string& name);

// What to offer: the listed resource names that look like supported
// instruments, and the port.config entries (address:port) offered beside them.
struct OfferedResources {
    std::vector<std::string> resources;  // in list order
    std::vector<std::string> entries;    // port.config entries, in file order
};
OfferedResources offeredResources(const std::vector<std::string>& listed,
                                  const std::vector<std::string>& configEntries);

// The settings a resource kind needs; unset fields keep the library's defaults.
struct SessionSettings {
    std::optional<int> timeoutMs;
    std::optional<int> baudRate;
    std::optional<char> readTermination;
};

// First match wins: serial, socket, supported USB instrument (hexadecimal form).
SessionSettings settingsFor(const std::string& name, int baudRate);

// Applies the settings in the order baud rate, read termination, timeout.
void applySettings(visa::Session& session, const SessionSettings& settings);

// Opens `name` through `manager` and applies its settings. Throws visa::Error
// (without a manager too); a session whose settings fail is closed first.
std::unique_ptr<visa::Session> openSession(visa::ResourceManager* manager, const std::string& name,
                                           int baudRate);
