// korvane.Instrument: one session to an oscilloscope for a script. Every call
// on it is a job of its JobRunner (python/run.h), so Ctrl-C returns at once
// and a capture it stopped is drained behind it, before the next call.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <QImage>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "driver/capture_sequence.h"
#include "driver/dso.h"
#include "driver/front_end.h"
#include "driver/job.h"
#include "driver/record_files.h"
#include "driver/recorder.h"
#include "driver/resources.h"
#include "files/formats.h"
#include "python/records.h"
#include "python/run.h"

namespace korvane_py {

namespace {

// Turns channel numbers into one flag per channel, index 0 for channel 1. Order and repeats do not
// matter: {3, 1, 3} gives true, false, true, false. An empty list is refused.
std::array<bool, 4> ticked(const std::vector<int>& channels) {
    std::array<bool, 4> t{};
    if (channels.empty()) throw py::value_error("channels names no channel");
    for (int ch : channels) {
        // Must come before the index is formed: channel 0 less 1, cast to size_t, would point far
        // outside the array.
        if (ch < 1 || ch > 4) throw py::value_error("channels are 1 to 4: " + std::to_string(ch));
        t[static_cast<std::size_t>(ch - 1)] = true;
    }
    return t;
}

// Seconds as the session's milliseconds: from 1 ms to a day.
int timeoutMs(double seconds) {
    // Written as a negated range so that NaN, which fails every comparison, is refused as well.
    if (!(seconds >= 0.001 && seconds <= 86400))
        throw py::value_error("timeout takes seconds from 0.001 to 86400: " + std::to_string(seconds));
    // Rounds to the nearest millisecond: 2.0006 s becomes 2001. The range above keeps the result
    // between 1 and 86400000, which fits a 32-bit int and is never 0.
    return static_cast<int>(std::lround(seconds * 1000));
}

// A time-out that left the session open: whatever the instrument still held is
// cleared, and the text says that the session can be used on.
frontend::Failure keptAfter(Dso& d, const frontend::Failure& e) {
    // Other kinds of failure, and a time-out after which no session is left, go back unchanged:
    // there is nothing to clear.
    if (e.kind != frontend::Failure::Kind::Timeout || !d.hasSession()) return e;
    try {
        // Run on the session right after the time-out, so that a late reply is not taken for the
        // answer to the next command.
        d.clear();
    } catch (const std::exception&) {
        // The clear failed too, so the script gets the first error, without the promise that the
        // session can be used on.
        return e;
    }
    // The kind is carried over, so the failure still counts as a time-out after its text has been
    // extended.
    return frontend::Failure(std::string(e.what()) + "; the session was cleared and stays open", e.kind);
}

// Runs `step` on the session; a time-out it fails with leaves the session
// open (see keptAfter).
template <class Step>
decltype(auto) keepingSession(Dso& d, Step&& step) {
    try {
        // decltype(auto) passes on whatever the step returns, nothing included, so one wrapper
        // serves captureScreen as well as the queries. Exceptions other than Failure go through
        // untouched.
        return step();
    } catch (const frontend::Failure& e) {
        throw keptAfter(d, e);
    }
}

// The session as a script holds it. Calls that may take long go through job(), which runs them on
// the JobRunner; short ones go through now(), on the calling thread. Both take busy_ first, so
// calls from several threads run one after another. dso_ is null once closed, and calls that need
// it then raise.
class Instrument {
public:
    Instrument(std::string resource, int baud, std::optional<double> timeout) : resource_(std::move(resource)) {
        // Converted before connecting, so a time-out out of range raises without touching the
        // instrument. None is passed on as no value, leaving the choice to connect.
        const std::optional<int> ms = timeout ? std::optional<int>(timeoutMs(*timeout)) : std::nullopt;
        runInterruptible([&] { dso_ = frontend::connect(resource_, baud, ms); });
        // Goes with keptAfter, which can only clear and keep a session that is still there after a
        // time-out.
        dso_->keepSessionAfterTimeout = true;
    }
    // The runner is abandoned first so that closing does not compete with a job still using the
    // session. closeQuietly holds back errors, since an exception leaving a destructor would end
    // the process.
    ~Instrument() {
        runner_.abandon();
        closeQuietly();
    }

