// The real window on a session to a running korvane-sim, for tests that drive
// it as a user would.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "app/main_window.h"
#include "driver/resources.h"
#include "driver/dso.h"
#include "driver/visa/resource_manager.h"
#include "support/file_dialogs.h"
#include "support/sim_process.h"

// The window connected to `sim` on a session opened as the window opens it;
// status polls `pollMs` apart (0: at once). A `timeoutMs` shorter than the
// session's own saves the full wait where a test plays a fault.
inline std::unique_ptr<Window> openSimWindow(const SimProcess& sim, int pollMs, int timeoutMs = 0) {
    visa::ResourceManager manager;
    auto session = openSession(&manager, sim.resource(), 9600);
    if (timeoutMs && session) session->setTimeout(timeoutMs);
    auto w = std::make_unique<Window>(QString::fromStdString(sim.resource()), std::move(session),
                                      HostFacts{true, "bench", "6.1.0"});
    if (w->dso) w->dso->sleep = [pollMs](double) {
        if (pollMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    };
    return w;
}

// The window on the simulator, capturing at once; a shorter time-out where a
// fault would otherwise cost the full one.
inline std::unique_ptr<Window> openWindow(const SimProcess& sim, int timeoutMs = 0) { return openSimWindow(sim, 0, timeoutMs); }
