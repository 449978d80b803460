// korvane-cli decode: protocol decoding of a waveform file's channels, one
// line (or JSON object) per annotation, and the list of the decoders.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decode/engine.h"
#include "driver/console.h"
#include "tools/cli/cli.h"

namespace cli {
namespace {

// Keeps empty items: "a,,b" gives three, and empty text gives one empty item. Callers that cannot
// use them have to check.
std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = text.find(by, pos);
        out.push_back(text.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
        if (at == std::string::npos) return out;
        pos = at + 1;
    }
}

// "V" or "LOW:HIGH" in the channel's unit, read as the window reads it.
decode::Threshold parseThreshold(const std::string& text) {
    // Turned into a UsageError here, before the handler at the end of cmdDecode could make it a
    // BadChoice: a malformed threshold is a fault of the command line's form, not a choice the
    // decoders lack.
    try {
        return decode::parseThreshold(text, "--threshold");
    } catch (const decode::InvalidRequest& e) {
        throw UsageError(e.what());
    }
}

// An option "parity" with default "none" and three values reads "parity=none (none|odd|even)";
// without listed values the bracket is left out.
std::string optionText(const decode::OptionInfo& o) {
    std::string out = o.id + "=" + o.defaultValue;
    if (!o.values.empty()) {
        std::string values;
        for (const auto& v : o.values) values += (values.empty() ? "" : "|") + v;
        out += " (" + values + ")";
    }
    return out;
}

// Prints the catalogue without opening a file. Decoders that do not take logic get a line with the
// inputs they stack on; channels and options appear only where there are some.
int list() {
    const auto& all = decode::catalogue();
    for (const auto& d : all) {
        std::printf("%s  %s: %s\n", d.id.c_str(), d.name.c_str(), d.longname.c_str());
        if (!d.takesLogic()) std::printf("  stacks on: %s\n", decode::joined(d.inputs).c_str());
        if (!d.channels.empty()) {
            std::string channels;
            for (const auto& c : d.channels) channels += (channels.empty() ? "" : ", ") + c.id + (c.required ? "" : " (optional)");
            std::printf("  channels: %s\n", channels.c_str());
        }
        if (!d.options.empty()) {
            std::string options;
            for (const auto& o : d.options) options += (options.empty() ? "" : ", ") + optionText(o);
            std::printf("  options: %s\n", options.c_str());
        }
        std::vector<std::string> classes;
        for (const auto& a : d.annotations) classes.push_back(a.id);
        std::printf("  annotations: %s\n", decode::joined(classes).c_str());
    }
    return 0;
}

// One annotation per line: start, end, decoder, class, text. The text comes last because it may
// contain spaces. Only the first of the annotation's texts is shown.
void printLine(const decode::Annotation& a) {
    const std::string text = a.texts.empty() ? "" : a.texts.front();
    std::printf("%.12g %.12g %s %s %s\n", a.start, a.end, a.decoder.c_str(), a.cls.c_str(), text.c_str());
}

// One object per line, so the output can be read while decoding runs. "text" repeats the first
// entry of "texts", or is empty when there are none; the strings go through jsonString, which adds
// the quotes.
void printJson(const decode::Annotation& a) {
    std::string texts;
    for (const auto& t : a.texts) texts += (texts.empty() ? "" : ", ") + jsonString(t);
    std::printf("{\"start\": %.12g, \"end\": %.12g, \"decoder\": %s, \"class\": %s, \"text\": %s, \"texts\": [%s]}\n",
                a.start, a.end, jsonString(a.decoder).c_str(), jsonString(a.cls).c_str(),
                jsonString(a.texts.empty() ? "" : a.texts.front()).c_str(), texts.c_str());
}

}  // namespace

