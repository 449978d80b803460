// Search of one channel of a record (or a math channel) for the rare event: an
// edge, a pulse narrower or wider than it should be (a glitch), a runt, the
// signal leaving or entering a band, a timeout, or a decoded annotation.
//
// Levels are in the channel's unit, each with a hysteresis band around it as
// measure uses: the signal has crossed a level only once it has gone from
// below the band to above it (or back), so noise inside the band makes no
// edges. A crossing's time is where the line between two samples meets the
// level itself. Without a level the channel's own state levels are used (the
// 50 % level, with measure's 10-90 % band as hysteresis); a level given
// without a hysteresis gets a band of four noise deviations.
//
// The state of the signal is unknown until its first sample outside every
// band; from there on the search is exact. Long ranges are searched on every
// core a chunk at a time and can be stopped between chunks; what is kept is
// the hits, never a copy of the record.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/channel_values.h"
#include "analysis/measure.h"
#include "record/record.h"

namespace analysis::search {

enum class Kind { Edge, Pulse, Runt, Window, Timeout, Decoded };
// Edge: rising, falling. Pulse, runt: a pulse above the rest of the signal or
// below it. Window: leaving above or below the band.
enum class Polarity { Positive, Negative, Either };
enum class WidthTest { Shorter, Longer, Between };
enum class Direction { Leaving, Entering };

struct Condition {
    Kind kind = Kind::Edge;
    Polarity polarity = Polarity::Either;
    std::optional<double> level;       // edge, pulse, timeout
    std::optional<double> low, high;   // runt, window
    std::optional<double> hysteresis;  // the band's full width around each level
    WidthTest test = WidthTest::Shorter;
    double width = 0, width2 = 0;      // pulse, seconds: shorter / longer than width, or width..width2
    double time = 0;                   // window: for at least; timeout: longer than (seconds)
    Direction direction = Direction::Leaving;
    std::string cls;                   // decoded: annotation class ("" or "*": any)
    std::string text;                  // decoded: text pattern, * and ? ("" : any)
};

// A condition invalid as given (a missing level, a width that is no time):
// the message says what is wanted.
struct InvalidCondition : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// What a row of the table takes beside its own argument.
enum Param : unsigned {
    kLevel = 1,        // --level
    kBand = 2,         // --low, --high
    kHysteresis = 4,   // --hysteresis
    kPolarity = 8,     // --polarity
    kTime = 16,        // --time
    kText = 32,        // --text (and a decode set up)
};

// One search condition: the CLI option, the window's choice and the JSON name
// all come from its row.
struct ConditionInfo {
    const char* key;       // "edge", "pulse", "glitch", ...
    const char* label;     // "Edge", "Pulse width", ...
    Kind kind;
    unsigned params;       // Param bits
    const char* argument;  // what the option's value is, for the usage text
    const char* value;     // what Hit::value holds ("width", "peak", ...; "" for nothing)
    Unit valueUnit;        // Unit::Value: the channel's unit
    const char* help;      // one line
    // Sets the row's own part of the condition from the option's value.
    void (*read)(Condition& c, const std::string& argument);
};
const std::vector<ConditionInfo>& conditions();
const ConditionInfo* conditionNamed(const std::string& key);
// The row a condition came from (glitch conditions read as pulses).
const ConditionInfo& infoOf(const Condition& c);
// The condition of row `row` with its argument; throws InvalidCondition.
Condition conditionFrom(const ConditionInfo& row, const std::string& argument);

// "20ns", "1.5 us", "2e-3", "5µs" -> seconds; throws InvalidCondition naming `what`.
double parseSeconds(const std::string& text, const std::string& what);
// "1.2", "800 mV", "-0.5V" -> the channel's unit (`unit`: "V", ...).
double parseValue(const std::string& text, const std::string& unit, const std::string& what);
// "positive" / "rising", "negative" / "falling", "either".
Polarity parsePolarity(const std::string& text, const std::string& what);
const char* polarityName(Polarity p, Kind kind);  // "rising", "positive", "above", ...
// Throws InvalidCondition when the condition cannot be searched for (a window
// without its band, a band upside down, a negative time).
void check(const Condition& c);
// "pulse shorter than 20.00 ns at 1.200 V": what a status line says.
std::string describe(const Condition& c, const std::string& unit);

struct Hit {
    double start = 0, end = 0;        // seconds on the channel's time axis (an edge: start == end)
    std::uint64_t first = 0, last = 0;  // the samples the hit spans
    Polarity polarity = Polarity::Either;
    double value = 0;                 // as the row's `value` says (seconds or the channel's unit)
    std::string text;                 // decoded: the annotation's text that matched
};

// The levels a search used, in the channel's unit.
struct Levels {
    double level = 0, low = 0, high = 0;  // edge, pulse, timeout: level; runt, window: low, high
    double hysteresis = 0;
};

struct Result {
    std::vector<Hit> hits;
    Levels levels;
    bool stopped = false;     // the stop flag ended it early
    bool truncated = false;   // maxHits reached: later hits were not looked for
    std::uint64_t samples = 0;  // searched
};

struct Options {
    std::optional<SampleRange> samples;  // only these samples; empty: all
    std::size_t maxHits = 0;             // 0: every hit
    int threads = 0;                     // as partsFor
    const std::atomic<bool>* stop = nullptr;  // also the calling thread's job control
    std::size_t chunk = std::size_t(1) << 20;
};

// Searches slot `slot` of `record`; the levels in the slot's unit. Throws
// InvalidCondition for a decoded condition (matched by annotationHit) or an
// invalid one, frontend::Failure when the channel has no levels to default to.
Result find(const Record& record, int slot, const Condition& c, const Options& o = {});
Result find(const ChannelView& channel, const Condition& c, const Options& o = {});
// Logic channel k of `logic`: edges, pulse widths and timeouts between its two
// levels (no level or hysteresis: a logic level is either). Edges lie half way
// between the samples either side; an edge's value is the level it goes to.
// Other conditions throw InvalidCondition.
Result find(const LogicChannels& logic, std::size_t k, const Condition& c, const Options& o = {});

// "found in record 1742 after 6 min 12 s": what stopping on the event says.
std::string foundText(long record, double seconds);

// A decode's annotation as the decoded condition sees it.
struct Annotation {
    double start = 0, end = 0;
    std::uint64_t first = 0, last = 0;
    std::string cls;
    std::vector<std::string> texts;
};
// The hit an annotation makes, if the class and one of its texts match.
std::optional<Hit> annotationHit(const Condition& c, const Annotation& a);
// A glob pattern (* any run, ? one character), case-insensitive, whole text.
bool globMatch(const std::string& pattern, const std::string& text);

}  // namespace analysis::search
