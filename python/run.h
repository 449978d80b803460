// How the module runs the driver's work: on a thread of its own with the GIL
// released, Ctrl-C looked at every 50 ms, and the driver's errors raised as
// korvane.Error and its subclasses.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <functional>

namespace korvane_py {

// Runs `work` on a new thread bound to a job::Control of its own and waits
// for it with the GIL released. A pending signal (Ctrl-C) asks the job to stop
// through that control, as the window's Stop does (a capture drains the block,
// the session stays usable), sets *cancel when given, waits for the work to
// end and raises the signal's exception (KeyboardInterrupt). Otherwise an
// exception of the work passes on to the caller.
void runInterruptible(const std::function<void()>& work, std::atomic<bool>* cancel = nullptr);

// Creates korvane.Error, TimeoutError, ConnectionLostError and
// RejectedFileError in `m` and translates the driver's exceptions into them.
void registerErrors(pybind11::module_& m);

}  // namespace korvane_py