// "rx=1,tx=2" gives the pairs rx, 1 and tx, 2. The split is at the first equals sign, so a channel
// name may contain another. A missing role or channel is refused, and so is an empty item. Whether
// the names exist is left to the later checks.
std::vector<std::pair<std::string, std::string>> parseRoles(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& item : split(text, ',')) {
        const auto eq = item.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == item.size())
            throw UsageError("--channel takes ROLE=CH[,ROLE=CH] (a channel's number or name): " + item);
        out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
    return out;
}

// Replaces the request's channels with the ones this record has. The clear is needed because
// cmdDecode has already filled the list with placeholders of -1 to check the roles; without it
// they would stay in front of the real lines.
void playRoles(decode::Request& request, const std::vector<std::pair<std::string, std::string>>& roles, const Record& record,
               const std::string& input) {
    request.channels.clear();
    for (const auto& [role, channel] : roles) {
        const ChannelChoice c = channelOf(record, channel, input);
        request.channels.emplace_back(role, decode::Line(c.logic, c.index));
    }
}

// Checks the request, loads the file, then decodes it and prints annotations as they come. --json
// and --list have no value, so they are taken out before parse, which wants one for each option.
int cmdDecode(int argc, char** argv) {
    std::vector<char*> rest;
    bool json = false, listing = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i >= 2 && arg == "--json") json = true;
        else if (i >= 2 && arg == "--list") listing = true;
        else rest.push_back(argv[i]);
    }
    Args a = parse(static_cast<int>(rest.size()), rest.data(), 2,
                   {"--protocol", "--channel", "--threshold", "--range", "--annotations"});
    // Spans the whole command so that an InvalidRequest from parsing the stack, checking the roles
    // or the run itself ends as a BadChoice.
    try {
        if (listing) {
            if (!a.positional.empty() || !a.options.empty() || json) throw UsageError("decode --list takes nothing else");
            return list();
        }
        if (a.positional.size() != 1) throw UsageError("decode takes one INPUT");
        if (!a.has("--protocol")) throw UsageError("decode needs --protocol NAME");
        if (!a.has("--channel")) throw UsageError("decode needs --channel ROLE=CH");
        const std::string input = a.positional[0];

        decode::Request request;
        request.stack = decode::parseStack(a.options["--protocol"]);
        const auto roles = parseRoles(a.options["--channel"]);
        if (a.has("--threshold")) request.threshold = parseThreshold(a.options["--threshold"]);
        if (a.has("--range")) request.times = parseTimeRange(a.options["--range"]);
        if (a.has("--annotations")) request.classes = split(a.options["--annotations"], ',');
        // The roles and classes are checked against the decoders before the
        // file is read; the channels, once the file names its channels.
        for (const auto& role : roles) request.channels.emplace_back(role.first, -1);
        decode::checkRoles(request);

        std::unique_ptr<Record> record;
        if (json) {
            // Ends with this block, before decoding starts, so the annotations themselves are not
            // captured.
            console::Capture quiet;  // stdout holds the objects alone
            record = load(input);
        } else {
            record = load(input);
        }
        playRoles(request, roles, *record, input);

        // Installed after the load, so it covers the decoding alone. The run is given the flag to
        // watch and reports a stop in its summary instead of throwing.
        StopOnSignal interrupt;
        decode::Callbacks callbacks;
        callbacks.annotation = json ? printJson : printLine;
        decode::Summary summary;
        // InvalidRequest is passed on first, so that it reaches the outer handler and is not
        // reported as a failure of the input file.
        try {
            summary = decode::run(*record, request, callbacks, interrupt.stopFlag());
        } catch (const decode::InvalidRequest&) {
            throw;
        } catch (const decode::Error& e) {
            throw Failure(input + ": " + e.what());
        }
        // Sends out the annotations already printed before a stop is reported, so they are not
        // left in the buffer behind the message.
        std::fflush(stdout);
        if (summary.stopped) throw Failure(input + ": decoding stopped by " + StopOnSignal::cause());
        return 0;
    } catch (const decode::InvalidRequest& e) {
        throw BadChoice(e.what());
    }
}

}  // namespace cli
