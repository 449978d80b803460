// Capture-side benchmark cases, each timing only the work inside this process
// and printing "seconds=<best>" (and other key=value figures):
//   bench_capture capture PORT REPEATS       Korvane's capture of CH1 from korvane-sim
//   bench_capture recv PORT REPEATS          the same exchange with a plain recv loop (the limit)
//   bench_capture rss PORT                   one capture; peak resident memory in MB
//   bench_capture screen-dump PORT FILE      saves one screen block for the decode cases
//   bench_capture screen FILE REPEATS        decodes that block
//   bench_capture continuous PORT SECONDS    continuous capture through the main window
//   bench_capture hunt PORT SECONDS          continuous capture with and without a glitch search
//                                            stopping on the event (rounds of each, alternating)
//   bench_capture stall PORT                 the GUI thread's longest stall during a 4-channel capture
//   bench_capture history PORT SECONDS       continuous capture with the history kept and with it off
//                                            (rounds of each, alternating)
//   bench_capture trend-stall PORT SECONDS   the GUI thread's longest stall during continuous capture
//                                            with Trends open, and with it closed
//   bench_capture choose PORT                choosing a 4-channel capture from the history until drawn,
//                                            zoomed in and at Home
//   bench_capture record PORT COUNT DIR [ROUNDS]
//                                            4-channel captures without and with recording HDF5 into DIR
//   bench_capture soak PORT COUNT            COUNT captures in a row; resident memory after
//                                            the 1000th and after the last, and the growth
#include <QApplication>
#include <QCheckBox>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <qcustomplot.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/capture_sequence.h"
#include "analysis/history.h"
#include "app/main_window.h"
#include "app/panels/trend_panel.h"
#include "driver/recorder.h"
#include "driver/resources.h"
#include "driver/console.h"
#include "driver/dso.h"
#include "driver/visa/resource_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string socketName(const std::string& port) { return "TCPIP0::127.0.0.1::" + port + "::SOCKET"; }

std::unique_ptr<Dso> connectDso(const std::string& port) {
    visa::ResourceManager rm;
    auto session = openSession(&rm, socketName(port), kDefaultBaudRate);
    auto dso = std::make_unique<Dso>(std::move(session));
    if (dso->connection_status != 1) throw std::runtime_error("simulator not recognised");
    return dso;
}

// Counts data queries so the continuous case knows how many captures ran.
class CountingSession : public visa::Session {
public:
    explicit CountingSession(std::unique_ptr<visa::Session> inner)
        : visa::Session(inner->resource_name), inner_(std::move(inner)) {}
    long captures = 0;

protected:
    void send(std::string_view t) override {
        if (t.find(":MEM?") != std::string_view::npos) ++captures;
        inner_->write(t);
    }
    std::string readMessage(Clock::time_point) override { return inner_->read(); }
    Received receiveSome(char* d, std::size_t n, Clock::time_point) override { return {inner_->readInto(d, n), false}; }
    void clearTransport() override { inner_->clear(); }
    void closeTransport() override { inner_->closeIO(); }

private:
    std::unique_ptr<visa::Session> inner_;
};

// The main window on the simulator at `port`, its session counting the captures.
struct CountedWindow {
    explicit CountedWindow(const std::string& port) {
        auto counting = std::make_unique<CountingSession>(openSession(&rm, socketName(port), kDefaultBaudRate));
        counter = counting.get();
        window = std::make_unique<Window>(QString::fromStdString(socketName(port)), std::move(counting));
    }
    visa::ResourceManager rm;
    const CountingSession* counter = nullptr;
    std::unique_ptr<Window> window;
};

int caseCapture(const std::string& port, int repeats) {
    auto dso = connectDso(port);
    double best = 1e9;
    for (int r = 0; r < repeats; ++r) {
        auto t0 = Clock::now();
        dso->record.ch_list.clear();
        if (dso->getRawData(1) != 0) throw std::runtime_error("capture failed");
        best = std::min(best, since(t0));
    }
    std::printf("seconds=%.6f\npoints=%lld\n", best, *dso->record.points_num);
    return 0;
}

int caseRss(const std::string& port) {
    auto dso = connectDso(port);
    dso->record.ch_list.clear();
    if (dso->getRawData(1) != 0) throw std::runtime_error("capture failed");
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // Both in MB of 10^6 bytes (ru_maxrss counts KiB).
    std::printf("peak_mb=%.1f\npayload_mb=%.1f\n", ru.ru_maxrss * 1024.0 / 1e6, *dso->record.points_num * 2 / 1e6);
    return 0;
}

