// korvane.measure, spectrum, math and decode: the analysis of korvane-cli for
// a record's channel, a computed channel or a plain numpy array.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/channel_values.h"
#include "analysis/math_expr.h"
#include "analysis/measure.h"
#include "analysis/spectrum.h"
#include "decode/catalogue.h"
#include "decode/engine.h"
#include "decode/levels.h"
#include "driver/console.h"
#include "driver/front_end.h"
#include "python/records.h"
#include "python/run.h"

namespace korvane_py {

namespace {

using Range = std::optional<std::pair<double, double>>;

// What measure and spectrum work on: a Waveform, or values a script has (any
// 1-D array-like) with their sample period `dt` and the time of the first, `t0`.
PyWaveform analysed(const py::object& data, std::optional<double> dt, double t0, const std::string& unit) {
    // Only dt is refused for a Waveform. t0 and unit are used on the array path alone, so with a
    // Waveform they have no effect.
    if (py::isinstance<PyWaveform>(data)) {
        if (dt) throw py::value_error("dt= is for arrays: a Waveform has its own sample period");
        return data.cast<PyWaveform>();
    }
    if (!dt) throw py::type_error("an array needs dt= (its sample period in seconds); a Waveform carries its own");
    // Written as !(dt > 0) instead of dt <= 0 because every comparison with NaN is false: this
    // form turns NaN away together with zero and negatives, and isfinite() is left to catch
    // infinity.
    if (!(*dt > 0) || !std::isfinite(*dt)) throw py::value_error("dt must be a positive number of seconds");
    if (!std::isfinite(t0)) throw py::value_error("t0 must be a finite number of seconds");
    // forcecast converts other element types (integers, float64) to float32, and c_style makes the
    // values contiguous, which the plain pointer copy below relies on. ensure() gives an empty
    // handle instead of throwing when data cannot be converted, hence the test of `a` before
    // ndim().
    const auto a = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(data);
    if (!a || a.ndim() != 1) throw py::value_error("the values must be one-dimensional (one channel)");
    auto v = std::make_shared<ValueChannel>();
    v->name = "array";
    v->unit = unit;
    v->t0 = t0;
    v->dt = *dt;
    // The values are copied, so the channel depends neither on the lifetime of the numpy array nor
    // on what the script writes into it later.
    v->values.assign(a.data(), a.data() + a.size());
    return PyWaveform::of(std::move(v), "array");
}

// A dict with the keys of `korvane-cli measure --json`: None where a figure cannot be measured.
py::dict figures(const analysis::Measurements& m) {
    py::dict out;
    // The keys go in in the order of quantities(). A figure without a value still gets its key,
    // with None, so a script can rely on every key being there.
    for (const auto& q : analysis::quantities()) {
        const auto v = analysis::reported(m, q);
        if (!v) out[q.key] = py::none();
        else if (q.unit == analysis::Unit::Count) out[q.key] = py::int_(static_cast<long long>(std::llround(*v)));
        else out[q.key] = py::float_(*v);
    }
    return out;
}

// Every channel of a record as korvane-cli measure lists them: the analog
// slots, then the logic channels (edges, frequency, period, width, duty).
py::dict measureRecord(const PyRecord& rec, const Range& range) {
    const Record& r = *rec.record;
    // The work collects plain C++ rows, and the Python dicts are built from them only after
    // runInterruptible() has returned: the measuring runs off the GIL, where no Python object may
    // be made.
    std::vector<std::pair<std::string, analysis::Measurements>> rows;
    runInterruptible([&] {
        for (std::size_t s = 0; s < r.channelCount(); ++s) {
            const int slot = static_cast<int>(s);
            rows.emplace_back(r.ch_list[s], analysis::measure(r, slot, analysis::samplesFor(r, slot, rec.origin, range)));
        }
        for (std::size_t k = 0; k < r.logic.count(); ++k) {
            const int channel = static_cast<int>(k);
            rows.emplace_back(r.logic.names[k],
                              analysis::measureLogic(r, channel, analysis::logicSamplesFor(r, channel, rec.origin, range)));
        }
    });
    py::dict out;
    // A dict holds one entry per name, so if two rows share a name the later one stays; logic rows
    // come after analog ones.
    for (const auto& [name, m] : rows) out[py::str(name)] = figures(m);
    return out;
}

// Sorts the input into three cases: a Record gives a dict of dicts, while a Waveform or an array
// goes through analysed() and gives one dict. The unit passed for arrays is empty because
// figures() returns bare numbers.
py::object measureOf(const py::object& data, const Range& range, std::optional<double> dt, double t0) {
    if (py::isinstance<PyRecord>(data)) {
        if (dt) throw py::value_error("dt= is for arrays: a Record has its own sample period");
        return measureRecord(data.cast<PyRecord>(), range);
    }
    const PyWaveform w = analysed(data, dt, t0, "");
    analysis::Measurements m;
    runInterruptible([&] {
        // A computed waveform (a math channel or a script's array) carries its own values and is
        // measured through a view of them; any other is read from its record by slot. Here
        // w.record and w.slot are used only in the second case.
        if (w.computed) {
            const auto view = w.view();
            m = analysis::measure(view, analysis::samplesFor(view, w.name(), w.origin, range));
        } else {
            m = analysis::measure(*w.record, w.slot, analysis::samplesFor(*w.record, w.slot, w.origin, range));
        }
    });
    return figures(m);
}

// The spectrum is shared, not owned outright, because the array that `level` returns points into
// its values and may outlive this object.
struct PySpectrum {
    std::shared_ptr<const spectrum::Spectrum> s;
    std::string channel;
    std::string unit;  // of the channel: levels are dB relative to 1 of it
    spectrum::Window window;

