/*
 * Runs blocking driver work on worker threads while the calling thread, its GIL released, wakes at
 * short intervals to let Python run signal handlers. The worker stores whatever its work throws
 * and sets a done flag under a mutex; the caller joins before it reads the failure, then rethrows
 * it in its own thread. One path keeps everything in the caller's frame and so has to outwait the
 * work; the other holds its state on the heap and can return early, leaving a thread that is
 * joined later. Exceptions that reach pybind11 are turned into Python classes created at
 * registration, which must therefore run first.
 */
#include "python/run.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "analysis/spectrum.h"
#include "driver/errors.h"
#include "driver/front_end.h"
#include "driver/job.h"
#include "driver/visa/session.h"

namespace py = pybind11;

namespace korvane_py {

// The worker uses this frame's locals by reference, so each way out after the start passes through
// the join. Waking every 50 ms is only for signals: work of 120 ms is checked at about 50 and 100,
// and its notify ends the wait at about 120.
void runInterruptible(const std::function<void()>& work, std::atomic<bool>* cancel) {
    job::Control control;
    std::exception_ptr failure;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread worker([&] {
        job::Scope scope(control);
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        finished.notify_one();
    });
    // Declared outside the block that releases the GIL, because copying or destroying a Python
    // exception needs the GIL held.
    std::optional<py::error_already_set> interrupt;
    {
        py::gil_scoped_release release;
        std::unique_lock<std::mutex> lock(mutex);
        while (!finished.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; })) {
            // The wait returned with the mutex locked, as the next wait needs it. Signals are not
            // looked at again, so a second Ctrl-C has no effect in this loop.
            if (interrupt) continue;  // stop asked: wait for the work to wind down
            // The mutex is let go before the GIL is taken, so the worker can report its end while
            // this thread queues for the GIL.
            lock.unlock();
            {
                py::gil_scoped_acquire gil;
                // Handlers run here, on the main thread; one that raises
                // (SIGINT's) leaves its exception pending, which is kept.
                if (PyErr_CheckSignals() != 0) interrupt.emplace();
            }
            if (interrupt) {
                control.requestStop();
                if (cancel) cancel->store(true);
            }
            lock.lock();
        }
    }
    worker.join();
    // A kept signal wins over a failure of the work, which is then dropped.
    if (interrupt) throw *interrupt;
    if (failure) std::rethrow_exception(failure);
}

// The thread writes `failure` before it sets `done`, and readers join first. A Job may be
// destroyed only once its thread is joined: destroying a joinable std::thread terminates the
// process.
struct JobRunner::Job {
    job::Control control;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::exception_ptr failure;
    std::thread thread;
};

namespace {

constexpr auto kSignalCheck = std::chrono::milliseconds(20);

// Waits for `job` to end with the GIL released. Each time a signal handler
// raises (Ctrl-C's), its exception goes to `signalled`, which returns true to
// stop waiting. Returns whether the job ended.
template <class Signalled>
bool waitFor(JobRunner::Job& job, Signalled&& signalled) {
    // `signalled` is called with the GIL held and the mutex free. If it returns false the loop
    // goes on and later signals reach it too.
    py::gil_scoped_release release;
    std::unique_lock<std::mutex> lock(job.mutex);
    while (!job.ended.wait_for(lock, kSignalCheck, [&] { return job.done; })) {
        lock.unlock();
        bool leave = false;
        {
            py::gil_scoped_acquire gil;
            if (PyErr_CheckSignals() != 0) leave = signalled(py::error_already_set());
        }
        if (leave) return false;
        lock.lock();
    }
    return true;
}

// Joins a job that has ended or is asked to; the GIL is released meanwhile
// when this thread holds it.
void join(JobRunner::Job& job) {
    if (!job.thread.joinable()) return;
    if (PyGILState_Check()) {
        py::gil_scoped_release release;
        job.thread.join();
    } else {
        job.thread.join();
    }
}

}  // namespace

JobRunner::~JobRunner() {
    if (last_) join(*last_);
}

// Finds a job only when an earlier wait was cut short by a signal. That job's failure is
// discarded, since its caller already got the signal's exception. If a signal cuts this wait short
// as well, `last_` stays set for the next attempt.
void JobRunner::settle() {
    if (!last_) return;
    std::optional<py::error_already_set> interrupt;
    if (!waitFor(*last_, [&](py::error_already_set e) {
            interrupt.emplace(std::move(e));
            return true;
        }))
        throw *interrupt;
    join(*last_);
    last_.reset();
}

void JobRunner::abandon() {
    if (!last_) return;
    last_->control.requestStop(true);
    join(*last_);
    last_.reset();
}

