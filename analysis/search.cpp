// Search of a channel (see the header): a state machine over one or two
// levels with hysteresis, run on chunks in parallel, whose transitions a
// matcher on the calling thread turns into hits.
#include "analysis/search.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "analysis/parallel.h"
#include "analysis/scan.h"
#include "driver/console.h"
#include "driver/front_end.h"
#include "driver/job.h"

namespace analysis::search {
namespace {

// ---------------------------------------------------------------- reading arguments

std::string trimmed(const std::string& s) {
    // Only spaces and tabs are stripped, and a blank string gives "". Once the first search has
    // found a character, the one from the back must find one too, so the length passed to substr
    // is at least 1.
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// A number, an optional SI prefix and an optional unit ("20ns", "800 mV").
std::optional<double> siNumber(const std::string& text, const std::string& unit) {
    // The suffix is tried as a bare unit first and as prefix plus unit after that. With unit "s",
    // "20ns" leaves "ns", which is no unit. Prefix "n" leaves "s", so the result is 20 * 1e-9. The
    // unit may be left out: "5k" gives 5000 whatever the unit is.
    const std::string t = trimmed(text);
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    // strtod also reads "inf" and "nan", which the finite test turns away. An unmoved end pointer
    // means there was no number at all.
    if (end == t.c_str() || !std::isfinite(v)) return std::nullopt;
    std::string rest = trimmed(end);
    double scale = 1;
    struct Prefix {
        const char* text;
        double scale;
    };
    static const Prefix kPrefixes[] = {{"f", 1e-15}, {"p", 1e-12}, {"n", 1e-9}, {"u", 1e-6}, {"\u00b5", 1e-6},
                                       {"m", 1e-3},  {"k", 1e3},    {"M", 1e6},   {"G", 1e9}};
    // "*": any unit (what is checked before the channel's own is known).
    auto isUnit = [&](const std::string& r) {
        // With "*" a suffix made only of letters already counts as a unit, so "800 mV" is accepted
        // as 800 with a scale of 1. Use such a call to learn whether the text is well formed, not
        // for its value.
        if (unit == "*") return std::all_of(r.begin(), r.end(), [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)) != 0; });
        return r.empty() || (!unit.empty() && r == unit);
    };
    if (!isUnit(rest)) {
        bool found = false;
        for (const Prefix& p : kPrefixes) {
            // The length is measured because the micro sign can take more than one byte, where the
            // other prefixes take one.
            const std::size_t n = std::char_traits<char>::length(p.text);
            if (rest.compare(0, n, p.text) == 0 && isUnit(rest.substr(n))) {
                scale = p.scale;
                found = true;
                break;
            }
        }
        if (!found) return std::nullopt;
    }
    return v * scale;
}

void readEdge(Condition& c, const std::string& a) { c.polarity = parsePolarity(a, "--edge"); }

void readPulse(Condition& c, const std::string& a) {
    // A leading < or > decides before the colon is looked at, so "<1:2" is read as a single width
    // and parseSeconds refuses "1:2". "10ns:20ns" gives Between with both ends filled in. The
    // order of the ends is left to check().
    const std::string t = trimmed(a);
    const auto colon = t.find(':');
    if (!t.empty() && (t[0] == '<' || t[0] == '>')) {
        c.test = t[0] == '<' ? WidthTest::Shorter : WidthTest::Longer;
        c.width = parseSeconds(t.substr(1), "--pulse");
    } else if (colon != std::string::npos) {
        c.test = WidthTest::Between;
        c.width = parseSeconds(t.substr(0, colon), "--pulse");
        c.width2 = parseSeconds(t.substr(colon + 1), "--pulse");
    } else {
        throw InvalidCondition("--pulse takes <WIDTH, >WIDTH or W1:W2 (for example <20ns): " + a);
    }
}

void readGlitch(Condition& c, const std::string& a) {
    // The < is optional: "<20ns" and "20ns" give the same condition. Polarity is not touched here,
    // and infoOf recognises a glitch by Shorter together with Either.
    std::string t = trimmed(a);
    if (!t.empty() && t[0] == '<') t = t.substr(1);
    c.kind = Kind::Pulse;
    c.test = WidthTest::Shorter;
    c.width = parseSeconds(t, "--glitch");
}

void readRunt(Condition& c, const std::string& a) { c.polarity = parsePolarity(a, "--runt"); }

void readWindow(Condition& c, const std::string& a) {
    const std::string t = trimmed(a);
    if (t == "leaving" || t == "leave" || t == "outside") c.direction = Direction::Leaving;
    else if (t == "entering" || t == "enter" || t == "inside") c.direction = Direction::Entering;
    else throw InvalidCondition("--window takes leaving or entering: " + a);
}

void readTimeout(Condition& c, const std::string& a) { c.time = parseSeconds(a, "--timeout"); }

void readDecoded(Condition& c, const std::string& a) { c.cls = trimmed(a); }

}  // namespace

double parseSeconds(const std::string& text, const std::string& what) {
    // A bare number counts as seconds, so "2e-3" is 2 ms. Zero is accepted and a negative time is
    // not, unlike in parseValue, where levels may have either sign.
    const auto v = siNumber(text, "s");
    if (!v || *v < 0) throw InvalidCondition(what + " takes a time such as 20ns, 1.5us or 2e-3: " + text);
    return *v;
}

double parseValue(const std::string& text, const std::string& unit, const std::string& what) {
    const auto v = siNumber(text, unit);
    if (!v) throw InvalidCondition(what + " takes a level in " + (unit.empty() ? "the channel's unit" : unit) + ": " + text);
    return *v;
}