    std::string peakLine() const { return spectrum::peakLine(*s, channel, unit); }
};

// The counterpart of spectrum::computeFor() for waveforms that have values but no record slot.
// Without a range it takes the whole view, from sample 0 to view.count.
spectrum::Spectrum spectrumOfValues(const PyWaveform& w, const Range& range, const spectrum::Options& options,
                                    const std::atomic<bool>* cancel) {
    const auto view = w.view();
    const spectrum::SampleRange r = range ? spectrum::rangeOfTimes(view, range->first, range->second)
                                          : spectrum::SampleRange{0, view.count};
    // Kept outside the try block: an error from here passes on as it is, without the origin prefix
    // that the last handler adds.
    spectrum::checkSampleCount(r.count, w.origin, w.name(), range);
    try {
        return spectrum::compute(view, r, options, cancel);
    } catch (const spectrum::Cancelled&) {
        // Handlers are tried in order, so cancellation and lack of memory leave with their own
        // types. std::bad_alloc is a std::exception: without its own handler the last one would
        // turn it into a Failure with a message about the file.
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw frontend::Failure(w.origin + ": " + e.what());
    }
}

PySpectrum spectrumOf(const py::object& data, const std::string& window, std::optional<std::size_t> size,
                      const Range& range, std::optional<double> dt, double t0) {
    spectrum::Options options;
    // The window and size are checked before analysed() runs, so a wrong option is reported
    // without first copying a large array.
    const auto win = spectrum::windowByName(window);
    if (!win) throw py::value_error("window is rect, hann, blackman-harris or flattop: " + window);
    options.window = *win;
    // korvane-cli's --size rule; None is the default size.
    if (size && (*size < spectrum::kMinSize || *size > spectrum::kMaxSize))
        throw py::value_error(console::format("size must lie between %zu and %zu", spectrum::kMinSize, spectrum::kMaxSize));
    // Without a size, options.size keeps the default it was constructed with.
    if (size) options.size = *size;
    // An array has no unit of its own; "V" makes its levels read as dBV.
    const PyWaveform w = analysed(data, dt, t0, "V");
    auto s = std::make_shared<spectrum::Spectrum>();
    // One flag serves both sides: runInterruptible() gets it to signal a stop, and the computation
    // gets it to notice one. It lives in this frame because both hold only its address.
    std::atomic<bool> cancel{false};
    runInterruptible(
        [&] {
            *s = w.computed ? spectrumOfValues(w, range, options, &cancel)
                            : spectrum::computeFor(*w.record, w.slot, w.origin, range, options, &cancel);
        },
        &cancel);
    // A math channel is labelled by its expression, which says more than its name; an empty
    // expression, as an array has, falls back to the name.
    const std::string name = w.computed && !w.computed->expression.empty() ? w.computed->expression : w.name();
    return {s, name, w.unit(), *win};
}

// ---- Math -------------------------------------------------------------------

PyWaveform mathOf(const PyRecord& r, const std::string& expression, const std::string& name) {
    // Parsing comes before runInterruptible(), so a malformed expression fails before any sample
    // is touched. Errors from parsing and from evaluation get the same form: the quoted
    // expression, a colon and the reason.
    math::Expression parsed;
    try {
        parsed = math::Expression::parse(expression);
    } catch (const math::Error& e) {
        throw frontend::Failure("\"" + expression + "\": " + e.what());
    }
    auto v = std::make_shared<ValueChannel>();
    std::atomic<bool> cancel{false};
    runInterruptible(
        [&] {
            math::Options options;
            options.cancel = &cancel;
            try {
                *v = math::evaluate(parsed, *r.record, name, options);
            } catch (const math::Error& e) {
                throw frontend::Failure("\"" + expression + "\": " + e.what());
            }
        },
        &cancel);
    return PyWaveform::of(std::move(v), r.origin);
}

// ---- Decode -------------------------------------------------------------------

decode::Threshold thresholdOf(const py::handle& t) {
    // All three forms are turned into text for parseThreshold(), so numbers and pairs obey the
    // same rules as a string. %.17g writes enough digits for a double to read back unchanged:
    // (0.8, 2) becomes "0.80000000000000004:2", which gives exactly the same two values.
    try {
        if (py::isinstance<py::str>(t)) return decode::parseThreshold(t.cast<std::string>(), "threshold");
        if (py::isinstance<py::tuple>(t) || py::isinstance<py::list>(t)) {
            // A tuple or list that does not hold exactly two numbers fails this cast and ends as
            // the TypeError below; two numbers that parseThreshold() rejects end as a ValueError.
            const auto pair = t.cast<std::pair<double, double>>();
            return decode::parseThreshold(console::format("%.17g:%.17g", pair.first, pair.second), "threshold");
        }
        return decode::parseThreshold(console::format("%.17g", t.cast<double>()), "threshold");
    } catch (const decode::InvalidRequest& e) {
        throw py::value_error(e.what());
    } catch (const py::cast_error&) {
        throw py::type_error("threshold is a number, (low, high) or \"LOW:HIGH\" in the channel's unit");
    }
}

// The request korvane-cli decode builds from its options; the roles name
// channels of the record (rx="CH1", or an index).
decode::Request requestOf(const PyRecord& r, const std::string& protocol, const py::object& threshold,
                          const Range& range, const std::optional<std::vector<std::string>>& annotations,
                          const py::kwargs& roles) {
    decode::Request request;
    try {
        request.stack = decode::parseStack(protocol);
        // This is not an InvalidRequest, so it passes the handler below unchanged and reaches the
        // script as a ValueError.
        if (roles.empty()) throw py::value_error("decode needs the channels of the decoder's roles, e.g. rx=\"CH1\"");
        // Each keyword becomes one (role, channel) pair, in the order the script wrote them:
        // rx="CH1" adds the role "rx" with the slot of CH1.
        for (const auto& [role, key] : roles) {
            // A logic channel by its name plays its role as it is.
            if (py::isinstance<py::str>(key))
                if (const auto c = findChannel(*r.record, key.cast<std::string>()); c && c->logic) {
                    request.channels.emplace_back(role.cast<std::string>(), decode::Line::logicChannel(c->index));
                    continue;
                }
            // Reached for an index and for a name that is not a logic channel's. channelOf()
            // resolves both, and only the slot is kept.
            request.channels.emplace_back(role.cast<std::string>(), channelOf(r, key).slot);
        }
        if (!threshold.is_none()) request.threshold = thresholdOf(threshold);
        request.times = range;
        if (annotations) request.classes = *annotations;
        // Comes last because it judges the request as a whole, after the stack and the channels
        // have been filled in.
        decode::checkRoles(request);
    } catch (const decode::InvalidRequest& e) {
        throw py::value_error(e.what());
    }
    return request;
}

// Annotations stored by column: entry i of every vector belongs to the same annotation. size()
// looks at `start` alone, so a new column must be appended to in add() on every call, or the
// columns drift apart.
struct Annotations {
    std::vector<double> start, end;
    std::vector<std::uint64_t> first, last;
    std::vector<std::string> decoder, cls, text;

