// korvane-cli: the window's driver, file and plot code for scripts and batch jobs.
#include <QApplication>

#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "files/formats.h"
#include "korvane_version.h"
#include "tools/cli/cli.h"

namespace {

// The lines that name file formats come from the table of formats.
std::string formatLines() {
    // A format with a cliOption lands in exactly one of these two strings: records when it writes
    // records, images otherwise. The loop also fills the lists that the convert lines are built
    // from, so a row added to files::formats() reaches the help text without an edit here.
    std::string records, images, ids;
    std::vector<std::string> readable, written;
    for (const auto& f : files::formats()) {
        if (!f.cliOption.empty()) (f.writesRecords() ? records : images) += " [" + f.cliOption + " FILE]";
        // A readable format needs at least one extension, because front() on an empty list is
        // undefined. Only the first one is shown, so further spellings of the same format do not
        // appear in the help.
        if (f.readable()) readable.push_back(f.extensions.front());
        if (f.writesRecords()) written.push_back(f.label);
    }
    for (const files::Format* f : files::recordingFormats()) ids += (ids.empty() ? "" : "|") + f->id;
    // Descriptions start at column 53. The literals below spell that width out in spaces, and pad
    // gives it to lines that follow a computed piece; searchUsage() pads its rows to the same 53,
    // so a change of width has to be made in all of these places.
    const std::string pad(53, ' ');
    return "  korvane-cli capture RESOURCE [--channels 1,3] [--baud N]" + records + "\n"
           "                             " + images + "\n"
           "  korvane-cli capture RESOURCE --count N --out DIR [--interval SECONDS] [--format " + ids + "] [--channels 1,3]\n" +
           pad + "N captures saved to DIR, one file each\n"
           "  korvane-cli capture RESOURCE --until CONDITION=ARG --out DIR [--search-channel N] [--count N] [--channels 1,3]\n"
           "                      [--format " + ids + "] [--level V] [--low V --high V] [--hysteresis V] [--polarity P] [--time T]\n"
           "                                                     captures until a record holds the event (as search\n"
           "                                                     finds it: --until glitch=<20ns), saves that record\n"
           "                                                     to DIR and says \"found in record N after T\"\n"
           "  korvane-cli capture RESOURCE --count N|--until CONDITION=ARG --session FILE.korvane [--keep N] [--budget MB]\n"
           "                      [--out DIR] ...                the run's records kept within MB (default a quarter\n"
           "                                                     of memory), then a session: the last record on show,\n"
           "                                                     the N before it pinned, the event's record pinned\n"
           "                                                     with what was found\n"
           "  korvane-cli screen RESOURCE --png FILE             the instrument's screen as an 800 x 480 PNG\n"
           "  korvane-cli convert INPUT OUTPUT                   any readable waveform file (" + files::listed(readable, ", ") +
           ")\n" + pad + "to " + files::listed(written) + ", as OUTPUT's extension names\n"
           "  korvane-cli convert INPUT --show                   the file's sample rate, channels and lengths;\n" +
           pad + "of a session (.korvane), its records\n" +
           "  (any INPUT: a session FILE.korvane is its record on show, FILE.korvane:N its pinned record N)\n";
}

// The search conditions' lines come from their table too.
std::string usage() {
    // Neighbouring literals are joined before any + is applied, so a + is needed only next to a
    // std::string; one placed between two bare literals would not compile. The inserted pieces end
    // in a newline of their own, which lets the following line start at column 0.
    return "usage:\n"
           "  korvane-cli list                                   resources the selection window would offer\n" +
           formatLines() +
           "  korvane-cli render INPUT OUTPUT.png [--size WxH] [--range T0:T1] [--math EXPR] [--reference FILE]\n"
           "                                                     a waveform file drawn as the window draws it,\n"
           "                                                     only the times T0 to T1 (seconds) with --range;\n"
           "                                                     a math channel, a reference drawn behind\n"
           "  korvane-cli measure INPUT [--channels 1,SDA] [--range T0:T1] [--math EXPR] [--reference FILE] [--json]\n"
           "                                                     measurements of each channel (JSON: SI units, null\n"
           "                                                     when not measurable), of the math channel and of\n"
           "                                                     the reference's channels\n"
           "  korvane-cli spectrum INPUT OUTPUT.csv [--channel CH | --math EXPR] [--reference FILE]\n"
           "                       [--window rect|hann|blackman-harris|flattop] [--size N] [--range T0:T1]\n"
           "                                                     a channel's magnitude spectrum in dBV (beside it\n"
           "                                                     the same channel of the reference)\n"
           "  korvane-cli math INPUT EXPR OUTPUT.h5|OUTPUT.csv   a math channel (\"CH1-CH2\", \"lowpass(CH1, 1e6)\"):\n"
           "                                                     the record and the channel M1 as HDF5, or the\n"
           "                                                     channel alone as CSV (time, value)\n"
           "  korvane-cli decode INPUT --protocol NAME[:opt=value,...][/NAME...] --channel ROLE=CH[,ROLE=CH]\n"
           "                     [--threshold V|LOW:HIGH] [--range T0:T1] [--annotations CLASS,...] [--json]\n"
           "                                                     protocol decoding: START END DECODER CLASS TEXT\n"
           "                                                     per annotation (times in seconds)\n"
           "  korvane-cli decode --list                          the decoders, their channels and options\n" +
           cli::searchUsage() + "  korvane-cli --help | --version\n";
}

// Qt's own notices (runtime folders, fonts) are not ours to report: stderr
// carries one line per failure, so only Qt's critical messages pass.
void quietQtMessages(QtMsgType type, const QMessageLogContext&, const QString& text) {
    // Debug, info and warning messages are dropped. After a fatal message Qt ends the process once
    // this handler returns, so the text has to go out here.
    if (type == QtCriticalMsg || type == QtFatalMsg) std::fprintf(stderr, "%s\n", qPrintable(text));
}

}  // namespace