Polarity parsePolarity(const std::string& text, const std::string& what) {
    // Blank text means Either, so an option given without a value is not an error.
    const std::string t = trimmed(text);
    if (t == "positive" || t == "rising" || t == "pos" || t == "above" || t == "+") return Polarity::Positive;
    if (t == "negative" || t == "falling" || t == "neg" || t == "below" || t == "-") return Polarity::Negative;
    if (t == "either" || t == "any" || t == "both" || t.empty()) return Polarity::Either;
    throw InvalidCondition(what + " takes positive (rising), negative (falling) or either: " + text);
}

const char* polarityName(Polarity p, Kind kind) {
    // The same polarity reads differently by kind: an edge or timeout has a direction, a window
    // has a side of its band, and pulses and runts have a sign.
    const bool edge = kind == Kind::Edge || kind == Kind::Timeout;
    const bool band = kind == Kind::Window;
    switch (p) {
    case Polarity::Positive: return edge ? "rising" : band ? "above" : "positive";
    case Polarity::Negative: return edge ? "falling" : band ? "below" : "negative";
    case Polarity::Either: break;
    }
    return "either";
}

const std::vector<ConditionInfo>& conditions() {
    // Row order matters. infoOf takes the first row of a kind, so "pulse" must stay ahead of
    // "glitch", and the first row is also its fallback. The table is built once and not changed
    // afterwards, so pointers and references to its rows stay valid and describe can compare rows
    // by address.
    static const std::vector<ConditionInfo> table{
        {"edge", "Edge", Kind::Edge, kLevel | kHysteresis, "rising|falling|either", "level", Unit::Value,
         "edges through --level", readEdge},
        {"pulse", "Pulse width", Kind::Pulse, kLevel | kHysteresis | kPolarity, "<W|>W|W1:W2", "width", Unit::Seconds,
         "pulses shorter than, longer than or between widths", readPulse},
        {"glitch", "Glitch", Kind::Pulse, kLevel | kHysteresis | kPolarity, "<W", "width", Unit::Seconds,
         "pulses shorter than W", readGlitch},
        {"runt", "Runt", Kind::Runt, kBand | kHysteresis, "positive|negative|either", "peak", Unit::Value,
         "pulses that cross --low but not --high (or back)", readRunt},
        {"window", "Window", Kind::Window, kBand | kHysteresis | kTime | kPolarity, "leaving|entering", "duration",
         Unit::Seconds, "the signal outside (or inside) --low..--high for at least --time", readWindow},
        {"timeout", "Timeout", Kind::Timeout, kLevel | kHysteresis | kPolarity, "T", "duration", Unit::Seconds,
         "no edge for longer than T", readTimeout},
        {"decoded", "Decoded", Kind::Decoded, kText, "CLASS", "", Unit::Value,
         "annotations of class CLASS (* any) whose text matches --text", readDecoded},
    };
    return table;
}

const ConditionInfo* conditionNamed(const std::string& key) {
    for (const auto& row : conditions())
        if (key == row.key) return &row;
    return nullptr;
}

const ConditionInfo& infoOf(const Condition& c) {
    // A glitch has no kind of its own, so it is told from a pulse by its settings. A pulse
    // condition "<20ns" of either polarity therefore comes back as the glitch row, while the same
    // width limited to positive pulses stays a pulse.
    if (c.kind == Kind::Pulse && c.test == WidthTest::Shorter && c.polarity == Polarity::Either)
        return *conditionNamed("glitch");
    for (const auto& row : conditions())
        if (row.kind == c.kind) return row;
    return conditions().front();
}

Condition conditionFrom(const ConditionInfo& row, const std::string& argument) {
    Condition c;
    // The kind is set before the reader runs because a reader may set it too, as readGlitch does.
    // The result is not validated here; the find functions call check() on it.
    c.kind = row.kind;
    row.read(c, argument);
    return c;
}

void check(const Condition& c) {
    auto finite = [](const std::optional<double>& v) { return !v || std::isfinite(*v); };
    // A finite number can still become infinite when its SI prefix is applied, so levels are
    // tested here again. A level that was not given passes.
    if (!finite(c.level) || !finite(c.low) || !finite(c.high) || !finite(c.hysteresis))
        throw InvalidCondition("levels must be finite numbers");
    if (c.hysteresis && *c.hysteresis < 0) throw InvalidCondition("the hysteresis cannot be negative");
    // Written as !(x >= 0) so that a NaN, which fails every comparison, is refused along with
    // negative numbers.
    if (!(c.width >= 0) || !(c.width2 >= 0) || !(c.time >= 0) || !std::isfinite(c.width) ||
        !std::isfinite(c.width2) || !std::isfinite(c.time))
        throw InvalidCondition("widths and times cannot be negative");
    if (c.kind == Kind::Pulse && c.test == WidthTest::Between && c.width2 < c.width)
        throw InvalidCondition("a width range W1:W2 must not end before it starts");
    // A window has no default band, whereas a runt may leave out both levels and have levelsFor
    // derive them from the signal.
    if (c.kind == Kind::Window && (!c.low || !c.high))
        throw InvalidCondition("a window search needs its band: --low and --high");
    if (c.kind == Kind::Runt || c.kind == Kind::Window) {
        if (c.low.has_value() != c.high.has_value()) throw InvalidCondition("give both --low and --high, or neither");
        if (c.low && !(*c.low < *c.high)) throw InvalidCondition("--low must lie below --high");
        // Half the hysteresis reaches inwards from both levels. With 1 and 2 as levels and 0.4 as
        // hysteresis, the bands are 0.8 to 1.2 and 1.8 to 2.2, leaving 1.2 to 1.8 as the middle.
        // At a hysteresis of 1 the bands would meet and no sample could fix the middle state.
        if (c.low && c.hysteresis && *c.hysteresis >= *c.high - *c.low)
            throw InvalidCondition("the hysteresis must be narrower than --low..--high");
    }
}