    void add(const decode::Annotation& a) {
        start.push_back(a.start);
        end.push_back(a.end);
        first.push_back(a.first);
        last.push_back(a.last);
        decoder.push_back(a.decoder);
        cls.push_back(a.cls);
        // Only the first of an annotation's texts is kept. One without texts still adds an empty
        // string, so that `text` stays as long as the other columns.
        text.push_back(a.texts.empty() ? "" : a.texts.front());
    }
    std::size_t size() const { return start.size(); }
    // Columns for korvane/__init__.py, which makes the structured array.
    py::dict columns() const {
        // Makes Python objects, so the caller must hold the GIL. Given no base object, py::array_t
        // copies from the pointer, so the arrays stay valid after this struct is gone; the string
        // columns become Python lists.
        py::dict d;
        d["start"] = py::array_t<double>(static_cast<py::ssize_t>(size()), start.data());
        d["end"] = py::array_t<double>(static_cast<py::ssize_t>(size()), end.data());
        d["first"] = py::array_t<std::uint64_t>(static_cast<py::ssize_t>(size()), first.data());
        d["last"] = py::array_t<std::uint64_t>(static_cast<py::ssize_t>(size()), last.data());
        d["decoder"] = py::cast(decoder);
        d["class"] = py::cast(cls);
        d["text"] = py::cast(text);
        return d;
    }
};

}  // namespace
}  // namespace korvane_py

