// Captures, loads and saves run on the window's worker thread: tests wait for
// the job to end (its results handed over, the controls restored) by running
// the event loop, as the window would.
#pragma once

#include "app/main_window.h"
#include "support/event_wait.h"

// True once no job runs; false when one still runs after timeoutMs.
inline bool waitIdle(const Window& w, int timeoutMs = 120000) {
    return waitUntil([&w] { return !w.busy(); }, timeoutMs);
}