std::string describe(const Condition& c, const std::string& unit) {
    const ConditionInfo& row = infoOf(c);
    std::string out;
    auto level = [&](double v) { return formatSi(v, unit); };
    switch (c.kind) {
    case Kind::Edge:
        out = std::string(c.polarity == Polarity::Either ? "edge" : polarityName(c.polarity, c.kind)) +
              (c.polarity == Polarity::Either ? "" : " edge");
        break;
    case Kind::Pulse: {
        out = c.polarity == Polarity::Either ? "" : std::string(polarityName(c.polarity, c.kind)) + " ";
        // Comparing row addresses works because both sides come from the one static table.
        out += std::string(&row == conditionNamed("glitch") ? "glitch" : "pulse");
        if (c.test == WidthTest::Shorter) out += " shorter than " + formatSi(c.width, "s");
        else if (c.test == WidthTest::Longer) out += " longer than " + formatSi(c.width, "s");
        else out += " of " + formatSi(c.width, "s") + " to " + formatSi(c.width2, "s");
        break;
    }
    case Kind::Runt:
        out = c.polarity == Polarity::Either ? "runt" : std::string(polarityName(c.polarity, c.kind)) + " runt";
        break;
    case Kind::Window:
        out = std::string(c.direction == Direction::Leaving ? "leaving" : "entering") + " the band";
        if (c.time > 0) out += " for " + formatSi(c.time, "s");
        break;
    case Kind::Timeout: out = "no edge for " + formatSi(c.time, "s"); break;
    case Kind::Decoded:
        out = "annotation " + (c.cls.empty() ? std::string("*") : c.cls);
        if (!c.text.empty()) out += " \"" + c.text + "\"";
        // Returns early because a decoded condition has no levels to append.
        return out;
    }
    // The row's flags decide which levels are named, so a level that was set but does not apply to
    // this kind is left out of the text.
    if (c.level && (row.params & kLevel)) out += " at " + level(*c.level);
    if (c.low && c.high && (row.params & kBand)) out += " between " + level(*c.low) + " and " + level(*c.high);
    return out;
}

std::string foundText(long record, double seconds) {
    std::string after;
    // The negated comparison also catches NaN, so a meaningless duration is shown as 0.0 s.
    if (!(seconds >= 0) || !std::isfinite(seconds)) seconds = 0;
    if (seconds < 60) {
        after = console::format("%.1f s", seconds);
    } else if (seconds < 3600) {
        // Rounding to whole units before dividing keeps the remainder below 60: 75 s gives "1 min
        // 15 s", and below 4500 s becomes 75 min and then "1 h 15 min".
        const long s = std::lround(seconds);
        after = console::format("%ld min %ld s", s / 60, s % 60);
    } else {
        const long m = std::lround(seconds / 60);
        after = console::format("%ld h %ld min", m / 60, m % 60);
    }
    return console::format("found in record %ld after %s", record, after.c_str());
}

bool globMatch(const std::string& pattern, const std::string& text) {
    // Iterative with one backtrack point: linear in practice, never exponential.
    std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    auto same = [](char a, char b) {
        // The casts are needed because tolower is undefined for negative char values, which bytes
        // beyond ASCII can be.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    while (t < text.size()) {
        // A "*" in the pattern is kept out of the literal comparison, so it acts as a wildcard
        // even where the text holds a "*" itself.
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && same(pattern[p], text[t])))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The whole text has to be matched, not a part of it. Stars left at the end match nothing and
    // have been skipped.
    return p == pattern.size();
}

std::optional<Hit> annotationHit(const Condition& c, const Annotation& a) {
    // An empty class and "*" both accept any annotation without running the matcher.
    if (!c.cls.empty() && c.cls != "*" && !globMatch(c.cls, a.cls)) return std::nullopt;
    const std::string* matched = nullptr;
    for (const auto& t : a.texts)
        if (c.text.empty() || globMatch(c.text, t)) {
            matched = &t;
            break;
        }
    // An annotation without texts still counts when no text was asked for, and its hit then has an
    // empty text. With a text pattern, at least one of the texts has to match.
    if (!matched && !(c.text.empty() && a.texts.empty())) return std::nullopt;
    Hit h;
    h.start = a.start;
    h.end = a.end;
    h.first = a.first;
    h.last = a.last;
    if (matched) h.text = *matched;
    return h;
}

// ---------------------------------------------------------------- the state machine