// The decoders' own module, which libsigrokdecode adds to the built-in modules
// of an interpreter it starts itself; here the interpreter runs already.
extern "C" PyObject* PyInit_sigrokdecode();

namespace korvane_py {
namespace {

// libsigrokdecode starts its Python on first use, and its start releases the
// GIL of the thread that calls it: in this process, the interpreter's own. It
// is started here, once, on a thread that holds the GIL, which is then taken
// back; its module is made importable first.
void startDecoders() {
    // Set only at the very end, so a start that failed is tried again by the next call.
    static bool started = false;
    if (started) return;
    py::dict modules = py::module_::import("sys").attr("modules");
    if (!modules.contains("sigrokdecode")) {
        PyObject* mod = PyInit_sigrokdecode();
        if (!mod) throw py::error_already_set();
        // An import looks in sys.modules first, so this entry is what lets the decoders import
        // sigrokdecode in an interpreter that is already running. PyInit_ returns a new reference,
        // which reinterpret_steal takes over without counting it twice.
        modules["sigrokdecode"] = py::reinterpret_steal<py::object>(mod);
    }
    // Some decoders of the library's own set compile with warnings a script has no use for.
    py::object quiet = py::module_::import("warnings").attr("catch_warnings")();
    // catch_warnings is entered and left by hand, as a `with` block would do: __enter__ saves the
    // filters and __exit__ puts them back. The filter set on the next line therefore lasts only
    // while the decoders load.
    quiet.attr("__enter__")();
    py::module_::import("warnings").attr("simplefilter")("ignore", py::handle(PyExc_DeprecationWarning));
    // Has to be fetched now: once the library has let go of the GIL, PyThreadState_Get() may no
    // longer be called, and PyEval_RestoreThread() needs this very state.
    PyThreadState* self = PyThreadState_Get();
    std::exception_ptr failure;
    try {
        decode::catalogue();
    } catch (...) {
        // The exception is held back because two things must happen first whatever the outcome:
        // taking back the GIL and restoring the warning filters.
        failure = std::current_exception();
    }
    // The check matters when the library did not release the GIL, for example because it failed
    // early: PyEval_RestoreThread() on a thread that already holds the GIL would deadlock.
    if (!PyGILState_Check()) PyEval_RestoreThread(self);
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
    if (failure) std::rethrow_exception(failure);
    started = true;
}

void runDecode(const PyRecord& r, const decode::Request& request, const decode::Callbacks& callbacks) {
    std::atomic<bool> stop{false};
    runInterruptible(
        [&] {
            try {
                decode::check(*r.record, request);
                decode::run(*r.record, request, callbacks, stop);
            } catch (const decode::InvalidRequest& e) {
                // pybind11 translates std::invalid_argument to ValueError, the same kind
                // requestOf() raises for a bad request. Other decoder errors become a Failure that
                // names the record's origin.
                throw std::invalid_argument(e.what());
            } catch (const decode::Error& e) {
                throw frontend::Failure(r.origin + ": " + e.what());
            }
        },
        &stop);
}

py::dict decodeOf(const PyRecord& r, const std::string& protocol, const py::object& threshold, const Range& range,
                  const std::optional<std::vector<std::string>>& annotations, const py::kwargs& roles) {
    // Done here, on the calling thread, because the start needs the GIL and the decoding below is
    // handed to runInterruptible().
    startDecoders();
    const decode::Request request = requestOf(r, protocol, threshold, range, annotations, roles);
    Annotations out;
    decode::Callbacks callbacks;
    // Appends to C++ vectors only and touches no Python object. The columns are made after
    // runDecode() returns, so the whole output is held in memory; DecodeStream is the way around
    // that.
    callbacks.annotation = [&](const decode::Annotation& a) { out.add(a); };
    runDecode(r, request, callbacks);
    return out.columns();
}

// decode_chunks: the decoder on a thread of its own, handing batches of
// annotations over a queue of a few batches, so an output larger than memory
// streams through.
class DecodeStream {
public:
    // The callbacks capture `this`, so the object must stay at one address. The job is created in
    // the body, when every other member already exists, because its thread may call back at once.
    DecodeStream(PyRecord record, decode::Request request, std::size_t batch) : record_(std::move(record)), batch_(batch) {
        decode::Callbacks callbacks;
        callbacks.annotation = [this](const decode::Annotation& a) {
            current_.add(a);
            // With a batch of 65536 the 65536th annotation hands the batch over and the next one
            // starts a new batch; what is left at the end goes out as a shorter last batch.
            if (current_.size() >= batch_) hand(false);
        };
        job_ = std::make_unique<decode::Job>(record_.record, std::move(request), std::move(callbacks),
                                             [this](const decode::Summary*, const std::string* failure) {
                                                 // failure_ is written before hand(true) sets ended_
                                                 // under the mutex. next() reads failure_ only after
                                                 // it has seen ended_ under the same mutex, so it
                                                 // needs no lock of its own.
                                                 if (failure) failure_ = *failure;
                                                 hand(true);
                                             });
    }
    ~DecodeStream() {
        // The stop comes first so that a decoder waiting in hand() for room wakes up. The GIL is
        // then released because the decoders are Python code and may need it to come to an end
        // while the job is torn down.
        stop();
        py::gil_scoped_release release;
        job_.reset();
    }