// The same exchange as a capture of CH1, with nothing but send/recv.
int caseRecv(const std::string& port, int repeats) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto send = [&](const std::string& s) { ::send(fd, s.data(), s.size(), 0); };
    std::string pending;
    // Receives until `pending` holds at least n bytes.
    auto fill = [&](std::size_t n) {
        char buf[65536];
        while (pending.size() < n) {
            ssize_t k = ::recv(fd, buf, sizeof buf, 0);
            if (k <= 0) throw std::runtime_error("recv");
            pending.append(buf, static_cast<size_t>(k));
        }
    };
    auto readLine = [&]() {
        std::size_t lf;
        while ((lf = pending.find('\n')) == std::string::npos) fill(pending.size() + 1);
        std::string line = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        return line;
    };
    std::vector<char> block;
    double best = 1e9;
    for (int r = 0; r < repeats; ++r) {
        auto t0 = Clock::now();
        send(":HEAD ON\n");
        send(":ACQ1:STAT?\n");
        readLine();
        send(":ACQ1:MEM?\n");
        readLine();  // the header text
        fill(2);
        size_t digits = static_cast<size_t>(pending[1] - '0');
        fill(2 + digits);
        size_t total = std::stoull(pending.substr(2, digits)) + 2 + digits + 1;
        block.resize(total);
        size_t have = std::min(pending.size(), total);
        std::memcpy(block.data(), pending.data(), have);
        pending.erase(0, have);
        while (have < total) {
            ssize_t k = ::recv(fd, block.data() + have, total - have, 0);
            if (k <= 0) throw std::runtime_error("recv");
            have += static_cast<size_t>(k);
        }
        best = std::min(best, since(t0));
    }
    ::close(fd);
    std::printf("seconds=%.6f\nbytes=%zu\n", best, block.size());
    return 0;
}

int caseScreenDump(const std::string& port, const std::string& file) {
    auto dso = connectDso(port);
    dso->write(":DISP:OUTP?");
    dso->getBlockData();
    std::ofstream(file, std::ios::binary).write(dso->inBuffer.data(), static_cast<std::streamsize>(dso->inBuffer.size()));
    return 0;
}

int caseScreen(const std::string& file, int repeats) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Dso dso;
    dso.headerlen = 2 + (block.at(1) - '0');
    double best = 1e9;
    for (int r = 0; r < repeats; ++r) {
        dso.inBuffer = block;  // the copy stays outside the timing
        auto t0 = Clock::now();
        dso.ImageDecode();
        best = std::min(best, since(t0));
    }
    std::printf("seconds=%.6f\nwidth=%d\n", best, dso.im->width());
    return 0;
}

// Resident memory of this process now, in MB.
double residentMb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// Captures in a row as continuous capture makes them: each record is handed
// on whole while the next one is captured, and released after it.
int caseSoak(const std::string& port, long count) {
    auto dso = connectDso(port);
    std::shared_ptr<const Record> shown;
    double atThousand = 0;
    for (long i = 1; i <= count; ++i) {
        dso->record.ch_list.clear();
        if (dso->getRawData(1) != 0) throw std::runtime_error("capture " + std::to_string(i) + " failed");
        shown = capture::takeRecord(*dso);
        if (i == std::min(1000L, count)) atThousand = residentMb();
    }
    const double last = residentMb();
    std::printf("rss_1000_mb=%.2f\nrss_last_mb=%.2f\ngrowth_percent=%.3f\ncaptures=%ld\n", atThousand, last,
                100.0 * (last - atThousand) / atThousand, count);
    return 0;
}