    const std::string& resource() const { return resource_; }
    // Answers from what the Dso already holds and sends nothing. The throw after close() is what
    // __repr__ uses to show a closed instrument.
    const Dso& identity() const {
        if (!dso_) throw frontend::Failure(resource_ + ": the session is closed");
        return *dso_;
    }

    PyRecord capture(const std::vector<int>& channels) {
        // Checked on the calling thread, so a bad channel list raises before a job is started.
        const auto t = ticked(channels);
        struct Out {
            std::vector<std::string> missing;
            std::string held;
            std::shared_ptr<const Record> record;
            hdf5file::Source source;
        };
        // Shared between this call and the job. After Ctrl-C the call returns while the job still
        // drains the capture, so the job must write to memory that it keeps alive itself.
        auto out = std::make_shared<Out>();
        // A local copy for the lambda to take: naming resource_ inside a [=] lambda would capture
        // `this`, which may be gone while a stopped job still drains.
        const std::string resource = resource_;
        job([=](Dso& d) {
            frontend::checkChannels(d, t, resource);
            out->missing = keepingSession(d, [&] { return frontend::captureChannels(d, t, resource); });
            // Read before takeRecord, which takes the record out of the Dso.
            out->held = frontend::channelNames(d.record.ch_list);
            // Handed over, not copied: the next capture fills arrays of its own.
            out->record = capture::takeRecord(d);
            out->source = files::sourceOf(d);
        });
        // What the other channels gave is returned; the script is told which
        // channel is missing, as korvane-cli says it.
        if (!out->missing.empty()) {
            const std::string text = resource_ + ": " + frontend::channelNames(out->missing) +
                                     " never became ready; the record holds " + out->held + " only";
            // A negative result means that the script's warning filter turned the warning into an
            // exception. It is then raised here, and the record is not returned.
            if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) throw py::error_already_set();
        }
        // The resource name serves as the origin; History.add compares it with source.resource to
        // tell a capture from a loaded file.
        return {out->record, out->source, resource_};
    }

    // Captures the screen in a job, converts it there to three bytes per pixel, and returns an
    // array on the image's own pixels.
    py::array screen() {
        auto image = std::make_shared<QImage>();
        const std::string resource = resource_;
        job([=](Dso& d) {
            keepingSession(d, [&] { frontend::captureScreen(d, resource); });
            *image = files::screenImageForFile(d).convertToFormat(QImage::Format_RGB888);
        });
        const auto h = static_cast<py::ssize_t>(image->height()), w = static_cast<py::ssize_t>(image->width());
        // Rows use bytesPerLine as their stride because QImage pads each to a multiple of 4 bytes:
        // 800 pixels take 2400 bytes with no padding, 801 would take 2404 rather than 2403. The
        // image is passed along to keep the pixels alive as long as the array.
        return viewOf<std::uint8_t>(image->constBits(), {h, w, 3}, {image->bytesPerLine(), 3, 1}, image);
    }

    void write(const std::string& command) {
        const std::string resource = resource_;
        // [=] copies the command text itself although it is a reference here, so the job does not
        // depend on the caller's string. No reply is read, and a failure reaches the script as it
        // is, without keepingSession.
        job([=](Dso& d) { frontend::write(d, command, resource); });
    }

    std::string query(const std::string& command) {
        auto reply = std::make_shared<std::string>();
        const std::string resource = resource_;
        // The reply goes through a shared string for the same reason as in capture: a stopped job
        // may still assign it after this call has left.
        job([=](Dso& d) { *reply = keepingSession(d, [&] { return frontend::query(d, command, resource); }); });
        return *reply;
    }