namespace {

enum State : std::uint8_t { Low = 0, Mid = 1, High = 2, Unknown = 3 };

// A change of state at sample `at` (the first sample beyond the band); `t` is
// the fractional sample where the signal crossed the level (both from the
// range's first sample). Two-level searches step between neighbours only.
struct Step {
    // The two positions differ because of the hysteresis. Steps are detected where the band is
    // left, but widths and times are taken from t, where the level itself was crossed, so a wider
    // band does not lengthen a pulse.
    std::size_t at = 0;
    double t = 0;
    State from = Unknown, to = Unknown;
};

// The largest sample value v with v < a, and with v <= a: `x < a` is
// `x <= lessThan(a)`, `x > a` is `x > atMost(a)`.
template <class T>
T lessThan(double a) {
    if constexpr (std::is_floating_point_v<T>) {
        // The conversion to T may round up to or past a, in which case the next value down is the
        // largest one below it. For a = 0.5, which converts exactly, lessThan steps down and
        // atMost keeps 0.5.
        T f = static_cast<T>(a);
        if (!(static_cast<double>(f) < a)) f = std::nextafter(f, -std::numeric_limits<T>::infinity());
        return f;
    } else {
        // For whole-number samples, a = 3.2 gives 3 and a = 3 gives 2. The clamp keeps the
        // conversion within T, as converting a double outside its range is undefined.
        const double v = std::ceil(a) - 1;
        return static_cast<T>(std::clamp(v, double(std::numeric_limits<T>::min()), double(std::numeric_limits<T>::max())));
    }
}
template <class T>
T atMost(double a) {
    if constexpr (std::is_floating_point_v<T>) {
        T f = static_cast<T>(a);
        if (static_cast<double>(f) > a) f = std::nextafter(f, -std::numeric_limits<T>::infinity());
        return f;
    } else {
        // Here a = 3.2 and a = 3 both give 3, and a = -2.5 gives -3: floor is needed because a
        // plain cast would round negative values towards zero.
        const double v = std::floor(a);
        return static_cast<T>(std::clamp(v, double(std::numeric_limits<T>::min()), double(std::numeric_limits<T>::max())));
    }
}

// One level in sample units: below its band is x <= below, above it x > above.
template <class T>
struct Level {
    double at = 0;            // the level itself
    T below{}, above{};       // the band's edges
    T atOrBelow{}, underIt{}; // x <= atOrBelow: at or under the level; x <= underIt: under it
    Level() = default;
    // Turning the level into sample thresholds once lets the scans compare samples directly
    // without converting them to double. For whole-number samples, level 100 and hysteresis 10
    // give below 94 and above 105, so 95 to 105 decide nothing. With no hysteresis the thresholds
    // are 99 and 100, and a sample of exactly 100 leaves the state as it was.
    Level(double level, double hysteresis)
        : at(level), below(lessThan<T>(level - hysteresis / 2)), above(atMost<T>(level + hysteresis / 2)),
          atOrBelow(atMost<T>(level)), underIt(lessThan<T>(level)) {}
};

template <class T>
struct Machine {
    // The methods are const and only read the samples, so several threads can share one machine
    // once its fields are set. rise and fall look back from k as far as x[0], across chunk
    // borders, which makes a crossing time independent of how the range was cut into chunks.
    const T* x = nullptr;  // the range's first sample
    bool three = false;    // two levels: Low, Mid (between them), High
    Level<T> lo, hi;       // hi == lo with one level

    // The state a sample sets whatever came before, or Unknown (inside a band).
    State fixed(T v) const {
        // With two levels, a sample inside either level's band fixes nothing by itself, because
        // its state depends on which side the signal came from.
        if (v <= lo.below) return Low;
        if (!three) return v > lo.above ? High : Unknown;
        if (v > hi.above) return High;
        if (v > lo.above && v <= hi.below) return Mid;
        return Unknown;
    }
    // Where the signal last rose through `l` before sample k (it is above it at k).
    double rise(std::size_t k, const Level<T>& l) const {
        // Finds the last sample at or under the level, then interpolates between it and its
        // successor. With level 5 and samples 3 and 7 the crossing lies at m + (5 - 3) / (7 - 3) =
        // m + 0.5.
        const std::size_t m = sweep::findLastOutside<true, false>(x, 0, k, l.atOrBelow, l.atOrBelow);
        // When nothing is found the search returns 0 - 1, which wraps to the largest index and so
        // passes this test. The crossing is then put at k itself.
        if (m >= k) return static_cast<double>(k);
        const double a = static_cast<double>(x[m]), b = static_cast<double>(x[m + 1]);
        return static_cast<double>(m) + (l.at - a) / (b - a);
    }
    double fall(std::size_t k, const Level<T>& l) const {
        // Mirror of rise: the last sample at or over the level, found as x > underIt. With level 5
        // and samples 8 and 4 the crossing lies at m + (8 - 5) / (8 - 4) = m + 0.75.
        const std::size_t m = sweep::findLastOutside<false, true>(x, 0, k, l.underIt, l.underIt);
        if (m >= k) return static_cast<double>(k);
        const double a = static_cast<double>(x[m]), b = static_cast<double>(x[m + 1]);
        return static_cast<double>(m) + (a - l.at) / (a - b);
    }

    // Runs from state s (known) over samples [i, end), appending the steps;
    // the state at the end.
    State run(State s, std::size_t i, std::size_t end, std::vector<Step>& out) const {
        // Steps are appended in time order and `out` is not cleared, so callers empty it first.
        // One pass handles one change of state: it jumps to the next sample that can end the
        // current state and resumes behind it.
        while (i < end) {
            std::size_t k = end;
            if (s == Low) {
                k = sweep::findOutside<false, true>(x, i, end, lo.below, lo.above);
                if (k == end) break;
                if (!three) {
                    out.push_back({k, rise(k, lo), Low, High});
                    s = High;
                } else {
                    out.push_back({k, rise(k, lo), Low, Mid});
                    s = Mid;
                    // One sample can jump over both levels. It then yields two steps with the same
                    // `at` but their own crossing times: levels 1 and 3 with samples 0 and 4 give
                    // crossings 0.25 and 0.75 into the interval. Runt and window matching rely on
                    // passing through Mid.
                    if (x[k] > hi.above) {
                        out.push_back({k, rise(k, hi), Mid, High});
                        s = High;
                    }
                }
            } else if (s == High) {
                // hi equals lo when there is one level, so this one search serves both modes.
                k = sweep::findOutside<true, false>(x, i, end, hi.below, hi.above);
                if (k == end) break;
                if (!three) {
                    out.push_back({k, fall(k, lo), High, Low});
                    s = Low;
                } else {
                    out.push_back({k, fall(k, hi), High, Mid});
                    s = Mid;
                    if (x[k] <= lo.below) {
                        out.push_back({k, fall(k, lo), Mid, Low});
                        s = Low;
                    }
                }
            } else {
                // The middle is left only through the outer edges of the two bands. Both are
                // searched for in one pass, and the sample found then tells which side it was.
                k = sweep::findOutside<true, true>(x, i, end, lo.below, hi.above);
                if (k == end) break;
                if (x[k] > hi.above) {
                    out.push_back({k, rise(k, hi), Mid, High});
                    s = High;
                } else {
                    out.push_back({k, fall(k, lo), Mid, Low});
                    s = Low;
                }
            }
            // Sample k has been fully dealt with, including a jump over both levels, so the scan
            // goes on behind it.
            i = k + 1;
        }
        return s;
    }