// Captures of all four channels in a row, without and with every record
// handed to a recorder writing HDF5 files into `folder`, as continuous capture
// does with recording on: each record is taken from the driver whole, as the
// window and the module take it. A recorded series ends when its last file is
// written; files are removed as they complete, so the folder never fills. The
// two kinds of series alternate, each figure the best of `rounds`.
int caseRecord(const std::string& port, int count, const std::string& folder, int rounds) {
    auto dso = connectDso(port);
    const std::array<bool, 4> all{true, true, true, true};
    auto series = [&](recording::Recorder* recorder) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            capture::captureRawChannels(*dso, all, dso->chnum);
            if (dso->record.ch_list.size() != 4) throw std::runtime_error("capture failed");
            std::shared_ptr<const Record> record = capture::takeRecord(*dso);
            if (recorder && !recorder->submit(std::move(record), recording::Clock::now()))
                throw std::runtime_error("recording stopped: " + recorder->failure().value_or("a limit"));
        }
        if (recorder) recorder->drain();
        return since(t0);
    };
    series(nullptr);  // buffers and caches warm for both kinds
    recording::Options options;
    options.folder = folder;
    options.extension = "h5";
    std::uint64_t bytes = 0;
    recording::Recorder recorder(options, recording::saverFor("h5", dso->model, socketName(port)),
                                 [&](const recording::Event& e) {
                                     if (e.kind != recording::Event::Saved) return;
                                     bytes = e.bytes;
                                     std::remove(e.path.c_str());
                                 });
    double plain = 1e9, recorded = 1e9;
    for (int r = 0; r < rounds; ++r) {
        plain = std::min(plain, series(nullptr));
        recorded = std::min(recorded, series(&recorder));
    }
    if (auto why = recorder.failure()) throw std::runtime_error(*why);
    std::printf("seconds=%.6f\npeer=%.6f\ncaptures=%d\nmb_written=%.1f\n", recorded, plain, count, bytes / 1e6);
    return 0;
}

int caseContinuous(int argc, char** argv, const std::string& port, double seconds) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    CountedWindow counted(port);
    Window& w = *counted.window;
    const CountingSession* counter = counted.counter;
    w.show();  // the canvas paints every record, as on a desk
    w.continuousBtn->setChecked(true);
    long before = 0;
    Clock::time_point t0;
    // Let the first capture warm up, then count for `seconds`.
    QTimer::singleShot(500, [&] {
        before = counter->captures;
        t0 = Clock::now();
        QTimer::singleShot(static_cast<int>(seconds * 1000), [&] {
            double elapsed = since(t0);
            long n = counter->captures - before;
            std::printf("captures_per_second=%.2f\nseconds=%.6f\n", n / elapsed, elapsed / std::max(1L, n));
            app.quit();
        });
    });
    w.manualCapture();
    return app.exec();
}

// Continuous capture through the main window for `seconds` in four rounds,
// the first and third without something (`use(false)`), the others with it:
// the best captures per second of each. The first capture warms up first.
struct Rounds {
    double without = 0, with = 0;
};
Rounds alternate(QApplication& app, Window& w, const CountingSession& counter, double seconds,
                 const std::function<void(bool)>& use, const std::function<void()>& afterWith = {}) {
    Rounds best;
    long before = 0;
    Clock::time_point t0;
    int round = 0;
    const int rounds = 4;
    std::function<void()> next = [&] {
        if (round > 0) {
            const double rate = (counter.captures - before) / since(t0);
            double& b = (round % 2) ? best.without : best.with;
            b = std::max(b, rate);
            if (round % 2 == 0 && afterWith) afterWith();
        }
        if (round == rounds) {
            app.quit();
            return;
        }
        use(round % 2 == 1);
        ++round;
        before = counter.captures;
        t0 = Clock::now();
        QTimer::singleShot(static_cast<int>(seconds * 1000 / rounds), next);
    };
    QTimer::singleShot(500, next);
    w.manualCapture();
    app.exec();
    return best;
}

// Without a hunt and with one (a glitch search of CH1 stopping on a hit,
// which a clean simulator never gives), in turns.
int caseHunt(int argc, char** argv, const std::string& port, double seconds) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    CountedWindow counted(port);
    Window& w = *counted.window;
    const CountingSession* counter = counted.counter;
    w.show();
    w.continuousBtn->setChecked(true);
    Acquisition::Hunt hunt;
    hunt.channel = "CH1";
    hunt.condition = analysis::search::conditionFrom(*analysis::search::conditionNamed("glitch"), "<20ns");
    hunt.condition.level = 0.0;
    const Rounds r = alternate(app, w, *counter, seconds, [&](bool on) {
        w.acquisition->setHunt(on ? std::optional<Acquisition::Hunt>(hunt) : std::nullopt);
    });
    std::printf("captures_per_second=%.2f\npeer=%.2f\n", r.with, r.without);
    return 0;
}

