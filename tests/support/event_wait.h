// Waiting in a test by running the event loop, as the program would, so
// queued signals from worker threads arrive meanwhile.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

// Runs the event loop until `done` holds (true) or timeoutMs pass (false).
// `done` is checked after every pass of the loop, so a moment when it holds is
// seen even if the next pass starts new work (continuous capture's timer does),
// and between passes the thread sleeps until an event comes rather than spin.
template <class F>
bool waitUntil(F&& done, int timeoutMs = 120000) {
    QElapsedTimer clock;
    clock.start();
    QTimer wake;  // an event at least every 20 ms, so the time-out holds in a quiet loop
    wake.start(20);
    while (!done()) {
        if (clock.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}
