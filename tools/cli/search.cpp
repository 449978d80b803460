// korvane-cli search: the hits of one condition on one channel of a waveform
// file, one line (or JSON object) each. The exit status tells a script whether
// anything was found: 0 with hits, 1 without.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/channel_values.h"
#include "analysis/search.h"
#include "decode/engine.h"
#include "driver/capture_sequence.h"
#include "driver/recorder.h"
#include "driver/console.h"
#include "tools/cli/cli.h"

namespace cli {

namespace search = analysis::search;

namespace {

// The options every condition may take, and the Param bit that allows each.
struct Shared {
    // The table serves twice: searchOptions() makes these names known to the parser, and
    // conditionOf() refuses those whose bit is missing from the chosen condition's params. --low
    // and --high share one bit because a band needs both ends.
    const char* option;
    unsigned param;
};
const Shared kShared[] = {
    {"--level", search::kLevel},         {"--low", search::kBand},   {"--high", search::kBand},
    {"--hysteresis", search::kHysteresis}, {"--polarity", search::kPolarity}, {"--time", search::kTime},
    {"--text", search::kText},
};

// A row whose value name is empty has no number to report, so the hit's text is printed. Otherwise
// a value measured in seconds is shown in s whatever the channel's unit is, and other values take
// the channel's unit.
std::string valueText(const search::ConditionInfo& row, const search::Hit& h, const std::string& unit) {
    if (!*row.value) return h.text;
    return row.valueUnit == analysis::Unit::Seconds ? analysis::formatSi(h.value, "s") : analysis::formatSi(h.value, unit);
}

std::string hitText(const search::ConditionInfo& row, const search::Hit& h, const std::string& unit, bool json) {
    const char* polarity = search::polarityName(h.polarity, row.kind);
    if (json) {
        std::string line = console::format("{\"start\": %.12g, \"end\": %.12g, \"condition\": %s", h.start, h.end,
                                           jsonString(row.key).c_str());
        if (row.kind == search::Kind::Decoded) {
            line += ", \"text\": " + jsonString(h.text);
        } else {
            line += ", \"polarity\": " + jsonString(polarity);
            // In JSON the value is a bare number under the row's own value name, without unit or
            // SI prefix, unlike the text line. That name goes between the quotes unescaped, so a
            // row's value must not contain a quote or a backslash.
            line += console::format(", \"%s\": %.12g", row.value, h.value);
        }
        return line + "}";
    }
    // The text comes last because it may contain spaces: a script can split off the first three
    // fields and take the rest of the line whole.
    if (row.kind == search::Kind::Decoded)
        return console::format("%.12g %.12g %s %s", h.start, h.end, row.key, h.text.c_str());
    return console::format("%.12g %.12g %s %s %s", h.start, h.end, row.key, polarity, valueText(row, h, unit).c_str());
}

// The decoded condition: the decode's annotations matched as they come.
std::vector<search::Hit> decodedHits(Args& a, const Record& record, const std::string& input,
                                     const search::Condition& c, std::size_t maxHits) {
    if (!a.has("--protocol")) throw UsageError("--decoded needs --protocol NAME and --channel ROLE=CHn");
    decode::Request request;
    std::vector<std::pair<std::string, std::string>> roles;
    try {
        request.stack = decode::parseStack(a.options["--protocol"]);
        // The caller has already refused --decoded without --channel. Here the option holds
        // ROLE=CH pairs rather than the single channel of the other conditions.
        roles = parseRoles(a.options["--channel"]);
        if (a.has("--threshold")) request.threshold = decode::parseThreshold(a.options["--threshold"], "--threshold");
    } catch (const decode::InvalidRequest& e) {
        throw BadChoice(e.what());
    }
    if (a.has("--range")) request.times = parseTimeRange(a.options["--range"]);
    // Roles can be matched to channels only once the record is loaded, and the request is checked
    // after they are filled in, before any decoding starts.
    playRoles(request, roles, record, input);
    try {
        decode::check(record, request);
    } catch (const decode::InvalidRequest& e) {
        throw BadChoice(e.what());
    }
    std::vector<search::Hit> hits;
    std::atomic<bool> enough{false};
    StopOnSignal interrupt;
    decode::Callbacks callbacks;
    callbacks.annotation = [&](const decode::Annotation& an) {
        // A maxHits of 0 means no limit. The limit is noticed on the annotation after the list has
        // filled: with --max 2 the third one sets enough, whether it would match or not, and
        // nothing more is added.
        if (maxHits && hits.size() >= maxHits) {
            enough = true;
            return;
        }
        search::Annotation x{an.start, an.end, an.first, an.last, an.cls, an.texts};
        if (auto h = search::annotationHit(c, x)) hits.push_back(*h);
    };
    // A signal or enough hits stops the decode at its next chunk.
    std::atomic<bool> stop{false};
    // stop is recomputed from both sources on each progress call, so run() has one flag to watch,
    // while enough and the signal stay apart for the test after the run.
    callbacks.progress = [&](std::uint64_t, std::uint64_t) { stop = interrupt.stopFlag().load() || enough.load(); };
    decode::Summary summary;
    try {
        summary = decode::run(record, request, callbacks, stop);
    } catch (const decode::InvalidRequest& e) {
        throw BadChoice(e.what());
    } catch (const decode::Error& e) {
        throw Failure(input + ": " + e.what());
    }
    // The summary is also marked stopped when enough hits ended the decode, which is a success.
    // Only a signal turns it into a failure, and then the hits found so far are dropped.
    if (summary.stopped && interrupt.signalled()) throw Failure(input + ": search stopped by " + StopOnSignal::cause());
    return hits;
}

}  // namespace

std::string searchUsage() {
    std::string text =
        "  korvane-cli search INPUT --channel N CONDITION [--range T0:T1] [--max N] [--json]\n"
        "                                                     the hits of a condition, one line each:\n"
        "                                                     START END CONDITION POLARITY VALUE\n"
        "                                                     (exit status 0 with hits, 1 without)\n";
    // The rows come from the same table that searchOptions() and searchCondition() read, so a new
    // condition is listed, parsed and looked up from one entry.
    for (const auto& row : search::conditions()) {
        std::string line = console::format("    --%s %s", row.key, row.argument);
        // A heading of 20 characters gets 33 spaces, which puts its help at column 53 like the
        // rest of the usage text. One of 53 or more gets two spaces, so the help never runs into
        // it.
        if (line.size() < 53) line.append(53 - line.size(), ' ');
        else line += "  ";
        text += line + row.help + "\n";
    }
    text +=
        "    with --level V, --low V --high V, --hysteresis V (the channel's unit), --polarity\n"
        "    positive|negative|either, --time T; --math EXPR in place of --channel; --decoded\n"
        "    takes --protocol and --channel ROLE=CHn as decode does, and --text PATTERN; a logic\n"
        "    channel (--channel SDA) is searched for edges, pulses and timeouts\n";
    return text;
}

namespace {

// The condition of `row` with its argument and the shared options beside it.
search::Condition conditionOf(const search::ConditionInfo& row, const std::string& argument, const Args& a,
                              const std::string& unit) {
    try {
        search::Condition c = search::conditionFrom(row, argument);
        // An option that the condition cannot use is refused instead of being ignored, and this
        // happens before any of the option values are parsed.
        for (const Shared& s : kShared)
            if (a.has(s.option) && !(row.params & s.param))
                throw UsageError(std::string(s.option) + " does not apply to --" + row.key);
        // The option's name goes along with its text and unit, for use in messages. Lookups use
        // at() because a is const here and operator[] could insert a missing key.
        auto value = [&](const char* option) { return search::parseValue(a.options.at(option), unit, option); };
        if (a.has("--level")) c.level = value("--level");
        if (a.has("--low")) c.low = value("--low");
        if (a.has("--high")) c.high = value("--high");
        if (a.has("--hysteresis")) c.hysteresis = value("--hysteresis");
        if (a.has("--polarity")) c.polarity = search::parsePolarity(a.options.at("--polarity"), "--polarity");
        if (a.has("--time")) c.time = search::parseSeconds(a.options.at("--time"), "--time");
        if (a.has("--text")) c.text = a.options.at("--text");
        // The check comes after all the options have been applied, because limits that depend on
        // each other, such as low and high, can be judged only when both are set.
        search::check(c);
        return c;
    } catch (const search::InvalidCondition& e) {
        throw UsageError(e.what());
    }
}

// cmdSearch calls this twice: with "*" as the unit before the file is loaded, to catch mistakes
// early, and again with the real unit for the condition that is searched.
search::Condition searchCondition(const Args& a, const std::string& unit) {
    const search::ConditionInfo* row = nullptr;
    // The loop does not end at the first match, so that a second condition on the command line is
    // found and refused. r has to be a reference: row keeps its address after the loop.
    for (const auto& r : search::conditions()) {
        if (!a.has(std::string("--") + r.key)) continue;
        if (row) throw UsageError(std::string("search takes one condition: --") + row->key + " and --" + r.key);
        row = &r;
    }
    if (!row) throw UsageError("search needs a condition (--edge, --glitch, --pulse, --runt, --window, --timeout, --decoded)");
    return conditionOf(*row, a.options.at(std::string("--") + row->key), a, unit);
}

search::Condition untilCondition(const Args& a, const std::string& unit) {
    const std::string& text = a.options.at("--until");
    const auto eq = text.find('=');
    // Only the first '=' separates, so an argument may hold one itself: "glitch=<=20ns" gives the
    // key "glitch" and the argument "<=20ns". Without any '=' the whole text is the key and the
    // argument is empty.
    const std::string key = text.substr(0, eq), argument = eq == std::string::npos ? "" : text.substr(eq + 1);
    const search::ConditionInfo* row = search::conditionNamed(key);
    // Decoded hits come from decodedHits(), which needs a protocol and roles. captureUntil() only
    // calls search::find on a record, so that condition is refused here and left out of the list
    // in the message.
    if (!row || row->kind == search::Kind::Decoded) {
        std::string keys;
        for (const auto& r : search::conditions())
            if (r.kind != search::Kind::Decoded) keys += std::string(keys.empty() ? "" : ", ") + r.key;
        throw UsageError("--until takes CONDITION=ARGUMENT with a condition of " + keys + " (e.g. glitch=<20ns): " + text);
    }
    return conditionOf(*row, argument, a, unit);
}

}  // namespace

std::vector<std::string> searchOptions() {
    // --json is missing on purpose: it takes no value, and cmdSearch removes it from the arguments
    // before they are parsed.
    std::vector<std::string> known = {"--channel", "--range", "--max", "--math", "--protocol", "--threshold"};
    for (const auto& r : search::conditions()) known.push_back(std::string("--") + r.key);
    for (const Shared& s : kShared) known.push_back(s.option);
    return known;
}

int cmdSearch(int argc, char** argv) {
    std::vector<char*> rest;
    bool json = false;
    for (int i = 0; i < argc; ++i) {
        if (i >= 2 && std::string(argv[i]) == "--json") json = true;
        else rest.push_back(argv[i]);
    }
    Args a = parse(static_cast<int>(rest.size()), rest.data(), 2, searchOptions());
    if (a.positional.size() != 1) throw UsageError("search takes one INPUT");
    const std::string input = a.positional[0];
    const bool decoded = a.has("--decoded");
    if (!a.has("--channel") && !a.has("--math")) throw UsageError("search needs --channel N (or --math EXPR)");
    if (a.has("--channel") && a.has("--math")) throw UsageError("--channel and --math both choose what to search: give one");
    if (decoded && a.has("--math")) throw UsageError("--decoded decodes channels: give --channel ROLE=CHn");
    if (!decoded && (a.has("--protocol") || a.has("--threshold")))
        throw UsageError("--protocol and --threshold belong to --decoded");
    std::string channel;
    // From here on an empty channel means that --math was given or the search is a decoded one. An
    // empty --channel therefore has to be refused, or it would later be taken for a math search.
    if (a.has("--channel") && !decoded) {
        channel = a.options["--channel"];
        if (channel.empty()) throw UsageError("--channel needs a channel's number or name");
    }
    // 0 stands for no limit inside the program, which is why --max 0 is refused instead of quietly
    // meaning every hit.
    std::size_t maxHits = 0;
    if (a.has("--max")) {
        const int m = toInt(a.options["--max"], "--max");
        if (m < 1) throw UsageError("--max takes a count of at least 1: " + a.options["--max"]);
        maxHits = static_cast<std::size_t>(m);
    }
    std::optional<std::pair<double, double>> range;
    if (a.has("--range")) range = parseTimeRange(a.options["--range"]);
    // The condition is read before the file, so a wrong one costs no load;
    // levels with a unit are checked against the channel's once it is known.
    searchCondition(a, "*");

    std::unique_ptr<Record> record;
    {
        console::Capture quiet;  // stdout holds the hits alone
        record = load(input);
    }
    // These three are declared ahead of the branches because the printing at the end uses them.
    // unit stays empty for decoded conditions and logic channels, which have no level in volts or
    // another unit.
    const search::ConditionInfo* row = nullptr;
    std::vector<search::Hit> hits;
    std::string unit;
    if (decoded) {
        const search::Condition c = searchCondition(a, "");
        row = &search::infoOf(c);
        hits = decodedHits(a, *record, input, c, maxHits);
    } else {
        search::Options options;
        options.maxHits = maxHits;
        // The search polls the flag inside this object through options.stop, so it has to stay
        // alive until the search returns. decodedHits() sets up its own.
        StopOnSignal interrupt;
        options.stop = &interrupt.stopFlag();
        search::Result result;
        // An empty name gives no choice, which leads to the math branch below. A name that was
        // given is resolved here, and the result decides between logic and analog.
        const std::optional<ChannelChoice> chosen =
            channel.empty() ? std::nullopt : std::optional<ChannelChoice>(channelOf(*record, channel, input));
        if (chosen && chosen->logic) {
            const LogicChannels& logic = record->logic;
            const search::Condition c = searchCondition(a, "");
            row = &search::infoOf(c);
            if (range) {
                // The samples whose times lie in the range, as for an analog channel.
                const double from = std::ceil((range->first - logic.t0) / logic.dt - 1e-9);
                // The end is exclusive. With t0 = 0, dt = 1 us and a range of 2 us to 5 us, from
                // is 2 and to is 6, which takes samples 2 to 5. The 1e-9 keeps a boundary sample
                // whose index comes out as 4.9999999999 through rounding.
                const double to = std::floor((range->second - logic.t0) / logic.dt + 1e-9) + 1;
                const double count = static_cast<double>(logic.samples);
                // Both ends are clamped while still doubles, since converting a negative or too
                // large double to size_t is undefined. A range wholly before or after the record
                // collapses to an empty one, which the next test reports.
                options.samples = analysis::SampleRange{static_cast<std::size_t>(std::clamp(from, 0.0, count)),
                                                        static_cast<std::size_t>(std::clamp(to, 0.0, count))};
                if (options.samples->size() == 0)
                    throw Failure(input + ": " + chosen->name + " has no samples in the range");
            }
            try {
                result = search::find(logic, static_cast<std::size_t>(chosen->index), c, options);
            } catch (const search::InvalidCondition& e) {
                throw BadChoice(chosen->name + ": " + e.what());
            }
        } else if (chosen) {
            const int slot = analogSlotOf(*record, channel, input, "a search");
            const std::string name = record->ch_list[static_cast<std::size_t>(slot)];
            // The unit is read before the condition is built, so that levels given with a unit are
            // checked against this channel's.
            unit = record->vunit[static_cast<std::size_t>(slot)];
            const search::Condition c = searchCondition(a, unit);
            row = &search::infoOf(c);
            options.samples = analysis::samplesFor(*record, slot, input, range);
            try {
                result = search::find(*record, slot, c, options);
            } catch (const Failure& e) {
                throw Failure(input + ": " + name + ": " + e.what());
            }
        } else {
            const ValueChannel m = computeMath(*record, a.options["--math"]);
            unit = m.unit;
            const search::Condition c = searchCondition(a, unit);
            row = &search::infoOf(c);
            const auto view = analysis::view(m);
            options.samples = analysis::samplesFor(view, m.expression, input, range);
            try {
                result = search::find(view, c, options);
            } catch (const Failure& e) {
                throw Failure(input + ": " + m.expression + ": " + e.what());
            }
        }
        // A signal discards the hits found up to then. Nothing has been printed yet, so stdout
        // holds either the full answer or none of it.
        if (result.stopped) throw Failure(input + ": search stopped by " + StopOnSignal::cause());
        hits = std::move(result.hits);
    }
    for (const auto& h : hits) std::printf("%s\n", hitText(*row, h, unit, json).c_str());
    std::fflush(stdout);
    return hits.empty() ? 1 : 0;
}

}  // namespace cli