    // Reads the whole block in a job, then builds the Python object back on the calling thread,
    // where the GIL is held again.
    py::object queryBlock(const std::string& command, const py::object& dtype) {
        auto block = std::make_shared<frontend::Block>();
        const std::string resource = resource_;
        job([=](Dso& d) { *block = keepingSession(d, [&] { return frontend::queryBlock(d, command, resource); }); });
        // The buffer holds the reply as received; offset skips the text and block header ahead of
        // the data.
        const char* payload = block->bytes.data() + block->offset;
        // bytes makes its own copy, so the buffer can go when this call returns; only the array
        // below shares it.
        if (dtype.is_none()) return py::bytes(payload, block->size);
        const py::dtype dt = py::dtype::from_args(dtype);
        const auto item = static_cast<std::size_t>(dt.itemsize());
        // An item size of 0, as numpy gives for a plain "S" or "V", is refused before the
        // division. With ">i2" a block of 1000 bytes gives 500 items, and one of 1001 raises.
        if (item == 0 || block->size % item != 0)
            throw py::value_error(resource_ + ": the block of " + command + " holds " + std::to_string(block->size) +
                                  " bytes, not a whole number of " + py::str(static_cast<const py::handle&>(dt)).cast<std::string>() + " items");
        const auto n = static_cast<py::ssize_t>(block->size / item);
        // The array is a view on the transfer buffer itself: no copy of a big block.
        return viewOf(dt, payload, {n}, {static_cast<py::ssize_t>(item)}, block);
    }

    double timeout() {
        double seconds = 0;
        // Capturing by reference is fine here, unlike in job(): now() runs the work on this thread
        // and it has ended when now() returns.
        now([&](Dso& d) { seconds = requireSession(d).timeout() / 1000.0; });
        return seconds;
    }
    void setTimeout(double seconds) {
        // Checked before the lock, so a bad value raises at once instead of after another thread's
        // capture.
        const int ms = timeoutMs(seconds);
        now([&](Dso& d) { requireSession(d).setTimeout(ms); });
    }

    std::vector<std::string> recordToFolder(const std::string& folder, int count, const std::string& format,
                                            double interval, const std::vector<int>& channels,
                                            std::optional<std::uint64_t> maxBytes) {
        // The checks from here to checkFolder run before the job, so wrong arguments raise without
        // anything sent to the instrument.
        if (count < 1) throw py::value_error("count must be at least 1");
        const files::Format* chosen = files::formatById(format);
        // Refuses an unknown name as well as a format that exists but cannot hold records; the
        // message lists the ones that can.
        if (!chosen || !chosen->writesRecords()) {
            std::vector<std::string> ids;
            for (const files::Format* f : files::recordingFormats()) ids.push_back(f->id);
            throw py::value_error("format is " + files::listed(ids));
        }
        // The negated test also refuses NaN, which would pass a plain `interval < 0`.
        if (!(interval >= 0) || interval > 86400) throw py::value_error("interval takes seconds from 0 to 86400");
        const auto t = ticked(channels);
        frontend::checkFolder(folder);
        recording::Options options;
        options.folder = folder;
        options.extension = format;
        options.maxBytes = maxBytes;
        struct Out {
            // Guards saved, which the recorder's callback fills as files are written behind the
            // captures.
            std::mutex mutex;
            std::vector<std::string> saved;
            std::atomic<bool> stop{false};
            std::optional<frontend::Failure> failure;
            std::optional<std::string> writeFailure;
        };
        auto out = std::make_shared<Out>();
        const std::string resource = resource_;
        job(
            [=](Dso& d) {
                frontend::checkChannels(d, t, resource);
                recording::Recorder recorder(options, recording::saverFor(format, d.model, resource),
                                             [out](const recording::Event& e) {
                                                 // Only files that were saved are listed; other
                                                 // events of the recorder are ignored here.
                                                 if (e.kind != recording::Event::Saved) return;
                                                 std::lock_guard<std::mutex> l(out->mutex);
                                                 out->saved.push_back(e.path);
                                             });
                // A failure of the series comes back as a value rather than as an exception, so
                // the code below still runs and can collect the recorder's own failure. The stop
                // flag is polled through `out`, which the lambda keeps alive.
                out->failure = frontend::recordSeries(d, t, resource, recorder, count, interval,
                                                      [out] { return out->stop.load(); });
                // Called directly because keepingSession only handles failures that are thrown.
                if (out->failure) out->failure = keptAfter(d, *out->failure);
                out->writeFailure = recorder.failure();
            },
            JobRunner::OnSignal::Finish, &out->stop);
        // A write failure is reported ahead of a capture failure when there are both. In either
        // case the list of saved paths is not returned, though the files already written stay in
        // the folder.
        if (out->writeFailure) throw frontend::Failure(*out->writeFailure);
        if (out->failure) throw *out->failure;
        // Read without the mutex: the job has ended, and the Recorder that was local to it is
        // gone.
        return out->saved;
    }

