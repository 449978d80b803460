// korvane-cli search: the hits of one condition on one channel of a waveform
// file, one line (or JSON object) each. The exit status tells a script whether
// anything was found: 0 with hits, 1 without.
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/channel_values.h"
#include "analysis/search.h"
#include "decode/engine.h"
#include "driver/console.h"
#include "tools/cli/cli.h"

namespace cli {

namespace search = analysis::search;

namespace {

// The options every condition may take, and the Param bit that allows each.
struct Shared {
    const char* option;
    unsigned param;
};
const Shared kShared[] = {
    {"--level", search::kLevel},         {"--low", search::kBand},   {"--high", search::kBand},
    {"--hysteresis", search::kHysteresis}, {"--polarity", search::kPolarity}, {"--time", search::kTime},
    {"--text", search::kText},
};

std::string valueText(const search::ConditionInfo& row, const search::Hit& h, const std::string& unit) {
    if (!*row.value) return h.text;
    return row.valueUnit == analysis::Unit::Seconds ? analysis::formatSi(h.value, "s") : analysis::formatSi(h.value, unit);
}

void printHit(const search::ConditionInfo& row, const search::Hit& h, const std::string& unit, bool json) {
    const char* polarity = search::polarityName(h.polarity, row.kind);
    if (json) {
        std::string line = console::format("{\"start\": %.12g, \"end\": %.12g, \"condition\": %s", h.start, h.end,
                                           jsonString(row.key).c_str());
        if (row.kind == search::Kind::Decoded) {
            line += ", \"text\": " + jsonString(h.text);
        } else {
            line += ", \"polarity\": " + jsonString(polarity);
            line += console::format(", \"%s\": %.12g", row.value, h.value);
        }
        std::printf("%s}\n", line.c_str());
        return;
    }
    if (row.kind == search::Kind::Decoded)
        std::printf("%.12g %.12g %s %s\n", h.start, h.end, row.key, h.text.c_str());
    else
        std::printf("%.12g %.12g %s %s %s\n", h.start, h.end, row.key, polarity, valueText(row, h, unit).c_str());
}

// The decoded condition: the decode's annotations matched as they come.
std::vector<search::Hit> decodedHits(Args& a, const Dso& record, const std::string& input,
                                     const search::Condition& c, std::size_t maxHits) {
    if (!a.has("--protocol")) throw UsageError("--decoded needs --protocol NAME and --channel ROLE=CHn");
    decode::Request request;
    std::vector<std::pair<std::string, int>> roles;
    try {
        request.stack = decode::parseStack(a.options["--protocol"]);
        roles = parseRoles(a.options["--channel"]);
        if (a.has("--threshold")) request.threshold = decode::parseThreshold(a.options["--threshold"], "--threshold");
    } catch (const decode::InvalidRequest& e) {
        throw BadChoice(e.what());
    }
    if (a.has("--range")) request.times = parseTimeRange(a.options["--range"]);
    for (const auto& [role, ch] : roles) {
        const std::string name = "CH" + std::to_string(ch);
        int slot = -1;
        for (std::size_t s = 0; s < record.channelCount(); ++s)
            if (record.ch_list[s] == name) slot = static_cast<int>(s);
        if (slot < 0) throw Failure(input + ": the file holds no " + name);
        request.channels.emplace_back(role, slot);
    }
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
        if (maxHits && hits.size() >= maxHits) {
            enough = true;
            return;
        }
        search::Annotation x{an.start, an.end, an.first, an.last, an.cls, an.texts};
        if (auto h = search::annotationHit(c, x)) hits.push_back(*h);
    };
    // A signal or enough hits stops the decode at its next chunk.
    std::atomic<bool> stop{false};
    callbacks.progress = [&](std::uint64_t, std::uint64_t) { stop = interrupt.stopFlag().load() || enough.load(); };
    decode::Summary summary;
    try {
        summary = decode::run(record, request, callbacks, stop);
    } catch (const decode::InvalidRequest& e) {
        throw BadChoice(e.what());
    } catch (const decode::Error& e) {
        throw Failure(input + ": " + e.what());
    }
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
    for (const auto& row : search::conditions()) {
        std::string line = console::format("    --%s %s", row.key, row.argument);
        if (line.size() < 53) line.append(53 - line.size(), ' ');
        else line += "  ";
        text += line + row.help + "\n";
    }
    text +=
        "    with --level V, --low V --high V, --hysteresis V (the channel's unit), --polarity\n"
        "    positive|negative|either, --time T; --math EXPR in place of --channel; --decoded\n"
        "    takes --protocol and --channel ROLE=CHn as decode does, and --text PATTERN\n";
    return text;
}

search::Condition searchCondition(const Args& a, const std::string& unit) {
    const search::ConditionInfo* row = nullptr;
    for (const auto& r : search::conditions()) {
        if (!a.has(std::string("--") + r.key)) continue;
        if (row) throw UsageError(std::string("search takes one condition: --") + row->key + " and --" + r.key);
        row = &r;
    }
    if (!row) throw UsageError("search needs a condition (--edge, --glitch, --pulse, --runt, --window, --timeout, --decoded)");
    try {
        search::Condition c = search::conditionFrom(*row, a.options.at(std::string("--") + row->key));
        for (const Shared& s : kShared)
            if (a.has(s.option) && !(row->params & s.param))
                throw UsageError(std::string(s.option) + " does not apply to --" + row->key);
        auto value = [&](const char* option) { return search::parseValue(a.options.at(option), unit, option); };
        if (a.has("--level")) c.level = value("--level");
        if (a.has("--low")) c.low = value("--low");
        if (a.has("--high")) c.high = value("--high");
        if (a.has("--hysteresis")) c.hysteresis = value("--hysteresis");
        if (a.has("--polarity")) c.polarity = search::parsePolarity(a.options.at("--polarity"), "--polarity");
        if (a.has("--time")) c.time = search::parseSeconds(a.options.at("--time"), "--time");
        if (a.has("--text")) c.text = a.options.at("--text");
        search::check(c);
        return c;
    } catch (const search::InvalidCondition& e) {
        throw UsageError(e.what());
    }
}

std::vector<std::string> searchOptions() {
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
    int channel = 0;
    if (a.has("--channel") && !decoded) {
        std::string text = a.options["--channel"];
        if (text.size() == 3 && (text[0] == 'C' || text[0] == 'c') && (text[1] == 'H' || text[1] == 'h')) text = text.substr(2);
        channel = toInt(text, "--channel");
        if (channel < 1 || channel > 4) throw UsageError("--channel is 1 to 4: " + a.options["--channel"]);
    }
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

    std::unique_ptr<Dso> record;
    {
        console::Capture quiet;  // stdout holds the hits alone
        record = load(input);
    }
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
        StopOnSignal interrupt;
        options.stop = &interrupt.stopFlag();
        search::Result result;
        if (channel) {
            const std::string name = "CH" + std::to_string(channel);
            int slot = -1;
            for (std::size_t s = 0; s < record->channelCount(); ++s)
                if (record->ch_list[s] == name) slot = static_cast<int>(s);
            if (slot < 0) throw Failure(input + ": the file holds no " + name);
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
        if (result.stopped) throw Failure(input + ": search stopped by " + StopOnSignal::cause());
        hits = std::move(result.hits);
    }
    for (const auto& h : hits) printHit(*row, h, unit, json);
    std::fflush(stdout);
    return hits.empty() ? 1 : 0;
}

}  // namespace cli