// A 10 ms timer in the window's event loop: the longest gap between its ticks,
// from the Capture click until the record is drawn, is the longest stall.
int caseStall(int argc, char** argv, const std::string& port) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    visa::ResourceManager rm;
    Window w(QString::fromStdString(socketName(port)), openSession(&rm, socketName(port), kDefaultBaudRate));
    w.show();
    for (QCheckBox* box : {w.ch1checkBox, w.ch2checkBox, w.ch3checkBox, w.ch4checkBox}) box->setChecked(true);
    double longest = 0, beforeHandOver = 0, captureSeconds = 0;
    bool handedOver = false;
    QElapsedTimer gap, whole;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const double g = gap.nsecsElapsed() / 1e9;
        longest = std::max(longest, g);
        if (!handedOver) beforeHandOver = std::max(beforeHandOver, g);
        gap.restart();
    });
    QObject::connect(w.acquisition.get(), &Acquisition::recordChanged, &w, [&] {
        // The draw ran in this handler; the gap that ends after it is counted in longest.
        handedOver = true;
        captureSeconds = whole.nsecsElapsed() / 1e9;
        QTimer::singleShot(100, [&] { app.quit(); });
    });
    QTimer::singleShot(200, [&] {
        probe.start(10);
        gap.start();
        whole.start();
        w.captureBtn->click();
    });
    app.exec();
    if (w.record()->ch_list.size() != 4) throw std::runtime_error("the capture did not deliver four channels");
    std::printf("seconds=%.6f\nbefore_hand_over=%.6f\ncapture_seconds=%.6f\n", longest, beforeHandOver,
                captureSeconds);
    return 0;
}

// With the history kept (its default budget) and with it off (a budget of 0:
// only the record on show is held), in turns.
int caseHistory(int argc, char** argv, const std::string& port, double seconds) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    CountedWindow counted(port);
    Window& w = *counted.window;
    const CountingSession* counter = counted.counter;
    w.show();
    w.continuousBtn->setChecked(true);
    const std::uint64_t budget = History::defaultBudget();
    std::size_t held = 0;
    const Rounds r = alternate(
        app, w, *counter, seconds, [&](bool on) { w.acquisition->setHistoryBudget(on ? budget : 0); },
        [&] { held = std::max(held, w.acquisition->history().size()); });
    std::printf("captures_per_second=%.2f\npeer=%.2f\nheld=%zu\n", r.with, r.without, held);
    return 0;
}

// The GUI thread's longest stall during continuous capture with Trends open
// (the frequency of CH1 over every record of the history, each measured as it
// arrives): a 10 ms timer in the window's event loop, the longest gap between
// its ticks. The same run with the Trends dock closed is the peer.
int caseTrendStall(int argc, char** argv, const std::string& port, double seconds) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    visa::ResourceManager rm;
    Window w(QString::fromStdString(socketName(port)), openSession(&rm, socketName(port), kDefaultBaudRate));
    w.resize(1280, 800);
    w.show();
    w.continuousBtn->setChecked(true);
    double longest[2] = {0, 0};  // closed, open
    std::size_t points = 0, records = 0;
    int phase = -1;
    QElapsedTimer gap;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const double g = gap.nsecsElapsed() / 1e9;
        if (phase >= 0) longest[phase] = std::max(longest[phase], g);
        gap.restart();
    });
    std::function<void()> next = [&] {
        if (phase == 1) {
            points = w.trendPanel->points().size();
            records = w.acquisition->history().size();
            w.captureBtn->click();  // stop
            QTimer::singleShot(200, [&] { app.quit(); });
            phase = -1;
            return;
        }
        ++phase;
        if (phase == 1) {
            w.trendDock->show();
            w.trendDock->raise();
        }
        gap.restart();
        QTimer::singleShot(static_cast<int>(seconds * 1000 / 2), next);
    };
    QTimer::singleShot(500, [&] {  // the first capture warms up
        probe.start(10);
        gap.start();
        next();
    });
    w.manualCapture();
    app.exec();
    if (points < 2) throw std::runtime_error("Trends drew no points");
    std::printf("seconds=%.6f\npeer=%.6f\ntrend_points=%zu\nrecords=%zu\n", longest[1], longest[0], points, records);
    return 0;
}