    // Waits for a call running in another thread, then cuts short a drain that is still going,
    // then closes. Closing twice does no harm, so close() inside a with block is allowed.
    void close() {
        auto lock = lockBusy();
        runner_.abandon();
        closeQuietly();
    }

private:
    // Waits for the running job of another thread without holding the GIL
    // (that job's own wait needs it to look at Ctrl-C).
    std::unique_lock<std::mutex> lockBusy() {
        // The lock is built before `release` goes out of scope, so the GIL is taken back with
        // busy_ already held. That cannot deadlock as long as no thread waits for busy_ while
        // holding the GIL, so take busy_ only through this function.
        py::gil_scoped_release release;
        return std::unique_lock<std::mutex>(busy_);
    }
    // Returns a share rather than a reference, so a job can keep the Dso alive after close() has
    // reset dso_.
    std::shared_ptr<Dso> dso() const {
        if (!dso_) throw frontend::Failure(resource_ + ": the session is closed");
        return dso_;
    }
    // Tells two states apart: dso() throws when the script closed the instrument, this one when
    // the Dso is still there but has lost its session.
    visa::Session& requireSession(Dso& d) const {
        if (!d.session()) throw frontend::Failure(resource_ + ": No instrument session: the driver is offline",
                                                  frontend::Failure::Kind::ConnectionLost);
        return *d.session();
    }

    // Runs `work` as this instrument's job: after the one before it (a stopped
    // capture's drain included), off the GIL; it owns what it captures.
    template <class Work>
    void job(Work work, JobRunner::OnSignal onSignal = JobRunner::OnSignal::Stop, std::atomic<bool>* finish = nullptr) {
        // Lock first, then look at dso_: another thread may have closed the instrument while this
        // one waited.
        auto lock = lockBusy();
        std::shared_ptr<Dso> d = dso();
        // The job owns its share of the Dso and a copy of the work. The lock ends with this call
        // even if a stopped job still drains; the runner keeps the next job behind it.
        runner_.run([d, work = std::move(work)] { work(*d); }, onSignal, finish);
    }
    // Runs `work` on the calling thread once the jobs before it have ended.
    template <class Work>
    void now(Work&& work) {
        auto lock = lockBusy();
        // A stopped capture may still be reading from the session although busy_ is free, so it
        // has to end before the session is touched from this thread.
        runner_.settle();
        work(*dso());
    }

    // Shared by close() and the destructor; does nothing when dso_ is already null.
    void closeQuietly() {
        if (dso_ && dso_->hasSession()) {
            try {
                dso_->closeIO();
            } catch (const std::exception&) {
                // Closing a broken session: it is released either way.
            }
        }
        // Gives up this object's share only; a job that still holds its own keeps the Dso alive
        // until it ends.
        dso_.reset();
    }

    std::string resource_;
    // Null before connect has returned and after close().
    std::shared_ptr<Dso> dso_;
    std::mutex busy_;  // one call at a time on a session
    // Declared last, so it is destroyed first, while the other members still exist.
    JobRunner runner_;
};

// Iterates captures `interval` seconds apart.
struct Series {
    // A share of the instrument: the session is not destroyed while an iterator over it is alive,
    // even if the script drops its own name for it.
    std::shared_ptr<Instrument> instrument;
    std::vector<int> channels;
    // Empty means endless; 0 ends the iteration at the first call of next.
    std::optional<long> count;
    double interval = 0;
    long taken = 0;