    // The first sample of [a, b) that fixes the state, or b.
    std::size_t firstFixed(std::size_t a, std::size_t b) const {
        // With one level, everything outside the band fixes the state, which the block search can
        // test. With two, the middle fixes it as well, and that is not a single outside test, so
        // the samples are looked at one by one.
        if (!three) return sweep::findOutside<true, true>(x, a, b, lo.below, lo.above);
        for (std::size_t i = a; i < b; ++i)
            if (fixed(x[i]) != Unknown) return i;
        return b;
    }
};

// What one chunk found, its state before its first fixing sample unknown.
struct Chunk {
    // Covers samples [a, b). Those from a up to firstAt depend on how the previous chunk ended,
    // which the worker does not know. They are left to the calling thread, and `steps` holds only
    // changes after firstAt.
    std::size_t a = 0, b = 0;
    std::size_t firstAt = 0;
    State first = Unknown, last = Unknown;
    std::vector<Step> steps;
};

// ---------------------------------------------------------------- matching

template <class T>
class Matcher {
public:
    // The condition, the machine and the hit list are held by reference and must outlive the
    // matcher. Steps have to arrive in time order, after begin() and before finish(), because
    // matches are built from the previous step. Positions count from the range's first sample, and
    // offset leads back to the channel's.
    Matcher(const Condition& c, const Machine<T>& m, std::size_t n, double start, double dt, double step,
            std::size_t offset, std::size_t maxHits, std::vector<Hit>& hits)
        : c_(c), m_(m), n_(n), start_(start), dt_(dt), step_(step), offset_(offset), maxHits_(maxHits), hits_(hits) {}

    // A limit of 0 means no limit.
    bool full() const { return maxHits_ && hits_.size() >= maxHits_; }

    // The first fixed state of the range, at sample `at`.
    void begin(State s, std::size_t) {
        state_ = s;
        // An interval already open at the range's first sample starts there.
        since_ = 0;
        haveSince_ = true;
    }

    void step(const Step& s) {
        switch (c_.kind) {
        case Kind::Edge: edge(s); break;
        case Kind::Pulse: pulse(s); break;
        case Kind::Runt: runt(s); break;
        case Kind::Window: window(s); break;
        case Kind::Timeout: timeout(s); break;
        case Kind::Decoded: break;
        }
        // Updated after the handler has run, because pulse() needs last_ to be the step before the
        // current one.
        state_ = s.to;
        last_ = s;
        haveLast_ = true;
    }

    void finish() {
        // Only timeouts and windows can report an interval still open at the last sample. Pulses
        // and runts need the edge that closes them, so an unfinished one is dropped.
        const double end = n_ ? static_cast<double>(n_ - 1) : 0;
        if (c_.kind == Kind::Timeout) {
            // Without a wanted edge in the range, the quiet time runs from its first sample, so a
            // flat signal longer than the limit gives one hit over the whole range.
            const double from = haveEdge_ ? edgeT_ : 0;
            if ((end - from) * dt_ > c_.time && n_) add(from, end, Polarity::Either, (end - from) * dt_);
        } else if (c_.kind == Kind::Window && state_ != Unknown && haveSince_ && wanted(state_)) {
            const double d = (end - since_) * dt_;
            // The second test drops an interval of no length, such as one in a range of a single
            // sample.
            if (d >= c_.time && end > since_) add(since_, end, polarityOf(state_), d);
        }
    }

private:
    bool polarityWanted(Polarity p) const { return c_.polarity == Polarity::Either || c_.polarity == p; }

