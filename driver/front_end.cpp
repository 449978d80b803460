/*
 * Carries out whole jobs on top of the driver and the file readers: finding and opening an
 * instrument, capturing, sending commands, loading, saving and recording a series. Errors from
 * below mostly become a Failure, whose text names the resource or file and whose kind tells
 * callers what went wrong. The Dso that connect returns is passed to the capture and command
 * functions. A waveform capture leaves its result in dso.record, and recordSeries moves it out
 * before the next capture empties it.
 */
#include "driver/front_end.h"

#include <QFileInfo>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <new>
#include <thread>

#include "driver/capture_sequence.h"
#include "driver/console.h"
#include "driver/dso.h"
#include "driver/errors.h"
#include "driver/job.h"
#include "driver/models.h"
#include "driver/port_config.h"
#include "driver/record_files.h"
#include "driver/recorder.h"
#include "driver/resources.h"
#include "driver/visa/resource_manager.h"
#include "driver/visa/session.h"
#include "files/session.h"

namespace frontend {

Failure::Kind kindOf(const std::exception& e) {
    if (dynamic_cast<const visa::TimeoutError*>(&e)) return Failure::Kind::Timeout;
    if (dynamic_cast<const visa::ConnectionClosedError*>(&e)) return Failure::Kind::ConnectionLost;
    if (auto* f = dynamic_cast<const Failure*>(&e)) return f->kind;
    return Failure::Kind::Other;
}

// Prefixes the resource only when the reason lacks it: for R1, "timed out" becomes "R1: timed
// out", while "Identification of R1 failed" stays as it is.
Failure resourceFailure(const std::string& resource, const std::string& reason, Failure::Kind kind) {
    if (reason.find(resource) != std::string::npos) return Failure(reason, kind);
    return Failure(resource + ": " + reason, kind);
}

namespace {

// Runs `body`; an error it throws becomes the Failure `failure` makes of it. A
// stop and running out of memory pass through: callers say those in their own words.
template <class Body, class MakeFailure>
decltype(auto) failingAs(Body&& body, MakeFailure&& failure) {
    try {
        return body();
    } catch (const job::Stopped&) {
        throw;
    } catch (const std::bad_alloc&) {
        // std::bad_alloc is itself a std::exception, so this handler has to stand before the
        // general one, or it would be turned into a Failure.
        throw;
    } catch (const std::exception& e) {
        throw failure(e);
    }
}

// The readable formats other than the instrument's own, as "a, b or c".
std::string readableOthers() {
    std::vector<std::string> names;
    for (const auto& f : files::formats())
        if (f.readable() && !f.instrumentLayout) names.insert(names.end(), f.extensions.begin(), f.extensions.end());
    return files::listed(names);
}

}  // namespace

// A failing resource manager costs only its own part of the list: the error is printed and the
// port.config entries are still considered.
std::vector<std::string> listResources() {
    std::vector<std::string> listed, entries;
    try {
        visa::ResourceManager manager;
        listed = manager.list("?*");
    } catch (const std::exception& e) {
        console::error(std::string("resource listing failed: ") + e.what());
    }
    std::ifstream config("port.config", std::ios::binary);
    if (config) entries = readPortConfigEntries(config);
    // The same choice as the selection window's; an entry it offers but cannot
    // open (no port) is reported here, as clicking it there reports it.
    const OfferedResources offered = offeredResources(listed, entries);
    std::vector<std::string> names = offered.resources;
    for (const auto& entry : offered.entries) {
        try {
            names.push_back(socketResourceName(entry));
        } catch (const std::exception& e) {
            console::error(e.what());
        }
    }
    return names;
}

std::unique_ptr<Dso> connect(const std::string& resource, int baud, std::optional<int> timeoutMs) {
    visa::ResourceManager manager;
    std::unique_ptr<visa::Session> session;
    try {
        session = openSession(&manager, resource, baud);
        // Set before the Dso is built, because its constructor already sends *IDN? and waits for
        // the reply.
        if (timeoutMs) session->setTimeout(*timeoutMs);
    } catch (const std::exception& e) {
        throw resourceFailure(resource, e.what(), kindOf(e));
    }
    std::unique_ptr<Dso> dso;
    try {
        dso = std::make_unique<Dso>(std::move(session));
    } catch (const std::exception& e) {
        // Dso::connect rethrows a time-out as visa::TimeoutError, which kindOf still recognises;
        // its other identification errors arrive as visa::Error and become Kind::Other.
        throw resourceFailure(resource, e.what(), kindOf(e));
    }
    if (dso->connection_status != 1) throw Failure(resource + ": instrument not supported");
    return dso;
}

// captureRawChannels passes over ticks beyond the instrument's inputs without a word, so this
// check is what reports them. Only 3 and 4 are tested; 1 and 2 are taken as present.
void checkChannels(const Dso& dso, const std::array<bool, 4>& ticked, const std::string& resource) {
    for (int ch = 3; ch <= 4; ++ch)
        if (ticked[static_cast<std::size_t>(ch - 1)] && inputChannels(dso.chnum) < ch)
            throw Failure(resource + ": the instrument has no channel " + std::to_string(ch));
}

// Three names give "CH1, CH2 and CH4", two give "CH1 and CH2", one stands alone and none gives an
// empty text.
std::string channelNames(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

namespace {

// The capture itself: the channels that never became ready, by name.
std::vector<std::string> captureOnce(Dso& dso, const std::array<bool, 4>& ticked, const std::string& resource) {
    // notReady holds only channels whose status poll gave up. One refused for its data width
    // yields -1, which is a value and not an empty optional, so it does not appear here.
    const std::vector<int> notReady = failingAs([&] { return capture::captureRawChannels(dso, ticked, dso.chnum); },
                                                [&](const std::exception& e) {
                                                    return resourceFailure(resource, std::string("capture failed: ") + e.what(),
                                                                           kindOf(e));
                                                });
    std::vector<std::string> missing;
    for (int ch : notReady) missing.push_back("CH" + std::to_string(ch));
    return missing;
}

}  // namespace

std::vector<std::string> captureChannels(Dso& dso, const std::array<bool, 4>& ticked, const std::string& resource) {
    std::vector<std::string> missing = captureOnce(dso, ticked, resource);
    if (dso.record.ch_list.empty()) {
        if (!missing.empty()) throw Failure(resource + ": " + channelNames(missing) + " never became ready; nothing was written");
        throw Failure(resource + ": no ticked channel delivered data");
    }
    return missing;
}

void write(Dso& dso, const std::string& command, const std::string& resource) {
    failingAs([&] { dso.write(command); },
              [&](const std::exception& e) { return resourceFailure(resource, std::string("write failed: ") + e.what(), kindOf(e)); });
}

std::string query(Dso& dso, const std::string& command, const std::string& resource) {
    std::string reply = failingAs([&] { return dso.query(command); },
                                  [&](const std::exception& e) {
                                      return resourceFailure(resource, "query " + command + " failed: " + e.what(), kindOf(e));
                                  });
    // One line feed, then one carriage return, in this order: "12\r\n" becomes "12". Further
    // terminators stay.
    if (!reply.empty() && reply.back() == '\n') reply.pop_back();
    if (!reply.empty() && reply.back() == '\r') reply.pop_back();
    return reply;
}

// Writes the command, reads up to the "#" and lets getBlockData finish the transfer. The returned
// Block owns the whole buffer, block header and closing byte included; offset and size mark the
// payload within it.
Block queryBlock(Dso& dso, const std::string& command, const std::string& resource) {
    return failingAs(
        [&] {
            dso.write(command);
            // Up to the block's "#", a few bytes at a time: whatever comes after
            // it is handed to the block reader, which counts from there.
            std::string head;
            std::size_t hash;
            while ((hash = head.find('#')) == std::string::npos) {
                // Checked before each read, so head can pass the limit by at most one 20-byte
                // chunk.
                if (head.size() > visa::kMaxReplyBytes)
                    throw ProtocolError("the reply holds no block (no \"#\" in its first " +
                                        std::to_string(visa::kMaxReplyBytes) + " bytes)");
                char chunk[20];
                const std::size_t got = dso.readBytes(chunk, sizeof chunk);
                // Zero bytes would let the loop spin without progress, and a count above 20 would
                // make append read past chunk.
                if (got == 0 || got > sizeof chunk) throw visa::ConnectionClosedError("the instrument sent no data");
                head.append(chunk, got);
            }
            // The view points into head, which outlives the call. It may already hold payload
            // bytes that came in the same chunk as the "#".
            dso.getBlockData(std::string_view(head).substr(hash));
            Block block;
            block.bytes.swap(dso.inBuffer);  // the next transfer takes a fresh buffer
            block.offset = static_cast<std::size_t>(*dso.headerlen);
            // The 1 is the closing byte: 8 bytes with headerlen 3 leave a payload of 8 - 3 - 1 =
            // 4.
            block.size = block.bytes.size() - block.offset - 1;
            return block;
        },
        [&](const std::exception& e) { return resourceFailure(resource, "query " + command + " failed: " + e.what(), kindOf(e)); });
}

void captureScreen(Dso& dso, const std::string& resource) {
    failingAs([&] { capture::captureScreen(dso); },
              [&](const std::exception& e) {
                  return resourceFailure(resource, std::string("screen capture failed: ") + e.what(), kindOf(e));
              });
}

void load(Record& record, const std::string& input) {
    const auto pinned = files::pinnedName(input);  // a session's pinned record: FILE.korvane:N
    const std::string file = pinned ? pinned->path : input;
    // Only the path part is tested here, while the reader below gets the whole input, including a
    // pinned record's ":N".
    if (!QFileInfo::exists(QString::fromStdString(file))) throw Failure(file + ": file not found");
    console::line("Reading file...");
    const int n = failingAs([&] { return record.readRawDataFile(input); },
                            [](const std::exception& e) { return Failure(e.what(), Failure::Kind::RejectedFile); });
    if (n < 0)
        throw Failure(input + ": not a readable waveform file (.csv or .lsf of a known format, " + readableOthers() + ")",
                      Failure::Kind::RejectedFile);
    if ((n == 0 || record.ch_list.empty()) && record.logic.empty()) throw Failure(input + ": the file names no channel", Failure::Kind::RejectedFile);
}

hdf5file::Source sourceOfFile(const std::string& input) { return files::readSource(input); }

void save(const Record& record, const std::string& file, const files::Format& format, const hdf5file::Source& source) {
    const bool saved = failingAs([&] { return files::saveRecord(record, file, format, {source, {}, {}}); },
                                 [](const std::exception& e) { return Failure(e.what()); });
    if (!saved) throw Failure(file + ": nothing to save");
}

void save(const Record& record, const std::string& file, const hdf5file::Source& source) {
    // The file name alone picks the format. One that can be read but not written is refused like
    // an unknown ending, and the message offers the first extension of each writable format.
    const files::Format* format = files::formatOf(file);
    if (!format || !format->writesRecords()) {
        std::vector<std::string> names;
        for (const auto& f : files::formats())
            if (f.writesRecords()) names.push_back(f.extensions.front());
        throw Failure(file + ": the name ends in none of " + files::listed(names));
    }
    save(record, file, *format, source);
}

void checkFolder(const std::string& folder) {
    struct stat st {};
    // stat follows symbolic links, so a link to a folder passes. Write permission is not tested.
    if (::stat(folder.c_str(), &st) != 0) throw Failure(folder + ": " + (errno == ENOENT ? "no such folder" : std::strerror(errno)));
    if (!S_ISDIR(st.st_mode)) throw Failure(folder + ": not a folder");
}

std::optional<Failure> recordSeries(Dso& dso, const std::array<bool, 4>& ticked, const std::string& resource,
                                    recording::Recorder& recorder, int count, double interval,
                                    const std::function<bool()>& stop) {
    return recordSeries(dso, ticked, resource, &recorder, count, interval, stop, {});
}

// Returns the Failure that ended the series, or nothing when it ran through, was stopped by stop()
// or the recorder refused a record. Only Failure is caught, so job::Stopped and std::bad_alloc
// leave as exceptions.
std::optional<Failure> recordSeries(Dso& dso, const std::array<bool, 4>& ticked, const std::string& resource,
                                    recording::Recorder* recorder, int count, double interval,
                                    const std::function<bool()>& stop,
                                    const std::function<void(std::shared_ptr<const Record>)>& keep) {
    // Waits up to `seconds`, returning early when asked to stop.
    auto pause = [&](double seconds) {
        // steady_clock is not moved by changes of the wall time; the 20 ms slices keep the
        // reaction to stop short.
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!stop() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    std::optional<Failure> failure;
    for (int i = 0; i < count && !stop(); ++i) {
        // The interval runs from the end of one round to the start of the next capture: with 2 s
        // captures and an interval of 5, captures start about 7 s apart.
        if (i > 0) pause(interval);
        // pause also returns early on a stop, so without this second test one more capture would
        // begin.
        if (stop()) break;
        std::vector<std::string> missing;
        try {
            missing = captureOnce(dso, ticked, resource);
        } catch (const Failure& e) {
            failure = e;
            break;
        }
        if (dso.record.ch_list.empty()) {
            failure = Failure(missing.empty() ? resource + ": no ticked channel delivered data"
                                              : console::format("%s: %s never became ready in capture %d of %d",
                                                                resource.c_str(), channelNames(missing).c_str(), i + 1, count));
            break;
        }
        // Read now, because takeRecord moves dso.record away and the message below still needs the
        // names.
        const std::string held = channelNames(dso.record.ch_list);
        std::shared_ptr<const Record> record = capture::takeRecord(dso);
        // keep gets its shared pointer first, since the next line moves record into the recorder.
        if (keep) keep(record);
        if (recorder && !recorder->submit(std::move(record), recording::Clock::now())) break;
        if (!missing.empty()) {
            // What the other channels gave is saved; the series ends here, as
            // the next capture would wait for the channel as long again.
            failure = Failure(console::format("%s: %s never became ready in capture %d of %d; its file holds %s only",
                                              resource.c_str(), channelNames(missing).c_str(), i + 1, count, held.c_str()));
            break;
        }
    }
    // The breaks above land here too, so the recorder is drained before a Failure is returned as
    // well.
    if (recorder) recorder->drain();
    return failure;
}

}  // namespace frontend
