// How the module runs the driver's work: on a thread of its own with the GIL
// released, Ctrl-C looked at every 50 ms, and the driver's errors raised as
// korvane.Error and its subclasses.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <functional>
#include <memory>

namespace korvane_py {

// Runs `work` on a new thread bound to a job::Control of its own and waits
// for it with the GIL released. A pending signal (Ctrl-C) asks the job to stop
// through that control, as the window's Stop does (a capture drains the block,
// the session stays usable), sets *cancel when given, waits for the work to
// end and raises the signal's exception (KeyboardInterrupt). Otherwise an
// exception of the work passes on to the caller.
void runInterruptible(const std::function<void()>& work, std::atomic<bool>* cancel = nullptr);

// The jobs of one instrument, one at a time, each on a thread of its own. The
// caller waits with the GIL released and looks at signals every 20 ms. Ctrl-C
// asks the job to stop and raises KeyboardInterrupt at once: the job winds
// down behind it (a capture reads the rest of its block, so the session stays
// in step), and the next job waits for that. A job therefore owns what it
// works on (shared pointers, copies): nothing of the caller's frame.
class JobRunner {
public:
    // What the first Ctrl-C does to a job.
    enum class OnSignal {
        Stop,    // stops it at once (the job's control is asked to stop)
        Finish,  // sets *finish and waits for the job to end (a series keeps the
                 // record being captured); a second Ctrl-C stops it at once
    };

    JobRunner() = default;
    JobRunner(const JobRunner&) = delete;
    JobRunner& operator=(const JobRunner&) = delete;
    // Waits for a job still winding down, without the GIL.
    ~JobRunner();

    // Waits for the previous job, then runs `work` and waits for it. An
    // exception of the work passes on; a signal raises its exception (see above).
    void run(std::function<void()> work, OnSignal onSignal = OnSignal::Stop, std::atomic<bool>* finish = nullptr);
    // Waits for the previous job to end (Ctrl-C raises and leaves it running).
    void settle();
    // Asks a job still winding down to skip its clean-up (a session about to be
    // closed need not be drained) and waits for it, Ctrl-C or not.
    void abandon();

    struct Job;

private:
    std::shared_ptr<Job> last_;
};

// Creates korvane.Error, TimeoutError, ConnectionLostError and
// RejectedFileError in `m` and translates the driver's exceptions into them.
void registerErrors(pybind11::module_& m);

}  // namespace korvane_py