// Commands return their exit status or throw, and the handlers at the end turn each exception into
// a line on stderr with status 2 for a wrong command line and 1 for other failures.
int main(int argc, char** argv) {
    // Drawing needs widgets but never a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Without a command the help is an error message: stderr and status 2. Asked for with --help,
    // the same text goes to stdout with status 0, so it can be piped. This test also has to come
    // before argv[1] is read.
    if (argc < 2) {
        std::fputs(usage().c_str(), stderr);
        return 2;
    }
    const std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h") {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
    if (cmd == "--version") {
        std::printf("korvane-cli %s\n", KORVANE_VERSION);
        return 0;
    }
    // Installed before QApplication is constructed, so that messages from Qt's own start-up pass
    // through the filter too.
    qInstallMessageHandler(quietQtMessages);
    // With a count of 1 Qt sees the program name alone and cannot take a command's options for its
    // own. QApplication keeps a reference to this variable, so it is declared before app and
    // outlives it.
    int qargc = 1;
    // decode draws nothing: it starts without the widget machinery.
    std::unique_ptr<QApplication> app;
    if (cmd != "decode" && cmd != "search") app = std::make_unique<QApplication>(qargc, argv);
    try {
        if (cmd == "list") return cli::cmdList(argc);
        if (cmd == "capture") return cli::cmdCapture(argc, argv);
        if (cmd == "screen") return cli::cmdScreen(argc, argv);
        if (cmd == "convert") return cli::cmdConvert(argc, argv);
        if (cmd == "render") return cli::cmdRender(argc, argv);
        if (cmd == "measure") return cli::cmdMeasure(argc, argv);
        if (cmd == "spectrum") return cli::cmdSpectrum(argc, argv);
        if (cmd == "math") return cli::cmdMath(argc, argv);
        if (cmd == "decode") return cli::cmdDecode(argc, argv);
        if (cmd == "search") return cli::cmdSearch(argc, argv);
        throw cli::UsageError("unknown command " + cmd);
    } catch (const cli::BadChoice& e) {
        // The message stands alone here, without the usage text, though the status is the same 2
        // as for a usage error.
        std::fprintf(stderr, "korvane-cli: %s\n", e.what());
        return 2;
    } catch (const cli::UsageError& e) {
        std::fprintf(stderr, "korvane-cli: %s\n%s", e.what(), usage().c_str());
        return 2;
    } catch (const std::bad_alloc&) {
        // std::bad_alloc is itself a std::exception, so this handler has to stand before the
        // general one to be reached.
        std::fprintf(stderr, "korvane-cli: out of memory\n");
        return 1;
    } catch (const std::exception& e) {
        // Status 1 is also what cmdSearch returns when it finds no hits; a script tells the two
        // apart by the line on stderr.
        std::fprintf(stderr, "korvane-cli: %s\n", e.what());
        return 1;
    }
}
