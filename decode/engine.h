// Decoding a record's channels: each channel in a role of the bottom decoder
// is turned into logic levels (decode/levels.h), and the levels are fed to the
// decoder stack a chunk at a time. Memory stays bounded by the chunk whatever
// the record's length. `run` works on the calling thread (a worker's, in the
// window); `Job` runs it on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "decode/catalogue.h"
#include "decode/levels.h"
#include "record/record.h"

namespace decode {

// A record's channel in a decoder role: an analog slot, turned into levels
// against a threshold, or a logic channel, whose levels are taken as they are.
struct Line {
    bool logic = false;
    int index = -1;  // the slot, or the logic channel's index
    Line(int slot) : index(slot) {}  // an analog slot
    Line(bool isLogic, int i) : logic(isLogic), index(i) {}
    static Line logicChannel(int i) { return Line(true, i); }
};

struct Request {
    Stack stack;
    // Channel roles of the bottom decoder ("rx", "scl", ...) and the record's
    // channels that play them; at most 8.
    std::vector<std::pair<std::string, Line>> channels;
    // Every channel compared against this one (the channel's unit); empty:
    // each channel's own state threshold (stateThreshold).
    std::optional<Threshold> threshold;
    // Only the times t0 to t1 (seconds, the record's time axis); empty: all.
    std::optional<std::pair<double, double>> times;
    // Annotation classes to keep (ids such as "rx-data"); empty: every class.
    std::vector<std::string> classes;
    // Samples per chunk fed to the decoders (between two looks at the stop flag).
    std::size_t chunk = std::size_t(1) << 20;
};

struct Annotation {
    std::uint64_t first = 0, last = 0;  // record sample indices
    double start = 0, end = 0;          // seconds, on the record's time axis
    std::string decoder;                // the decoder's id
    std::string cls;                    // the annotation class id
    int classIndex = 0;                 // into DecoderInfo::annotations
    std::vector<std::string> texts;     // longest first
};

struct Callbacks {
    // Called on run()'s thread after each chunk, in the order the decoders gave them.
    std::function<void(const Annotation&)> annotation;
    // Samples fed so far of the total, after each chunk.
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};

struct Summary {
    bool stopped = false;                         // the stop flag ended it early
    std::uint64_t annotations = 0, samples = 0;   // delivered, fed
    std::vector<Threshold> thresholds;            // per analog channel, in request order
};

// Throws InvalidRequest when the request names something the stack lacks:
// decoders, options, roles, classes (messages name what is valid). The slots
// are not looked at, so a request can be checked before its record is read.
void checkRoles(const Request& request);
// checkRoles, and the slots against the record: each one of its channels, all
// sampled alike.
void check(const Record& record, const Request& request);
// Decodes; checks the flag between chunks. Throws Error (InvalidRequest) on
// failure; annotations delivered until then stand.
Summary run(const Record& record, const Request& request, const Callbacks& callbacks, const std::atomic<bool>& stop);

// A decode on a thread of its own. `done` is called on that thread exactly
// once, with the summary or the failure's message.
class Job {
public:
    using Done = std::function<void(const Summary* summary, const std::string* failure)>;
    Job(std::shared_ptr<const Record> record, Request request, Callbacks callbacks, Done done);
    ~Job();  // stops and waits
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    void stop() { stop_.store(true); }
    void wait();

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace decode
