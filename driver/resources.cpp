/*
 * Sorts resource names into kinds by the text they contain, and opens sessions with the settings
 * that suit the kind. openSession() passes the result of settingsFor() to applySettings(), while
 * offeredResources() filters the lists to choose from. No state is kept between calls.
 */
#include "driver/resources.h"

#include "driver/port_config.h"
#include "driver/usb_ids.h"
#include "driver/visa/resource_manager.h"
#include "driver/visa/session.h"

namespace {
bool contains(const std::string& name, const char* part) { return name.find(part) != std::string::npos; }
}  // namespace

bool isSerial(const std::string& name) { return contains(name, "ASRL"); }

bool isOfferedResource(const std::string& name) {
    return contains(name, "SOCKET") || hasSupportedUsbPairHex(name) || hasSupportedUsbPairDecimal(name) ||
           isSerial(name) || contains(name, "GPIB");
}

// Order and duplicates are kept as given; the two lists are filtered by separate rules.
OfferedResources offeredResources(const std::vector<std::string>& listed,
                                  const std::vector<std::string>& configEntries) {
    OfferedResources offered;
    for (const auto& name : listed)
        if (isOfferedResource(name)) offered.resources.push_back(name);
    for (const auto& entry : configEntries)
        if (isOfferedEntry(entry)) offered.entries.push_back(entry);
    return offered;
}

// The baud rate is used for serial names only. A name matching no branch, such as a GPIB one,
// returns with all fields unset.
SessionSettings settingsFor(const std::string& name, int baudRate) {
    SessionSettings s;
    if (isSerial(name)) {
        s.baudRate = baudRate;
        s.timeoutMs = 10000;
    } else if (contains(name, "SOCKET")) {
        s.readTermination = '\n';
        s.timeoutMs = 5000;
    } else if (hasSupportedUsbPairHex(name)) {
        s.timeoutMs = 5000;
    }
    return s;
}

void applySettings(visa::Session& session, const SessionSettings& settings) {
    // The test is for presence, not value: an unset field makes no call on the session.
    if (settings.baudRate) session.setBaudRate(*settings.baudRate);
    if (settings.readTermination) session.setReadTermination(settings.readTermination);
    if (settings.timeoutMs) session.setTimeout(*settings.timeoutMs);
}

std::unique_ptr<visa::Session> openSession(visa::ResourceManager* manager, const std::string& name,
                                           int baudRate) {
    if (!manager) throw visa::Error("no VISA resource manager: cannot open " + name);
    std::unique_ptr<visa::Session> session = manager->open(name);
    try {
        applySettings(*session, settingsFor(name, baudRate));
    } catch (...) {
        // Closing may throw as well; catching that here lets the outer `throw;` pass on the
        // original settings error.
        try {
            session->closeIO();
        } catch (...) {
            // The settings error is the one worth reporting.
        }
        throw;
    }
    return session;
}
