// The decode loop over libsigrokdecode 0.5.3. What that version needs, in the
// order it needs it: instances first, then the sample rate (set earlier, the
// instances refuse to decode); option values of their default's own type;
// annotation texts copied before the callback returns. Each line's level
// before sample 0 is its first sample's, as sigrok-cli and PulseView decode:
// nothing is assumed about what came before the record, so a record that
// starts mid-frame is decoded from its first whole frame.
// It has no end-of-data call: what the decoders have not finished when the
// samples end is not reported.
#include "decode/engine.h"

#include <libsigrokdecode/libsigrokdecode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <future>
#include <set>

#include "decode/srd.h"

namespace decode {
namespace {

// Needs a stack that is not empty, so checkStack() has to come first.
const DecoderInfo& bottom(const Request& request) { return describe(request.stack.front().decoder); }

std::vector<std::string> channelIds(const DecoderInfo& d) {
    std::vector<std::string> out;
    for (const auto& c : d.channels) out.push_back(c.id);
    return out;
}

// Used in messages about slots the record may not hold, so any index is accepted: slot 4 without a
// name reads "slot 5". A negative index becomes huge in the cast and takes the same path.
std::string slotName(const Record& record, int slot) {
    const auto s = static_cast<std::size_t>(slot);
    return s < record.ch_list.size() ? record.ch_list[s] : "slot " + std::to_string(static_cast<long long>(slot) + 1);
}

std::string lineName(const Record& record, const Line& line) {
    if (!line.logic) return slotName(record, line.index);
    const auto k = static_cast<std::size_t>(line.index);
    return k < record.logic.count() ? record.logic.names[k] : "logic channel " + std::to_string(line.index + 1);
}

// Samples and period of a line that is in the record.
std::pair<std::size_t, double> sampling(const Record& record, const Line& line) {
    if (line.logic) return {record.logic.samples, record.logic.dt};
    const auto s = static_cast<std::size_t>(line.index);
    return {record.iWave[s].size(), record.dt[s]};
}

analysis::TimeBase timeBaseOf(const Record& record, const Line& line) {
    return line.logic ? analysis::logicTimeBase(record) : analysis::timeBase(record, line.index);
}

// The text must have passed acceptsValue(), as nothing is verified here. The result is a floating
// reference, which Hash::put() takes over.
GVariant* valueOf(const OptionInfo& option, const std::string& value) {
    switch (option.type) {
    case OptionInfo::Type::Integer: return g_variant_new_int64(std::strtoll(value.c_str(), nullptr, 0));
    case OptionInfo::Type::Real: return g_variant_new_double(std::strtod(value.c_str(), nullptr));
    case OptionInfo::Type::Text: break;
    }
    return g_variant_new_string(value.c_str());
}

// A GLib table that owns what it holds: put() copies the key and sinks the value's floating
// reference, and the destructor frees both. Putting a key again replaces its value, so the last of
// two equal option names counts.
struct Hash {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, reinterpret_cast<GDestroyNotify>(g_variant_unref));
    ~Hash() { g_hash_table_destroy(table); }
    void put(const std::string& key, GVariant* value) { g_hash_table_insert(table, g_strdup(key.c_str()), g_variant_ref_sink(value)); }
};

// What the output callback (on the library's decoding thread) hands back.
struct Collected {
    // Guards `pending` and `failedAt`, which the decoding thread writes while run() empties the
    // list.
    std::mutex lock;
    std::vector<Annotation> pending;
    const std::set<std::string>* classes = nullptr;
    // How many of `pending` came before the first error the library logged.
    std::optional<std::size_t> failedAt;
};

// Marks, while it lives, where in the pending annotations the first error came.
class ErrorMark {
public:
    // The handler keeps a reference to `c`, so the Collected must outlive this object. Only the
    // first error sets the mark; later ones are often consequences of it.
    explicit ErrorMark(Collected& c) {
        detail::onError([&c] {
            std::lock_guard<std::mutex> hold(c.lock);
            if (!c.failedAt) c.failedAt = c.pending.size();
        });
    }
    ~ErrorMark() { detail::onError({}); }
    ErrorMark(const ErrorMark&) = delete;
    ErrorMark& operator=(const ErrorMark&) = delete;
};

// Sample numbers are stored as the library counts them, from the start of the decoded range; run()
// shifts them to the record. An empty class set lets everything through, otherwise classes are
// matched by id for every decoder of the stack.
extern "C" void collect(srd_proto_data* pdata, void* data) {
    auto* into = static_cast<Collected*>(data);
    const srd_decoder* d = pdata->pdo->di->decoder;
    const auto* a = static_cast<const srd_proto_data_annotation*>(pdata->data);
    const auto* names = static_cast<char**>(g_slist_nth_data(d->annotations, static_cast<guint>(a->ann_class)));
    Annotation out;
    out.first = pdata->start_sample;
    out.last = pdata->end_sample;
    out.decoder = d->id;
    // A class without an entry in the decoder's list is named by its number.
    out.cls = names && names[0] ? names[0] : std::to_string(a->ann_class);
    if (!into->classes->empty() && !into->classes->count(out.cls)) return;
    out.classIndex = a->ann_class;
    // The texts are freed when this returns.
    for (char** t = a->ann_text; t && *t; ++t) out.texts.emplace_back(*t);
    std::lock_guard<std::mutex> hold(into->lock);
    into->pending.push_back(std::move(out));
}

class Session {
public:
    Session() {
        if (srd_session_new(&s_) != SRD_OK) throw Error("the protocol decoders cannot start a session: " + detail::takeErrors());
    }
    ~Session() { srd_session_destroy(s_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    srd_session* get() const { return s_; }

private:
    srd_session* s_ = nullptr;
};

// Prefers what the library logged, which says more than a status; the status text is used only
// when nothing was logged.
Error failure(const std::string& what, int status = SRD_OK) {
    std::string why = detail::takeErrors();
    if (why.empty() && status != SRD_OK) why = srd_strerror(status);
    return Error(what + (why.empty() ? "" : ": " + why));
}

}  // namespace

// Checks what can be judged without a record. The stack goes first because bottom() reads its
// first layer and the class check describes each layer.
void checkRoles(const Request& request) {
    checkStack(request.stack);
    const DecoderInfo& d = bottom(request);
    if (request.channels.empty()) throw InvalidRequest(d.id + " needs channels; its channels: " + joined(channelIds(d)));
    // run() hands the library one byte per sample with one bit per channel, so eight is the limit.
    if (request.channels.size() > 8) throw InvalidRequest("at most 8 channels can be decoded together");
    std::set<std::string> given;
    for (const auto& [role, slot] : request.channels) {
        if (std::none_of(d.channels.begin(), d.channels.end(), [&id = role](const ChannelInfo& c) { return c.id == id; }))
            throw InvalidRequest(d.id + " has no channel '" + role + "'; its channels: " + joined(channelIds(d)));
        if (!given.insert(role).second) throw InvalidRequest(d.id + " channel " + role + " is given twice");
    }
    for (const auto& c : d.channels)
        if (c.required && !given.count(c.id))
            throw InvalidRequest(d.id + " needs channel " + c.id + " (its channels: " + joined(channelIds(d)) + ")");
    std::vector<std::string> classes;
    for (const auto& layer : request.stack)
        for (const auto& a : describe(layer.decoder).annotations) classes.push_back(a.id);
    for (const auto& c : request.classes)
        if (std::find(classes.begin(), classes.end(), c) == classes.end())
            throw InvalidRequest("no decoder of the stack has annotation class '" + c + "'; classes: " + joined(classes));
}

// Presence is settled for all lines before any is compared, since sampling() indexes the record
// directly.
void check(const Record& record, const Request& request) {
    checkRoles(request);
    for (const auto& [role, line] : request.channels) {
        const auto i = static_cast<std::size_t>(line.index);
        const bool present = line.index >= 0 && (line.logic ? i < record.logic.count() && record.logic.data && record.logic.samples > 0
                                                            : i < record.channelCount() && !record.iWave[i].empty());
        if (!present) throw InvalidRequest("the record has no channel " + lineName(record, line) + "; its channels: " + heldChannels(record));
    }
    const Line& first = request.channels.front().second;
    const auto [count, dt] = sampling(record, first);
    for (const auto& [role, line] : request.channels) {
        const auto [n, d] = sampling(record, line);
        // Intervals may differ by one part in 1e9, which absorbs rounding: at 1e-8 s that is 1e-17
        // s. Lengths must be equal, because the lines are packed sample by sample.
        if (n != count || std::fabs(d - dt) > 1e-9 * std::fabs(dt))
            throw InvalidRequest(lineName(record, line) + " and " + lineName(record, first) +
                                 " are not sampled alike (length or interval)");
    }
    // Written as !(dt > 0) so that NaN is refused too. The rate is later given in whole hertz, so
    // an interval of 2 s (0.5 Hz) is refused as well.
    if (!(dt > 0) || !std::isfinite(1 / dt) || 1 / dt < 1)
        throw InvalidRequest(lineName(record, first) + " has no usable sample interval");
}

// Checks and thresholds come before the library lock, which is then held until the decode ends.
// Callbacks run on the calling thread with that lock held. Stopping is noticed between chunks and
// returns the summary so far instead of throwing.
Summary run(const Record& record, const Request& request, const Callbacks& callbacks, const std::atomic<bool>& stop) {
    check(record, request);
    const Line& firstLine = request.channels.front().second;
    // The first line's time base serves all of them, because check() has shown that they are
    // sampled alike.
    const analysis::TimeBase tb = timeBaseOf(record, firstLine);
    analysis::SampleRange range{0, tb.count};
    if (request.times) {
        range = analysis::samplesBetween(tb, request.times->first, request.times->second);
        if (range.size() == 0)
            throw Error(lineName(record, firstLine) + " has no samples between " + std::to_string(request.times->first) +
                        " s and " + std::to_string(request.times->second) + " s");
    }

    Summary summary;
    LogicPacker packer;
    for (const auto& [role, line] : request.channels) {
        if (line.logic) {
            packer.addLogic(record, line.index);
            continue;
        }
        const int slot = line.index;
        // A threshold in the request applies to each analogue line; without one, each line gets
        // its own, measured over the decoded range only.
        std::optional<Threshold> t = request.threshold;
        if (!t) t = stateThreshold(record, slot, range);
        if (!t)
            throw Error(slotName(record, slot) + " has no two levels apart from its noise to set a threshold between; "
                        "give one (--threshold)");
        summary.thresholds.push_back(*t);
        packer.add(record, slot, *t);
    }
    // Rounded to whole hertz: 3e-9 s becomes 333333333. Annotation times do not depend on it, as
    // they are computed from sample numbers through `tb`.
    const auto samplerate = static_cast<std::uint64_t>(std::llround(1 / tb.dt));
    const std::set<std::string> classes(request.classes.begin(), request.classes.end());
    Collected collected;
    collected.classes = &classes;

    auto hold = detail::lockLibrary();
    // Drops messages left from earlier use of the library; otherwise the first chunk would look as
    // if it had failed.
    detail::takeErrors();
    const ErrorMark mark(collected);
    // Declared after the lock, the mark and `collected`, so it is destroyed before them, while
    // what the callbacks use still exists.
    Session session;
    srd_decoder_inst* below = nullptr;
    for (const Layer& layer : request.stack) {
        // check() has already described each layer, so this finds the stored copy and does not go
        // for the library lock held here.
        const DecoderInfo& info = describe(layer.decoder);
        Hash options;
        for (const auto& [key, value] : layer.options)
            for (const auto& o : info.options)
                if (o.id == key) options.put(key, valueOf(o, value));
        srd_decoder_inst* di = srd_inst_new(session.get(), layer.decoder.c_str(), options.table);
        if (!di) throw failure(layer.decoder + " refused its options");
        if (!below) {
            Hash map;
            // The number is the channel's bit in each packed byte. It must follow the order in
            // which the lines were added to the packer, which was the order of request.channels
            // too.
            for (std::size_t k = 0; k < request.channels.size(); ++k)
                map.put(request.channels[k].first, g_variant_new_int32(static_cast<gint32>(k)));
            if (int r = srd_inst_channel_set_all(di, map.table); r != SRD_OK) throw failure(layer.decoder + " refused its channels", r);
        } else if (int r = srd_inst_stack(session.get(), below, di); r != SRD_OK) {
            throw failure(layer.decoder + " cannot stack on " + below->decoder->id, r);
        }
        below = di;
    }
    srd_pd_output_callback_add(session.get(), SRD_OUTPUT_ANN, collect, &collected);
    if (int r = srd_session_metadata_set(session.get(), SRD_CONF_SAMPLERATE, g_variant_new_uint64(samplerate)); r != SRD_OK)
        throw failure("the decoders refused the sample rate", r);
    if (int r = srd_session_start(session.get()); r != SRD_OK) throw failure("the decoders did not start", r);

    // A chunk of 0 samples would never move the loop forward.
    const std::size_t chunk = std::max<std::size_t>(request.chunk, 1);
    // Two chunk buffers: the next chunk is thresholded on a helper thread while
    // the decoders work through the current one.
    std::array<std::vector<std::uint8_t>, 2> packed;
    for (auto& p : packed) p.resize(std::min<std::size_t>(chunk, range.size()));
    std::vector<Annotation> ready;
    const std::uint64_t total = range.size();
    // The annotations of a chunk are held until it is done: where they come
    // thick (a fast bus), chunks shrink so that what is held stays about
    // kHeldAnnotations, and grow back where they thin out.
    constexpr std::size_t kHeldAnnotations = 4096, kSmallestChunk = 4096;
    std::size_t limit = chunk;
    // Cuts the last chunk to what is left: 2500 samples at a limit of 1000 go as 1000, 1000 and
    // 500.
    auto sizeAt = [&](std::uint64_t done) { return static_cast<std::size_t>(std::min<std::uint64_t>(limit, total - done)); };
    // `done` counts from the start of the range, while the packer reads the record, hence the
    // added range.first.
    auto packAt = [&](std::uint64_t done, std::size_t n, int buffer) { packer.pack(range.first + done, n, packed[buffer].data()); };
    std::size_t n = total ? sizeAt(0) : 0;
    if (total) packAt(0, n, 0);
    int current = 0;
    for (std::uint64_t done = 0; done < total;) {
        if (stop.load()) {
            summary.stopped = true;
            break;
        }
        // Sized before this chunk's annotations are counted, so a change of the limit takes effect
        // one chunk later.
        const std::size_t next = done + n < total ? sizeAt(done + n) : 0;
        std::future<void> ahead;
        // The helper writes the buffer that the decoders are not reading; `current ^ 1` is always
        // the other of the two.
        if (next) ahead = std::async(std::launch::async, packAt, done + n, next, current ^ 1);
        const int r = srd_session_send(session.get(), done, done + n, packed[current].data(), n, 1);
        // Waits for the helper before the buffers change roles, and rethrows here if packing
        // threw.
        if (ahead.valid()) ahead.get();
        current ^= 1;
        const std::string errors = detail::takeErrors();
        // A logged error counts as a failure even when the call itself returns SRD_OK.
        const bool failed = r != SRD_OK || !errors.empty();
        {
            std::lock_guard<std::mutex> take(collected.lock);
            // Swapping keeps the lock short and hands the emptied list back for reuse. As
            // `pending` starts empty for each chunk, `failedAt` is an index into exactly this
            // list.
            ready.swap(collected.pending);
            // A decoder that raised: what the decoders gave before it stands,
            // what followed (the others going on without it) is dropped.
            if (failed && collected.failedAt) ready.resize(std::min(ready.size(), *collected.failedAt));
        }
        if (!failed) {
            done += n;
            summary.samples = done;
        }
        if (ready.size() > kHeldAnnotations) limit = std::max(kSmallestChunk, limit / 2);
        else if (ready.size() < kHeldAnnotations / 8) limit = std::min(chunk, limit * 2);
        for (Annotation& a : ready) {
            // The times are computed before the sample numbers are shifted; the other way round
            // range.first would count twice. With a range starting at 1000, annotation sample 50
            // becomes 1050.
            a.start = tb.time(static_cast<double>(range.first + a.first));
            a.end = tb.time(static_cast<double>(range.first + a.last));
            a.first += range.first;
            a.last += range.first;
            ++summary.annotations;
            if (callbacks.annotation) callbacks.annotation(a);
        }
        ready.clear();
        // clear() keeps the memory, so after an unusually full chunk the swap with an empty vector
        // gives it back.
        if (ready.capacity() > 2 * kHeldAnnotations) std::vector<Annotation>().swap(ready);
        // Thrown only after the annotations from before the error have been handed over, so the
        // caller keeps them.
        if (failed) throw Error("decoding failed: " + (errors.empty() ? std::string(srd_strerror(r)) : errors));
        if (callbacks.progress) callbacks.progress(done, total);
        n = next;
    }
    return summary;
}

// The thread shares ownership of the record, so the caller may let go of it. `done` gets either
// the summary or the reason, with the other pointer null; both point to locals and are valid only
// during the call. A stopped run arrives as a summary.
Job::Job(std::shared_ptr<const Record> record, Request request, Callbacks callbacks, Done done)
    : thread_([this, record = std::move(record), request = std::move(request), callbacks = std::move(callbacks),
               done = std::move(done)] {
          try {
              const Summary s = run(*record, request, callbacks, stop_);
              if (done) done(&s, nullptr);
          } catch (const std::exception& e) {
              const std::string why = e.what();
              if (done) done(nullptr, &why);
          }
      }) {}

// Asks for the stop first, so that the join waits for the current chunk at most and not for the
// rest of the record.
Job::~Job() {
    stop();
    wait();
}

// The joinable test allows repeated calls, such as an explicit wait() followed by the
// destructor's.
void Job::wait() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace decode