void JobRunner::run(std::function<void()> work, OnSignal onSignal, std::atomic<bool>* finish) {
    // If Ctrl-C arrives during this wait it throws, and the new work is never started.
    settle();
    auto job = std::make_shared<Job>();
    Job* j = job.get();
    // The thread owns the work and shares the job: both outlive a call that Ctrl-C ended.
    job->thread = std::thread([j, work = std::move(work)] {
        {
            job::Scope scope(j->control);
            try {
                work();
            } catch (...) {
                j->failure = std::current_exception();
            }
        }
        std::lock_guard<std::mutex> lock(j->mutex);
        j->done = true;
        j->ended.notify_all();
    });
    // Stored before the wait, so an early exit still leaves an owner for the thread, which holds
    // only a plain pointer to the job.
    last_ = job;
    std::optional<py::error_already_set> interrupt;
    // With Finish, the first Ctrl-C is kept, sets the flag and waiting goes on; a second requests
    // the stop and leaves, and the exception raised is still the first one. With Stop, the first
    // already takes the second path.
    const bool ended = waitFor(*job, [&](py::error_already_set e) {
        const bool first = !interrupt;
        if (first) interrupt.emplace(std::move(e));
        if (first && onSignal == OnSignal::Finish) {
            if (finish) finish->store(true);
            return false;  // wait for the record being captured
        }
        job->control.requestStop();
        if (finish) finish->store(true);
        return true;
    });
    if (!ended) throw *interrupt;  // the job winds down behind; the next one waits for it
    join(*job);
    last_.reset();
    // Reached with a signal kept only under Finish, when the job ended by itself; the signal is
    // raised even if the work succeeded.
    if (interrupt) throw *interrupt;
    if (job->failure) std::rethrow_exception(job->failure);
}

namespace {

PyObject* g_error = nullptr;
PyObject* g_timeout = nullptr;
PyObject* g_lost = nullptr;
PyObject* g_rejected = nullptr;

// The new reference is never released, so the globals stay valid even if the name is deleted from
// the module.
PyObject* newError(py::module_& m, const char* name, const char* doc, py::tuple bases) {
    const std::string qualified = std::string("korvane.") + name;
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr);
    if (!type) throw py::error_already_set();
    m.add_object(name, py::handle(type));  // the module keeps a reference
    return type;
}

PyObject* classOf(frontend::Failure::Kind kind) {
    switch (kind) {
    case frontend::Failure::Kind::Timeout: return g_timeout;
    case frontend::Failure::Kind::ConnectionLost: return g_lost;
    case frontend::Failure::Kind::RejectedFile: return g_rejected;
    case frontend::Failure::Kind::Other: break;
    }
    return g_error;
}

}  // namespace

// The base class comes first because the others are built on it. Each of those also has a builtin
// parent: a Failure of kind Timeout is caught by `except korvane.Error` and by plain `except
// TimeoutError`.
void registerErrors(py::module_& m) {
    g_error = newError(m, "Error",
                       "Base of every error the module raises: the text is the one line korvane-cli prints\n"
                       "for the same failure (without its program name).",
                       py::make_tuple(py::handle(PyExc_Exception)));
    py::handle base(g_error);
    g_timeout = newError(m, "TimeoutError",
                         "The instrument did not answer within the session's time-out. Also a builtins.TimeoutError.",
                         py::make_tuple(base, py::handle(PyExc_TimeoutError)));
    g_lost = newError(m, "ConnectionLostError",
                      "The connection to the instrument went away (closed by the peer, the device unplugged);\n"
                      "the session is closed. Also a builtins.ConnectionError.",
                      py::make_tuple(base, py::handle(PyExc_ConnectionError)));
    g_rejected = newError(m, "RejectedFileError",
                          "A file the readers turn down: not a waveform file of a known format, damaged or\n"
                          "truncated, or naming no channel. Also a builtins.ValueError.",
                          py::make_tuple(base, py::handle(PyExc_ValueError)));

    // The first matching handler wins, so the std::runtime_error one stays last. pybind11's
    // builtin exceptions derive from that type and would become korvane.Error if they were not
    // rethrown at the top. An exception no handler matches leaves the lambda, and pybind11 tries
    // the translators registered earlier.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            std::rethrow_exception(p);
        } catch (const py::builtin_exception&) {
            throw;  // ValueError, StopIteration, ...: pybind11 raises them as they are
        } catch (const frontend::Failure& e) {
            PyErr_SetString(classOf(e.kind), e.what());
        } catch (const visa::Error& e) {
            PyErr_SetString(classOf(frontend::kindOf(e)), e.what());
        } catch (const RejectedFile& e) {
            PyErr_SetString(g_rejected, e.what());
        } catch (const FormatError& e) {
            PyErr_SetString(g_rejected, e.what());
        } catch (const job::Stopped&) {
            PyErr_SetString(g_error, "stopped");
        } catch (const spectrum::Cancelled& e) {
            PyErr_SetString(g_error, e.what());
        } catch (const std::invalid_argument& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const std::out_of_range& e) {
            PyErr_SetString(PyExc_IndexError, e.what());
        } catch (const std::runtime_error& e) {
            // The driver's other failures (a save that failed, a protocol error) are ours too.
            PyErr_SetString(g_error, e.what());
        }
    });
}

}  // namespace korvane_py