namespace cli {

int captureUntil(Args& a, const std::string& resource, const std::array<bool, 4>& ticked, int baud) {
    // The constructor checks the session options, so a misplaced --keep or --budget fails before
    // the instrument is contacted.
    RunHistory kept(a, resource);
    if (!a.has("--out") && !kept.wanted())
        throw UsageError("capture --until needs --out DIR or --session FILE: the record that holds the event is saved there");
    refuseSingleFiles(a, "does not go with --until (the record found is saved to --out)");
    if (a.has("--interval")) throw UsageError("--interval does not go with --until (the record found is saved to --out)");
    const std::string format = folderFormat(a);
    // 0 means no limit: the loop then runs until an event is found, a signal arrives or something
    // fails.
    long limit = 0;
    if (a.has("--count")) {
        limit = toInt(a.options["--count"], "--count");
        if (limit < 1) throw UsageError("--count must be at least 1");
    }
    int channel = 0;
    // Counting down leaves the lowest captured channel as the default: with 2 and 4 ticked,
    // channel is 4 first and then 2.
    for (int ch = 4; ch >= 1; --ch)
        if (ticked[static_cast<std::size_t>(ch - 1)]) channel = ch;
    if (a.has("--search-channel")) {
        channel = toInt(a.options["--search-channel"], "--search-channel");
        // The bounds are tested first, so the index into ticked stays within 0 to 3.
        if (channel < 1 || channel > 4 || !ticked[static_cast<std::size_t>(channel - 1)])
            throw UsageError("--search-channel must be one of the captured --channels: " + a.options["--search-channel"]);
    }
    untilCondition(a, "*");  // a wrong condition costs no connection
    const std::string folder = a.has("--out") ? a.options["--out"] : std::string();
    if (!folder.empty()) frontend::checkFolder(folder);
    kept.checkFolder();

    auto dso = frontend::connect(resource, baud);
    frontend::checkChannels(*dso, ticked, resource);
    const std::string name = "CH" + std::to_string(channel);
    const auto started = std::chrono::steady_clock::now();
    StopOnSignal interrupt;
    // Built at the first record that holds the channel, since its unit is known only then, and
    // reused for the records after it.
    std::optional<search::Condition> c;
    search::Options options;
    // The limit applies to each record by itself. A value below 1 is raised to 1 here, whereas
    // cmdSearch refuses it.
    if (a.has("--max")) options.maxHits = static_cast<std::size_t>(std::max(1, toInt(a.options["--max"], "--max")));
    long searched = 0;
    // r counts captures and searched counts those that held the channel. With --count 5 and one
    // capture lacking it, the loop still ends after five and the message speaks of 4 records.
    for (long r = 1; !limit || r <= limit; ++r) {
        try {
            frontend::captureChannels(*dso, ticked, resource);
        } catch (const job::Stopped&) {
            if (dso->hasSession()) dso->closeIO();
            // The cause is copied before saveAfterStop(), which sets up a StopOnSignal of its own
            // for the writing of the session.
            const std::string cause = StopOnSignal::cause();
            kept.saveAfterStop();
            throw Failure(console::format("%s: stopped by %s; nothing found in %ld records", resource.c_str(),
                                          cause.c_str(), searched));
        }
        // Kept in the history, the record is its own: the next capture fills a fresh one.
        std::shared_ptr<const Record> taken;
        if (kept.wanted() && !dso->record.ch_list.empty()) {
            // The history and this round share the record, so the pointer is copied into add() and
            // not moved: the search below still reads it.
            taken = capture::takeRecord(*dso);
            kept.add(taken, *dso);
        }
        const Record& record = taken ? *taken : dso->record;
        int slot = -1;
        for (std::size_t s = 0; s < record.channelCount(); ++s)
            if (record.ch_list[s] == name) slot = static_cast<int>(s);
        if (slot < 0) continue;  // it never became ready this time: said already
        ++searched;
        const std::string unit = record.vunit[static_cast<std::size_t>(slot)];
        if (!c) c = untilCondition(a, unit);
        search::Result found;
        try {
            found = search::find(record, slot, *c, options);
        } catch (const Failure& e) {
            throw Failure(resource + ": " + name + ": " + e.what());
        }
        if (found.hits.empty()) {
            // The carriage return sends the cursor back to the start of the line, so the next
            // count overwrites this one.
            console::progress(console::format("%8ld records searched\r", searched));
            continue;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::string path;
        if (!folder.empty()) {
            // One stamp serves both the file name and the saver, so the number and time in the two
            // agree.
            const recording::Stamp stamp{recording::firstFreeSequence(folder), recording::Clock::now()};
            path = folder + "/" + recording::baseName(stamp) + "." + format;
            recording::saverFor(format, dso->model, resource)(record, path, stamp);
        }
        // The record is on disk by now and the instrument is released before the results are
        // printed. If the saver throws, no line claims that the record was saved.
        if (dso->connection_status == 1) dso->closeIO();
        console::line(search::foundText(r, seconds));
        if (!path.empty()) console::line("saved " + path.substr(path.rfind('/') + 1));
        const search::ConditionInfo& row = search::infoOf(*c);
        for (const auto& h : found.hits) console::line(hitText(row, h, unit, false));
        const std::string event = a.options["--until"] + " on " + name;
        // The label is not empty, so save() pins the record found as well as showing it. Two hits
        // in record 7 give "glitch=<20ns on CH1: 2 hits in record 7", and the record just before
        // it is labelled "1 before glitch=<20ns on CH1".
        kept.save(console::format("%s: %zu hit%s in record %ld", event.c_str(), found.hits.size(),
                                  found.hits.size() == 1 ? "" : "s", r),
                  [&](long, int before) { return console::format("%d before %s", before, event.c_str()); });
        return 0;
    }
    // Reached only when --count has run out without a hit. The session is written before the
    // throw, so the records survive although the command ends with status 1.
    if (dso->connection_status == 1) dso->closeIO();
    // What was captured is kept all the same: the last records, to look at.
    kept.save("", [](long sequence, int) { return console::format("record %ld", sequence); });
    throw Failure(console::format("%s: nothing found in %ld records", resource.c_str(), searched));
}

}  // namespace cli