    // Waits for a batch, the end or Ctrl-C. Queued batches are delivered before anything else, so
    // a script gets everything decoded ahead of a failure, then the failure as an exception, or
    // StopIteration after a clean end.
    py::dict next() {
        std::optional<Annotations> batch;
        {
            // Declared outside the block that releases the GIL: it holds Python objects, so it
            // must be thrown and destroyed after the GIL is back.
            std::optional<py::error_already_set> interrupt;
            {
                py::gil_scoped_release release;
                // Declared after `release`, hence destroyed before it: the mutex is free by the
                // time this thread waits for the GIL.
                std::unique_lock<std::mutex> lock(mutex_);
                while (ready_.empty() && !ended_) {
                    // The time limit bounds how long Ctrl-C goes unnoticed, as no notification
                    // arrives for a signal. An early or spurious wake-up does no harm, since the
                    // loop tests its condition again.
                    changed_.wait_for(lock, std::chrono::milliseconds(20));
                    // The mutex is let go before the GIL is taken. stop() locks the mutex while
                    // its caller holds the GIL, so holding the mutex while waiting for the GIL
                    // could leave two threads waiting for each other.
                    lock.unlock();
                    {
                        py::gil_scoped_acquire gil;
                        // A nonzero result means a signal handler raised, usually
                        // KeyboardInterrupt; emplace() takes that pending Python error into the
                        // optional.
                        if (PyErr_CheckSignals() != 0) interrupt.emplace();
                    }
                    lock.lock();
                    if (interrupt) break;
                }
                if (!interrupt && !ready_.empty()) {
                    batch = std::move(ready_.front());
                    ready_.pop_front();
                    // Wakes the decoder, which may be waiting in hand() for the place just freed.
                    changed_.notify_all();
                }
            }
            if (interrupt) {
                stop();
                throw *interrupt;
            }
        }
        if (batch) return batch->columns();
        if (failure_) throw frontend::Failure(record_.origin + ": " + *failure_);
        throw py::stop_iteration();
    }

private:
    // Bounds the memory of a stream: with the default chunk of 65536 at most 4 x 65536 = 262144
    // annotations are queued, plus the batch the decoder holds while it waits.
    static constexpr std::size_t kQueued = 4;