    void add(double a, double b, Polarity p, double value) {
        // Callers may go on sending steps after the limit is reached, as findIn does with its seam
        // steps, so the cap is enforced here.
        if (full()) return;
        Hit h;
        h.start = start_ + (static_cast<double>(offset_) + a) * dt_;
        h.end = start_ + (static_cast<double>(offset_) + b) * dt_;
        // The sample span is widened to whole samples around the crossing times. With offset 1000,
        // a = 4.3 and b = 9.6 it runs from 1004 to 1010, with its end held within the range.
        h.first = offset_ + static_cast<std::uint64_t>(std::max(0.0, std::floor(a)));
        h.last = offset_ + std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(0.0, std::ceil(b))), n_ ? n_ - 1 : 0);
        h.polarity = p;
        h.value = value;
        hits_.push_back(std::move(h));
    }

    void edge(const Step& s) {
        const Polarity p = s.to == High ? Polarity::Positive : Polarity::Negative;
        // The level is kept in sample units, and multiplying by step_ turns it back into the
        // channel's unit.
        if (polarityWanted(p)) add(s.t, s.t, p, m_.lo.at * step_);
    }

    void pulse(const Step& s) {
        // A pulse is the time between two successive steps, and the state held in between gives
        // its polarity. The first step has no predecessor, so a pulse already under way at the
        // start of the range is not reported.
        if (haveLast_ && last_.to == s.from) {
            const Polarity p = last_.to == High ? Polarity::Positive : Polarity::Negative;
            const double w = (s.t - last_.t) * dt_;
            bool ok = false;
            switch (c_.test) {
            case WidthTest::Shorter: ok = w < c_.width; break;
            case WidthTest::Longer: ok = w > c_.width; break;
            // Both ends of the range count as inside, while the shorter and longer tests exclude
            // their limit.
            case WidthTest::Between: ok = w >= c_.width && w <= c_.width2; break;
            }
            if (ok && polarityWanted(p)) add(last_.t, s.t, p, w);
        }
    }

    void runt(const Step& s) {
        if (s.to == Mid) {
            // Entering the middle opens a candidate and records the side it came from. Low, Mid,
            // Low becomes a positive runt and High, Mid, High a negative one. Low, Mid, High is a
            // full edge and drops the candidate.
            candidate_ = s;
            haveCandidate_ = true;
            return;
        }
        // Leaving the middle: back where it came from is a runt.
        if (haveCandidate_ && s.from == Mid && s.to == candidate_.from) {
            const Polarity p = candidate_.from == Low ? Polarity::Positive : Polarity::Negative;
            if (polarityWanted(p)) {
                // Reads the samples again for the extreme value, from the one that entered the
                // middle up to the one before it was left. This is the one place where the matcher
                // needs the machine's samples.
                T peak = m_.x[candidate_.at];
                for (std::size_t i = candidate_.at; i < s.at; ++i)
                    peak = p == Polarity::Positive ? std::max(peak, m_.x[i]) : std::min(peak, m_.x[i]);
                add(candidate_.t, s.t, p, static_cast<double>(peak) * step_);
            }
        }
        haveCandidate_ = false;
    }

    // Above the band, below it, or inside it.
    static Polarity polarityOf(State s) {
        return s == High ? Polarity::Positive : s == Low ? Polarity::Negative : Polarity::Either;
    }
    bool wanted(State s) const {
        // Polarity applies only to leaving, where it picks the side. The inside of the band has no
        // side.
        if (c_.direction == Direction::Entering) return s == Mid;
        if (s == Mid) return false;
        return polarityWanted(s == High ? Polarity::Positive : Polarity::Negative);
    }
    void window(const Step& s) {
        // An interval of the wanted kind ends where the state leaves it.
        const bool inside = s.from == Mid, entering = c_.direction == Direction::Entering;
        // When entering is searched for, the interval is the stay in Mid and ends with any step
        // out of it. When leaving is, the interval is the stay outside and ends with the return to
        // Mid.
        const bool intervalEnds = entering ? inside : s.to == Mid;
        if (intervalEnds && haveSince_ && wanted(s.from)) {
            const double d = (s.t - since_) * dt_;
            // With a time of 0 even a fast edge through the band counts as entering it: crossings
            // at 0.25 and 0.75 give a stay of half a sample interval.
            if (d >= c_.time) add(since_, s.t, polarityOf(s.from), d);
        }
        // Low -> High skips nothing here: two-level steps are neighbours.
        since_ = s.t;
        haveSince_ = true;
    }

    void timeout(const Step& s) {
        const Polarity p = s.to == High ? Polarity::Positive : Polarity::Negative;
        // An edge of the other polarity does not restart the clock. With a limit of 1 us and
        // wanted edges at 0.2 us and 1.5 us, the gap of 1.3 us is one hit, whatever unwanted edges
        // lie in between.
        if (!polarityWanted(p)) return;
        const double from = haveEdge_ ? edgeT_ : 0;
        if ((s.t - from) * dt_ > c_.time) add(from, s.t, Polarity::Either, (s.t - from) * dt_);
        edgeT_ = s.t;
        haveEdge_ = true;
    }

    const Condition& c_;
    const Machine<T>& m_;
    std::size_t n_;
    double start_, dt_, step_;
    std::size_t offset_, maxHits_;
    std::vector<Hit>& hits_;

    State state_ = Unknown;
    // Meaningful only while haveLast_ and haveCandidate_ are set.
    Step last_, candidate_;
    bool haveLast_ = false, haveCandidate_ = false;
    double since_ = 0;
    bool haveSince_ = false;
    double edgeT_ = 0;
    bool haveEdge_ = false;
};

bool stopAsked(const Options& o) {
    // Relaxed order is enough because the flag is only polled and no other data is read on the
    // strength of it.
    return (o.stop && o.stop->load(std::memory_order_relaxed)) || job::stopRequested();
}