// Two captures of all four channels in the window's history, each with the
// summary its arrival made; then records chosen from the history, one and the
// other in turn, each timed from the choice until the window has drawn it (the
// events it posted handled): with the view zoomed to a tenth of the record
// (the view is kept, as for every capture of that time base), then at Home.
// The best and the worst of ten choices each, against one frame at 60 Hz.
int caseChoose(int argc, char** argv, const std::string& port) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    visa::ResourceManager rm;
    Window w(QString::fromStdString(socketName(port)), openSession(&rm, socketName(port), kDefaultBaudRate));
    w.resize(1280, 800);
    w.show();
    for (QCheckBox* box : {w.ch1checkBox, w.ch2checkBox, w.ch3checkBox, w.ch4checkBox}) box->setChecked(true);
    for (int k = 0; k < 2; ++k) {
        const std::size_t before = w.acquisition->history().size();
        w.manualCapture();
        while (w.acquisition->history().size() == before || w.acquisition->busy())
            app.processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    const auto& entries = w.acquisition->history().entries();
    if (entries.size() != 2 || !entries[0].summary || entries[0].record->channelCount() != 4)
        throw std::runtime_error("the history does not hold two captures of four channels with their summaries");
    const long sequences[2] = {entries[0].sequence, entries[1].sequence};
    const std::size_t points = entries[0].record->iWave[0].size();
    auto choices = [&](double& best, double& worst) {
        best = 1e9;
        worst = 0;
        for (int i = 0; i < 10; ++i) {
            const auto t0 = Clock::now();
            if (!w.acquisition->choose(sequences[i % 2])) throw std::runtime_error("choosing failed");
            app.processEvents();
            const double t = since(t0);
            best = std::min(best, t);
            worst = std::max(worst, t);
        }
    };
    // Zoomed as a user would with the wheel: a tenth of the record, in its middle.
    const QCPRange home = w.canvas->xAxis->range();
    w.canvas->xAxis->setRange(home.center() - home.size() / 20, home.center() + home.size() / 20);
    w.canvas->replot();
    app.processEvents();
    double zoomed = 0, zoomedWorst = 0, atHome = 0, homeWorst = 0;
    choices(zoomed, zoomedWorst);
    if (w.canvas->xAxis->range().size() > home.size() / 5) throw std::runtime_error("the zoomed view was not kept");
    w.homeBtn->click();
    app.processEvents();
    choices(atHome, homeWorst);
    std::printf("seconds=%.6f\nworst=%.6f\nhome=%.6f\nhome_worst=%.6f\npeer=%.6f\npoints=%zu\n", zoomed,
                zoomedWorst, atHome, homeWorst, 1.0 / 60, points);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_capture capture|recv|rss|screen-dump|screen|continuous|hunt|history|soak|stall|trend-stall|record|choose ...\n");
        return 2;
    }
    std::ofstream devnull("/dev/null");
    console::redirect(&devnull, &std::cerr);  // the countdown would dominate a terminal
    std::string mode = argv[1];
    try {
        if (mode == "capture") return caseCapture(argv[2], argc > 3 ? std::stoi(argv[3]) : 3);
        if (mode == "recv") return caseRecv(argv[2], argc > 3 ? std::stoi(argv[3]) : 3);
        if (mode == "rss") return caseRss(argv[2]);
        if (mode == "screen-dump") return caseScreenDump(argv[2], argv[3]);
        if (mode == "screen") return caseScreen(argv[2], argc > 3 ? std::stoi(argv[3]) : 5);
        if (mode == "soak") return caseSoak(argv[2], argc > 3 ? std::stol(argv[3]) : 10000);
        if (mode == "continuous") return caseContinuous(argc, argv, argv[2], argc > 3 ? std::stod(argv[3]) : 3);
        if (mode == "stall") return caseStall(argc, argv, argv[2]);
        if (mode == "history") return caseHistory(argc, argv, argv[2], argc > 3 ? std::stod(argv[3]) : 8);
        if (mode == "trend-stall") return caseTrendStall(argc, argv, argv[2], argc > 3 ? std::stod(argv[3]) : 10);
        if (mode == "choose") return caseChoose(argc, argv, argv[2]);
        if (mode == "hunt") return caseHunt(argc, argv, argv[2], argc > 3 ? std::stod(argv[3]) : 8);
        if (mode == "record" && argc > 4)
            return caseRecord(argv[2], std::stoi(argv[3]), argv[4], argc > 5 ? std::stoi(argv[5]) : 3);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_capture: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "unknown case %s\n", mode.c_str());
    return 2;
}