    PyRecord next() {
        // taken is never set back, so an iterator that has ended stays ended.
        if (count && taken >= *count) throw py::stop_iteration();
        // The first capture starts at once. Later ones wait the full interval from the call of
        // next, so it is a pause and not a period: with an interval of 2 s and captures of 3 s,
        // starts are at least 5 s apart.
        if (taken > 0 && interval > 0) {
            // A pause that Ctrl-C ends at once.
            runInterruptible([&] {
                // The steady clock keeps the pause right when the system time is changed.
                const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(interval);
                // Sleeps in steps of 10 ms so that a stop request is noticed within about that
                // time, however long the interval.
                while (!job::stopRequested() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            });
        }
        // Counted before the capture, so one that fails uses up its turn: with count 5 and one
        // time-out that the script catches, the series gives 4 records.
        ++taken;
        return instrument->capture(channels);
    }
};

}  // namespace

void registerInstrument(py::module_& m) {
    // __iter__ returns the object itself, so a series can be run through once; a second loop goes
    // on where the first one stopped.
    py::class_<Series>(m, "CaptureSeries", "Captures one after another; see Instrument.capture_series.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &Series::next)
        .def("__repr__", [](const Series& s) {
            return "<korvane.CaptureSeries " + (s.count ? std::to_string(*s.count) : std::string("endless")) +
                   " captures from " + s.instrument->resource() + ", " + std::to_string(s.taken) + " taken>";
        });

    // Held by shared_ptr because capture_series and __enter__ take the instrument as one; with
    // pybind11's default holder they could not share it.
    py::class_<Instrument, std::shared_ptr<Instrument>>(m, "Instrument", R"(An open session to an oscilloscope; see korvane.open.

Use it in a with statement (the session closes at its end) or call close().
One call at a time: calls from other threads wait for the running one.)")
        .def_property_readonly("idn", [](Instrument& i) { return i.identity().idn; }, "The identification reply (*IDN?).")
        .def_property_readonly("model", [](Instrument& i) { return i.identity().model; }, "The model, as the instrument named it.")
        .def_property_readonly("channel_count", [](Instrument& i) { return i.identity().chnum; }, "2 or 4.")
        .def_property_readonly("resource", &Instrument::resource, "The resource name it was opened with.")
        .def_property("timeout", &Instrument::timeout, &Instrument::setTimeout,
                      R"(The session's time-out in seconds: how long one read waits for the instrument.

Set at open (timeout=), or here at any time (0.001 to 86400). A read that waits longer
raises korvane.TimeoutError (also a builtins.TimeoutError).)")
        .def("capture", &Instrument::capture, py::arg("channels") = std::vector<int>{1},
             R"(Captures the raw records of the given channels (1 to 4) into a new Record.

As korvane-cli capture does: channels that are off are switched on, each channel's
acquisition is awaited and its block read. The GIL is released meanwhile. Ctrl-C
raises KeyboardInterrupt at once; the rest of the block is read and dropped behind
it, as the window's Stop does, and the next call on this instrument waits for that.
A time-out raises TimeoutError and leaves the session open (cleared, so the next call
starts clean); a lost connection raises ConnectionLostError and closes it.)")
        .def("screen", &Instrument::screen,
             "The instrument's screen as a read-only uint8 array of shape (480, 800, 3), RGB, first row at the top.")
        .def("write", &Instrument::write, py::arg("command"),
             R"(Sends one command (":TIM:SCAL 1e-3") on the capture's session, ended by a line feed.

The driver's own line rule: a line feed is added unless the command ends with one.)")
        .def("query", &Instrument::query, py::arg("command"),
             R"(Sends a command and returns its one-line reply as str, without the line feed.

Raises TimeoutError when no reply comes within the time-out (the session stays open).)")
        .def("query_block", &Instrument::queryBlock, py::arg("command"), py::arg("dtype") = py::none(),
             R"(Sends a command answered by a definite-length block ("#<N><length><data>") and reads it.

Returns the data as bytes, or with dtype= (">i2", numpy.uint8, ...) as a read-only
numpy array on the received buffer (no copy). Text before the block's "#" (a waveform
header) is dropped, as a capture drops it. Ctrl-C stops it as it stops a capture.)")
        .def("capture_series", [](std::shared_ptr<Instrument> self, std::optional<long> count, double interval,
                                  const std::vector<int>& channels) {
            // Count and interval are checked here, when the series is made. The channels are
            // checked by each capture, so a bad channel raises at the first next.
            if (count && *count < 0) throw py::value_error("count must not be negative");
            if (!(interval >= 0)) throw py::value_error("interval must not be negative");
            return Series{std::move(self), channels, count, interval, 0};
        }, py::arg("count") = py::none(), py::arg("interval") = 0.0, py::arg("channels") = std::vector<int>{1},
             R"(An iterator of `count` captures (endless without one), `interval` seconds apart.

Each item is a new Record; a record a script keeps is never overwritten by the next.)")
        .def("close", &Instrument::close, "Closes the session (a stopped capture still draining is cut short).")
        .def("__enter__", [](std::shared_ptr<Instrument> self) { return self; })
        .def("__exit__", [](Instrument& i, py::args) { i.close(); return false; })
        .def("__repr__", [](Instrument& i) {
            std::string model;
            // repr must also work on a closed instrument, so the failure from identity() becomes
            // the text "closed" instead of an error.
            try {
                model = i.identity().model;
            } catch (const std::exception&) {
                return "<korvane.Instrument " + i.resource() + ", closed>";
            }
            return "<korvane.Instrument " + model + " on " + i.resource() + ">";
        });

    m.def("open", [](const std::string& resource, int baud, std::optional<double> timeout) {
        // Made as a shared_ptr to match the holder that the class is registered with. If
        // connecting fails the constructor throws and the script gets no object.
        return std::make_shared<Instrument>(resource, baud, timeout);
    }, py::arg("resource"), py::arg("baud") = kDefaultBaudRate, py::arg("timeout") = py::none(),
          R"(Opens an instrument as the selection window does and identifies it; returns an Instrument.

resource: a VISA resource name ("TCPIP0::192.168.1.50::3000::SOCKET",
"ASRL/dev/ttyUSB0::INSTR", "USB0::...::INSTR"); baud applies to serial ports only;
timeout: the session's time-out in seconds (default: 5 for sockets and USB, 10 for
serial ports), from the identification on. Raises TimeoutError when the instrument
does not answer, korvane.Error otherwise, with the line korvane-cli prints.)");

    m.def("list_resources", [] {
        // Filled off the calling code's path by runInterruptible, so Ctrl-C can end a slow search;
        // pybind11 then turns the vector into a list.
        std::vector<std::string> names;
        runInterruptible([&] { names = frontend::listResources(); });
        return names;
    }, R"(The resources korvane-cli list prints, as a list of str.

Supported instruments the session layer finds (USB, serial ports, GPIB with a
system VISA library), then the entries of port.config in the working folder as
"TCPIP0::<address>::<port>::SOCKET" names. A listing failure is told on stderr.)");

    m.def("record_to_folder", [](Instrument& scope, const Path& folder, int count, const std::string& format,
                                 double interval, const std::vector<int>& channels, std::optional<std::uint64_t> maxBytes) {
        // The folder may be given as a str or a path object; it is passed on as plain text, and
        // recordToFolder does the checks.
        return scope.recordToFolder(folder.string(), count, format, interval, channels, maxBytes);
    }, py::arg("scope"), py::arg("folder"), py::arg("count"), py::arg("format") = "h5", py::arg("interval") = 0.0,
          py::arg("channels") = std::vector<int>{1}, py::arg("max_bytes") = py::none(),
          R"(Captures `count` records into an existing folder, one file each, as `korvane-cli capture --count` does.

Files are named DS<sequence>_<UTC time>.<format> and written by a
writer thread behind the captures, each complete or not there. Returns the paths
saved. Ctrl-C ends the series once the record being captured is saved, then raises
KeyboardInterrupt; a second Ctrl-C stops that capture at once (its record is lost).
A write failure raises korvane.Error naming the file.)");
}

}  // namespace korvane_py