// The levels of the search in the channel's unit, defaults filled in from the
// samples: `levelsOf()` gives the state levels when a level is missing.
template <class T, class StateLevels>
Levels levelsFor(const Condition& c, const T* x, std::size_t n, double step, StateLevels stateLevels) {
    Levels l;
    const bool two = c.kind == Kind::Runt || c.kind == Kind::Window;
    // Looking at low alone is enough, since check() has made sure that both levels or neither were
    // given.
    const bool missing = two ? !c.low : !c.level;
    double top = 0, base = 0;
    if (missing) {
        // Measuring happens only when a level is missing, so a search with its levels given does
        // not pay for it.
        const Measurements m = stateLevels();
        if (!m.top || !m.base)
            throw frontend::Failure("the channel has no two levels to search between: give " +
                                    std::string(two ? "--low and --high" : "--level"));
        top = *m.top;
        base = *m.base;
    }
    const double amplitude = top - base;
    if (two) {
        // For a base of 0 and a top of 5 the defaults are 0.5 and 4.5, and the single level
        // further down becomes 2.5.
        l.low = c.low ? *c.low : base + 0.1 * amplitude;
        l.high = c.high ? *c.high : base + 0.9 * amplitude;
    } else {
        l.level = c.level ? *c.level : base + 0.5 * amplitude;
    }
    if (c.hysteresis) {
        l.hysteresis = *c.hysteresis;
    } else if (!two && !c.level) {
        l.hysteresis = 0.8 * amplitude;  // measure's 10 % to 90 % band
    } else {
        // The noise is estimated in sample units, hence the factor step. A signal without noise
        // gets no hysteresis.
        l.hysteresis = 4 * sweep::noiseOf(x, n) * step;
        // The cap keeps a middle between the bands on noisy signals: levels 1 and 2 allow at most
        // 0.5, which leaves 1.25 to 1.75.
        if (two) l.hysteresis = std::min(l.hysteresis, (l.high - l.low) / 2);
    }
    return l;
}

template <class T, class StateLevels>
Result findIn(const T* data, std::size_t count, double start, double dt, double step, const Condition& c,
              const Options& o, StateLevels stateLevels) {
    check(c);
    if (c.kind == Kind::Decoded) throw InvalidCondition("a decoded condition is matched on a decode's annotations");
    // Levels are divided by step below, so zero, negative and NaN scales have to be refused first.
    if (!(step > 0) || !std::isfinite(step)) throw frontend::Failure("the channel has no usable vertical scale");
    Result r;
    SampleRange range = o.samples ? *o.samples : SampleRange{0, count};
    range.last = std::min(range.last, count);
    const std::size_t n = range.size();
    const T* x = data + range.first;
    r.samples = n;
    if (n == 0) return r;
    r.levels = levelsFor(c, x, n, step, stateLevels);

    Machine<T> m;
    m.x = x;
    m.three = c.kind == Kind::Runt || c.kind == Kind::Window;
    // From here on levels are in sample units, so the scan compares raw samples and only the hits
    // are converted back.
    const double h = r.levels.hysteresis / step;
    m.lo = Level<T>((m.three ? r.levels.low : r.levels.level) / step, h);
    // With one level, hi has to be a copy of lo because run() takes the falling threshold from hi.
    m.hi = m.three ? Level<T>(r.levels.high / step, h) : m.lo;

    Matcher<T> match(c, m, n, start, dt, step, range.first, o.maxHits, r.hits);
    const int parts = partsFor(o.threads, n);
    const std::size_t chunk = std::max<std::size_t>(o.chunk, 4096);
    // Rounded up so that a shorter last chunk is counted: 10000 samples in chunks of 4096 make 3.
    const std::size_t chunks = (n + chunk - 1) / chunk;
    // Each chunk on whichever thread is free; the matcher takes them in order.
    std::vector<Chunk> slots(static_cast<std::size_t>(std::max(parts, 1)) * 4);
    std::vector<Step> seam;
    // The state at the end of the last chunk consumed. It stays Unknown until some sample has
    // fixed it.
    State state = Unknown;
    // Runs on the worker threads and writes to its own slot only. Everything that links one chunk
    // to the next is left to consume, which runs on the calling thread.
    auto work = [&](std::size_t i, std::size_t slot) {
        Chunk& ch = slots[slot];
        ch.a = i * chunk;
        ch.b = std::min(n, ch.a + chunk);
        // Slots are used again for later chunks, so the earlier results have to be reset before
        // any return. Clearing also keeps the vector's memory for the next chunk.
        ch.steps.clear();
        ch.first = ch.last = Unknown;
        if (stopAsked(o)) return;  // not looked at: the search ends at this chunk
        ch.firstAt = m.firstFixed(ch.a, ch.b);
        if (ch.firstAt == ch.b) return;
        ch.first = m.fixed(x[ch.firstAt]);
        // Starts behind firstAt, whose state is already known. A change that happens at firstAt
        // itself comes from the seam.
        ch.last = m.run(ch.first, ch.firstAt + 1, ch.b, ch.steps);
    };
    auto consume = [&](std::size_t, std::size_t slot) {
        // Asked again before the slot is read, because a chunk that work skipped looks the same as
        // one that lies inside a band throughout.
        if (stopAsked(o)) {
            r.stopped = true;
            return false;
        }
        const Chunk& ch = slots[slot];
        seam.clear();
        if (ch.first == Unknown) {
            // Inside a band throughout: only a known state can change in it.
            if (state != Unknown) state = m.run(state, ch.a, ch.b, seam);
        } else {
            // Replays the undecided start of the chunk from the known state, up to and including
            // firstAt. That sample brings any state to ch.first, so the replay joins up with the
            // steps the worker found. If the state was Low and firstAt fixes High, the rising step
            // is made here.
            if (state != Unknown) m.run(state, ch.a, ch.firstAt + 1, seam);
            else match.begin(ch.first, ch.firstAt);
            state = ch.last;
        }
        // Seam steps come before the chunk's own, which keeps the order in time that the matcher
        // needs.
        for (const Step& s : seam) match.step(s);
        for (const Step& s : ch.steps) {
            if (match.full()) break;
            match.step(s);
        }
        return !match.full();
    };
    forChunksInOrder(parts, chunks, slots.size(), work, consume);
    // Reaching the limit marks the result as truncated. Open intervals are closed only when the
    // search ran to the end, since otherwise the last sample was not reached.
    if (match.full()) r.truncated = true;
    else if (!r.stopped) match.finish();
    // finish() may have added the hit that fills the list, so the limit is tested again.
    if (match.full()) r.truncated = true;
    return r;
}

