/*
 * Opens an instrument session and configures it before the caller sees it. The resource name alone
 * selects the settings; openSession opens the session, applies them and hands over ownership. If
 * applying fails, the session is closed and the error passed on.
 */
#include "app/session_settings.h"

#include "app/main_window.h"
#include "app/resource_filter.h"
#include "driver/visa/resource_manager.h"
#include "driver/visa/session.h"

SessionSettings settingsFor(const std::string& name, int baudRate) {
    SessionSettings s;
    // The match may sit anywhere in the name. The baud rate is set only here, so for other kinds
    // the argument has no effect.
    if (name.find("ASRL") != std::string::npos) {
        s.baudRate = baudRate;
        s.timeoutMs = 10000;
    } else if (name.find("SOCKET") != std::string::npos) {
        s.readTermination = '\n';
        s.timeoutMs = 5000;
    } else if (hasSupportedUsbPairHex(name)) {
        s.timeoutMs = 5000;
    }
    return s;
}

void applySettings(visa::Session& session, const SessionSettings& settings) {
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
        // A second exception from closing must not replace the first, so it is swallowed and the
        // bare throw below rethrows the settings error.
        try {
            session->closeIO();
        } catch (...) {
            // The settings error is the one worth reporting.
        }
        throw;
    }
    return session;
}

std::unique_ptr<visa::Session> openSession(const std::string& name, int baudRate) {
    return openSession(app::resourceManager, name, baudRate);
}
