// Opening an instrument session with the settings of its resource kind.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace visa {
class ResourceManager;
class Session;
}  // namespace visa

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
// The same through the application's resource manager.
std::unique_ptr<visa::Session> openSession(const std::string& name, int baudRate);