// A logic channel's bits read in place (no copy): sample i's level.
struct LogicBits {
    const std::uint8_t* bytes;
    std::size_t unitsize, byte;
    int shift;
    // Bit 11, for example, is byte 1 of the sample's unit with a shift of 3.
    bool operator()(std::size_t i) const { return (bytes[i * unitsize + byte] >> shift) & 1; }
};

}  // namespace

Result find(const LogicChannels& logic, std::size_t k, const Condition& c, const Options& o) {
    check(c);
    // The kinds allowed are those that need one level. A bit has no middle state for a runt or a
    // window to use.
    if (c.kind != Kind::Edge && c.kind != Kind::Pulse && c.kind != Kind::Timeout)
        throw InvalidCondition(std::string("a logic channel is searched for edges, pulse widths and timeouts, not ") +
                               infoOf(c).label);
    if (c.level || c.hysteresis) throw InvalidCondition("a logic channel takes no level or hysteresis");
    Result r;
    // A channel that does not exist or has no data gives an empty result, not an error.
    if (k >= logic.count() || !logic.bytes()) return r;
    SampleRange range = o.samples ? *o.samples : SampleRange{0, logic.samples};
    range.last = std::min(range.last, logic.samples);
    const std::size_t n = range.size();
    r.samples = n;
    r.levels.level = 0.5;
    if (n == 0) return r;
    const int bit = logic.bits[k];
    const LogicBits at{logic.bytes() + range.first * logic.unitsize, logic.unitsize, static_cast<std::size_t>(bit / 8),
                       bit % 8};
    // Its sample pointer stays null. The matcher reads samples only for runts, which were refused
    // above.
    Machine<std::uint8_t> none;  // the matcher's levels: 0 and 1 about 0.5
    none.lo = Level<std::uint8_t>(0.5, 0);
    Matcher<std::uint8_t> match(c, none, n, logic.t0, logic.dt, 1.0, range.first, o.maxHits, r.hits);
    const int parts = partsFor(o.threads, n);
    const std::size_t chunk = std::max<std::size_t>(o.chunk, 4096);
    std::vector<Chunk> slots(static_cast<std::size_t>(std::max(parts, 1)) * 4);
    bool begun = false;
    State state = Unknown;
    auto work = [&](std::size_t i, std::size_t slot) {
        Chunk& ch = slots[slot];
        ch.a = i * chunk;
        ch.b = std::min(n, ch.a + chunk);
        ch.steps.clear();
        // Each bit is a definite state, so a chunk is decided from its first sample on and no
        // undecided start has to be replayed.
        ch.firstAt = ch.a;
        ch.first = at(ch.a) ? High : Low;
        State s = ch.first;
        for (std::size_t j = ch.a + 1; j < ch.b; ++j) {
            const State now = at(j) ? High : Low;
            // A bit gives nothing to interpolate, so the crossing is put halfway between the two
            // samples.
            if (now != s) ch.steps.push_back({j, static_cast<double>(j) - 0.5, s, now});
            s = now;
        }
        ch.last = s;
    };
    auto consume = [&](std::size_t, std::size_t slot) {
        if (stopAsked(o)) {
            r.stopped = true;
            return false;
        }
        const Chunk& ch = slots[slot];
        if (!begun) {
            match.begin(ch.first, ch.firstAt);
            begun = true;
        } else if (state != ch.first) {
            // A change exactly at a chunk border is seen by neither worker and is added here. If
            // chunk 0 ends low at sample 4095 and chunk 1 starts high, the step is at 4096 with
            // its crossing at 4095.5.
            match.step({ch.a, static_cast<double>(ch.a) - 0.5, state, ch.first});
        }
        for (const Step& s : ch.steps) {
            if (match.full()) break;
            match.step(s);
        }
        state = ch.last;
        return !match.full();
    };
    forChunksInOrder(parts, (n + chunk - 1) / chunk, slots.size(), work, consume);
    if (match.full() || r.stopped) r.truncated = match.full();
    else match.finish();
    // An edge's value: the level it goes to.
    if (c.kind == Kind::Edge)
        for (Hit& h : r.hits) h.value = h.polarity == Polarity::Positive ? 1 : 0;
    return r;
}

Result find(const Record& record, int slot, const Condition& c, const Options& o) {
    const auto s = static_cast<std::size_t>(slot);
    // at() throws for a slot outside the record. A negative slot becomes a huge index in the cast
    // and is caught the same way.
    const Samples& wave = record.iWave.at(s);
    const TimeBase tb = timeBase(record, slot);
    const double step = record.step(slot);
    // Passed on as a function so that the measurement is made only if levelsFor needs it, and over
    // the same samples that are searched.
    auto levels = [&] { return measure(record, slot, o.samples ? *o.samples : SampleRange{0, wave.size()}, o.threads); };
    // The element type differs between wide and narrow records, and findIn is compiled for both,
    // so samples are scanned in place without conversion.
    if (wave.isWide()) return findIn(wave.wide().data(), wave.size(), tb.start, tb.dt, step, c, o, levels);
    return findIn(wave.narrow().data(), wave.size(), tb.start, tb.dt, step, c, o, levels);
}

Result find(const ChannelView& channel, const Condition& c, const Options& o) {
    auto levels = [&] { return measure(channel, o.samples ? *o.samples : SampleRange{0, channel.count}, o.threads); };
    // The values are already in the channel's unit, so a scale of 1.0 makes sample units and
    // channel units the same.
    return findIn(channel.values, channel.count, channel.t0, channel.dt, 1.0, c, o, levels);
}

}  // namespace analysis::search