    // On the decoder's thread: the batch so far goes to the queue, which
    // holds a few; the decoder waits while it is full.
    void hand(bool last) {
        std::unique_lock<std::mutex> lock(mutex_);
        // A stop also ends the wait, or a decoder facing a full queue that nobody reads would
        // never finish.
        changed_.wait(lock, [&] { return ready_.size() < kQueued || stopped_; });
        // After a stop the batch is dropped. An empty one is never queued, so a script sees no
        // empty batch when the output ends exactly on a batch boundary.
        if (current_.size() > 0 && !stopped_) ready_.push_back(std::move(current_));
        // Moving from the vectors leaves their content unspecified, so a fresh object is assigned
        // before the next add(); after a stop this also discards what was not queued.
        current_ = Annotations();
        // Set under the same lock that queued the last batch, so next() cannot see the end without
        // also seeing that batch.
        if (last) ended_ = true;
        changed_.notify_all();
    }
    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only asks for the end and does not wait for it. The flag releases hand() and
        // job_->stop() tells the decoder; the wake-up is for threads already waiting. Calling it
        // twice is harmless to the flag, as when an interrupt is followed by the destructor.
        stopped_ = true;
        if (job_) job_->stop();
        changed_.notify_all();
    }

    // The stream's own PyRecord, so what it refers to stays available while the decoder runs, even
    // if the script drops its record.
    PyRecord record_;
    std::size_t batch_;
    Annotations current_;  // the decoder thread's
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Annotations> ready_;
    bool ended_ = false, stopped_ = false;
    std::optional<std::string> failure_;
    // Declared last, so it would be destroyed before the mutex and queue its callbacks use, even
    // without the reset in the destructor.
    std::unique_ptr<decode::Job> job_;
};

}  // namespace

