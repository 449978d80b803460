// korvane-cli math, and the math channels and references the other commands
// take (--math, --reference).
#include <charconv>
#include <cstdio>

#include "analysis/math_expr.h"
#include "driver/console.h"
#include "driver/job.h"
#include "files/wavefile_io.h"
#include "tools/cli/cli.h"

namespace cli {

namespace {

// A CSV field, quoted when it holds a comma or a quote ("lowpass(CH1, 1e6)").
std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Time and value a line, the value in the fewest digits that read back as the same float.
void writeMathCsv(const ValueChannel& m, const std::string& file) {
    wavefile::ReplacingFile out(file);
    {
        wavefile::OutBuffer buffer(out);
        buffer.put("Time (s)," + csvField(m.expression + " (" + m.unit + ")") + "\n");
        char line[96];
        for (std::size_t i = 0; i < m.values.size(); ++i) {
            if (i % (std::size_t(1) << 20) == 0) job::throwIfStopped();
            int n = std::snprintf(line, sizeof line, "%.10g,", m.time(static_cast<double>(i)));
            n = static_cast<int>(std::to_chars(line + n, line + sizeof line - 1, m.values[i]).ptr - line);
            line[n++] = '\n';
            buffer.put(std::string_view(line, static_cast<std::size_t>(n)));
        }
        buffer.flush();
    }
    out.commit();
}

}  // namespace

ValueChannel computeMath(const Record& record, const std::string& expression, const std::string& name) {
    try {
        // A command that stops on a signal stops the evaluation too, between its blocks.
        return math::evaluate(expression, record, name, {0, StopOnSignal::activeFlag()});
    } catch (const math::Error& e) {
        throw Failure("\"" + expression + "\": " + e.what());
    } catch (const math::Cancelled&) {
        throw job::Stopped();
    }
}

int cmdMath(int argc, char** argv) {
    Args a = parse(argc, argv, 2, {});
    if (a.positional.size() != 3) throw UsageError("math takes INPUT \"EXPR\" OUTPUT.h5 or OUTPUT.csv");
    const std::string &input = a.positional[0], &expression = a.positional[1], &output = a.positional[2];
    // The expression is checked before the file is read: a typing error costs no load.
    try {
        math::Expression::parse(expression);
    } catch (const math::Error& e) {
        throw Failure("\"" + expression + "\": " + e.what());
    }
    StopOnSignal interrupt;
    ValueChannel m;
    try {
        auto dso = load(input);
        m = computeMath(*dso, expression, "M1");
        if (hdf5file::isHdf5Name(output)) {
            hdf5file::Source source;
            if (hdf5file::isHdf5Name(input)) source = hdf5file::readSource(input);
            try {
                hdf5file::write(output, *dso, source, {}, {&m});
            } catch (const job::Stopped&) {
                throw;
            } catch (const std::exception& e) {
                throw Failure(e.what());
            }
        } else {
            writeMathCsv(m, output);
        }
    } catch (const job::Stopped&) {
        throw Failure(output + ": math stopped by " + StopOnSignal::cause() + "; nothing was written");
    }
    console::line(console::format("Saved %s = %s (%s) to %s.", m.name.c_str(), expression.c_str(), m.unit.c_str(),
                                  output.c_str()));
    return 0;
}

}  // namespace cli
