// Progress and stop of the long job running on a thread: a capture, a file
// load or a save. The thread that runs the job binds a Control to itself; the
// driver's loops report through it and look at its stop request between status
// polls, chunk reads and blocks of lines. Without a bound Control nothing is
// reported and nothing stops.
#pragma once

#include <atomic>
#include <functional>
#include <stdexcept>

namespace job {

// Thrown where a stop request takes effect; the job ends without a result.
struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("stopped") {}
};

struct Progress {
    enum class Stage {
        Channel,   // channel `channel`, `index` of `count` ticked channels
        Waiting,   // status polls of `channel`: `done` replies so far
        Block,     // block of `channel` (0: the screen): `done` of `total` bytes
        Draining,  // after a stop: the rest of the block, `done` of `total` bytes
        Reading,   // file load: `done` of `total` units
        Writing,   // file save: `done` of `total` units
    };
    Stage stage = Stage::Channel;
    int channel = 0;
    int index = 0, count = 0;
    long long done = 0, total = 0;
};

class Control {
public:
    // Any thread. `abandon` also skips the clean-up that keeps the session
    // usable (draining a block): for a session about to be closed.
    void requestStop(bool abandon = false) {
        if (abandon) abandon_.store(true);
        stop_.store(true);
    }
    bool stopRequested() const { return stop_.load(std::memory_order_relaxed); }
    bool abandoned() const { return abandon_.load(std::memory_order_relaxed); }
    // Before the next job.
    void reset() {
        stop_.store(false);
        abandon_.store(false);
    }

    // Called on the job's thread; must be cheap (it may run once per chunk).
    std::function<void(const Progress&)> onProgress;

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> abandon_{false};
};

// Binds `control` to the calling thread for the life of the scope.
class Scope {
public:
    explicit Scope(Control& control);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Control* previous_;
};

// The calling thread's control, or null.
Control* current();
// Whether the calling thread's job was asked to stop.
inline bool stopRequested() {
    Control* c = current();
    return c && c->stopRequested();
}
// Throws Stopped when the calling thread's job was asked to stop.
void throwIfStopped();
void report(const Progress& progress);

}  // namespace job