void registerAnalysis(py::module_& m) {
    py::class_<PySpectrum>(m, "Spectrum", "The magnitude spectrum of one channel (see korvane.spectrum).")
        .def_property_readonly("frequency", [](const PySpectrum& p) {
            // A new array, computed on each access, unlike `level`, which shares the spectrum's
            // memory; a script that needs it often should keep it.
            py::array_t<double> f(static_cast<py::ssize_t>(p.s->values.size()));
            double* d = f.mutable_data();
            for (std::size_t k = 0; k < p.s->values.size(); ++k) d[k] = p.s->frequency(k);
            return f;
        }, "The bins' frequencies in Hz, float64, from 0 to half the sample rate.")
        .def_property_readonly("level", [](const PySpectrum& p) {
            // p.s is passed along as the owner, which keeps the values alive for as long as the
            // array is, even after the Spectrum object is gone. The stride of 4 is the bytes in
            // one float.
            return viewOf<float>(p.s->values.data(), {static_cast<py::ssize_t>(p.s->values.size())}, {4}, p.s);
        }, "The RMS level of each bin in dBV (dB relative to 1 of the channel's unit), a read-only float32 array.")
        .def_property_readonly("rbw", [](const PySpectrum& p) { return p.s->rbw; },
                               "The resolution bandwidth in Hz: the sample rate over the segment length, the spacing "
                               "of the tones a segment tells apart (korvane-cli's \"RBW\" line).")
        .def_property_readonly("bin_width", [](const PySpectrum& p) { return p.s->binWidth; },
                               "Hz per bin: the sample rate over the FFT size (zero padding makes it finer than rbw).")
        .def_property_readonly("peak", [](const PySpectrum& p) -> py::object {
            const auto peak = spectrum::findPeak(*p.s);
            if (!peak.resolved) return py::none();
            return py::make_tuple(peak.frequency, peak.level);
        }, "(frequency in Hz, level in dBV) of the highest peak above the window's DC lobe, read between bins "
           "from the window's main-lobe shape, as korvane-cli prints it; None when the range is too short to "
           "resolve its lowest component.")
        .def_property_readonly("size", [](const PySpectrum& p) { return p.s->fftSize; }, "The FFT size.")
        .def_property_readonly("segments", [](const PySpectrum& p) { return p.s->segments; },
                               "How many segments were averaged (1 without Welch).")
        .def_property_readonly("window", [](const PySpectrum& p) { return spectrum::windowName(p.window); },
                               "The window's name.")
        .def_property_readonly("channel", [](const PySpectrum& p) { return p.channel; },
                               "The channel's name (a math channel's expression).")
        .def("save", [](const PySpectrum& p, const Path& path) {
            runInterruptible([&] { spectrum::writeCsv(*p.s, p.channel, path.string(), p.unit); });
        }, py::arg("path"), "Writes the CSV file `korvane-cli spectrum` writes (\"Frequency (Hz),CH1 (dBV)\").")
        .def("__str__", &PySpectrum::peakLine,
             "The peak line korvane-cli spectrum prints: \"CH1 peak: 1000 Hz, 3.01 dBV\".")
        .def("__repr__", [](const PySpectrum& p) {
            return "<korvane.Spectrum " + p.peakLine() + "; " + std::to_string(p.s->values.size()) + " bins, " +
                   spectrum::windowName(p.window) + " window>";
        });

    // No constructor is bound, so scripts get these objects from _decode_chunks. __iter__ returns
    // the object itself: a stream can be walked once, and a second loop goes on where the first
    // stopped.
    py::class_<DecodeStream>(m, "DecodeChunks", "Batches of annotations as the decoder makes them; see korvane.decode_chunks.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &DecodeStream::next)
        .def("__repr__", [](const DecodeStream&) { return std::string("<korvane decode_chunks: annotations in batches>"); });

    m.def("measure", &measureOf, py::arg("waveform"), py::arg("range") = py::none(), py::kw_only(),
          py::arg("dt") = py::none(), py::arg("t0") = 0.0,
          R"(The measurements of one channel, as a dict with the keys of `korvane-cli measure --json`.

waveform: a Waveform, or any 1-D array of values with dt= (sample period, s) and
t0= (time of the first value, s; default 0); a Record gives a dict of every
channel's dict by name, analog channels then logic ones (a logic channel has
edges, frequency, period, width and duty, the rest None). Keys: max, min, pp, mean, rms, ac_rms
(the channel's unit), frequency (Hz), period, width, rise, fall (s), duty (0 to 1)
and edges (int); None where a figure cannot be measured. range=(t0, t1) in seconds
limits it to the samples in those times (korvane.Error when none is). Works on
every sample, off the GIL.)");

    m.def("spectrum", &spectrumOf, py::arg("waveform"), py::arg("window") = "hann", py::arg("size") = py::none(),
          py::arg("range") = py::none(), py::kw_only(), py::arg("dt") = py::none(), py::arg("t0") = 0.0,
          R"(The magnitude spectrum of one channel, as `korvane-cli spectrum` computes it.

waveform: a Waveform, or a 1-D array of values in volts with dt= (and t0=). window:
"rect", "hann" (default), "blackman-harris" or "flattop". size: the FFT size, 16 to
16777216 (ValueError otherwise; default: one segment as long as the record, up to
the largest size); a longer record or range is averaged over half-overlapping
segments (Welch), a shorter one zero-padded to a power of two. range=(t0, t1) in
seconds. Levels are RMS in dBV corrected for the window. Returns a Spectrum
(.frequency, .level, .rbw, .peak). Off the GIL; Ctrl-C cancels it.)");

    m.def("math", &mathOf, py::arg("record"), py::arg("expression"), py::arg("name") = "M1",
          R"doc(A math channel of the record, as `korvane-cli math` computes it: a Waveform of values.

expression: channels (CH1 ...), numbers, + - * /, and the functions of the math
channels ("lowpass(CH1-CH2, 1e4)", "abs(CH1)", "d(CH1)", ...); the unit follows
(V, V², V/s ...). A bad expression raises korvane.Error saying where. Off the GIL;
Ctrl-C cancels it.)doc");

    // Keywords other than those named here are collected into `roles`, which is how rx="CH1"
    // reaches requestOf() without the binding knowing any decoder's roles.
    m.def("_decode", &decodeOf, py::arg("record"), py::arg("protocol"), py::kw_only(), py::arg("threshold") = py::none(),
          py::arg("range") = py::none(), py::arg("annotations") = py::none());
    m.def("_decode_chunks", [](const PyRecord& r, const std::string& protocol, std::size_t chunk, const py::object& threshold,
                               const Range& range, const std::optional<std::vector<std::string>>& annotations,
                               const py::kwargs& roles) {
        if (chunk < 1) throw py::value_error("chunk must be at least 1");
        startDecoders();
        decode::Request request = requestOf(r, protocol, threshold, range, annotations, roles);
        try {
            // Checked before the stream exists, so a bad request raises at the call itself and not
            // at the first step of the loop over the batches.
            decode::check(*r.record, request);
        } catch (const decode::InvalidRequest& e) {
            throw py::value_error(e.what());
        } catch (const decode::Error& e) {
            throw frontend::Failure(r.origin + ": " + e.what());
        }
        // The stream gets its own copy of the PyRecord. The request is moved only now, after
        // check() has read it.
        return std::make_unique<DecodeStream>(r, std::move(request), chunk);
    }, py::arg("record"), py::arg("protocol"), py::kw_only(), py::arg("chunk") = 65536, py::arg("threshold") = py::none(),
          py::arg("range") = py::none(), py::arg("annotations") = py::none());
}

}  // namespace korvane_py
