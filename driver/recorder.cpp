/*
 * Saves captured records into a folder on a thread of its own. submit() numbers a record and
 * queues it, run() takes records off in that order, and write() saves each under a name built from
 * its number and capture time. One mutex guards the queue, the counters and the stop state; saving
 * and the event callbacks run without it. A failed write or a reached limit sets stopped_, after
 * which submit() refuses records. baseName() and stampOf() are inverses, and the folder listing
 * and the stale-file clean-up recognise recordings through them, so the two must change together.
 */
#include "driver/recorder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <stdexcept>

#include "files/formats.h"
#include "files/record_meta.h"
#include "files/wavefile_io.h"

namespace recording {

namespace {

std::tm utc(Clock::time_point t) {
    const std::time_t secs = Clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return tm;
}

// The remainder takes the sign of the time, so a moment before the epoch gives a negative one:
// -250 becomes 750, which fits the three-digit field.
int millis(Clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    return static_cast<int>(ms < 0 ? ms + 1000 : ms);
}

// Uses lstat so that a symbolic link whose target is gone still counts as a taken name.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::uint64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

std::string baseName(const Stamp& stamp) {
    const std::tm tm = utc(stamp.captured);
    char text[96];
    std::snprintf(text, sizeof text, "DS%06ld_%04d%02d%02dT%02d%02d%02d.%03dZ", stamp.sequence, tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis(stamp.captured));
    return text;
}

std::string isoTime(Clock::time_point t) {
    const std::tm tm = utc(t);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis(t));
    return text;
}

std::optional<Stamp> stampOf(const std::string& fileName) {
    // Without a slash rfind() gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    const std::string name = fileName.substr(fileName.rfind('/') + 1);
    long sequence = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0, used = 0;
    // The return value counts the eight numbers but not %n; `used` stays 0 unless the final "Z"
    // matched. The full form is 29 characters: 2 + 6 + 1 for "DS", number and "_", 8 + 1 + 6 for
    // date, "T" and time, 4 for the milliseconds with their dot, 1 for "Z". Text after that, such
    // as an extension, is accepted.
    if (std::sscanf(name.c_str(), "DS%6ld_%4d%2d%2dT%2d%2d%2d.%3dZ%n", &sequence, &year, &month, &day, &hour, &minute,
                    &second, &ms, &used) != 8 ||
        used != 29)
        return std::nullopt;
    Stamp stamp;
    stamp.sequence = sequence;
    stamp.captured = Clock::time_point(std::chrono::milliseconds(recordmeta::utcMillis(year, month, day, hour, minute, second, ms)));
    // Only the exact form baseName() writes: a name it would write differently is not ours.
    if (baseName(stamp) != name.substr(0, 29)) return std::nullopt;
    return stamp;
}

// A folder that cannot be opened gives an empty list. The extension is all that follows the 29
// characters of the stamp, so a name with a further suffix is left out.
std::vector<std::string> recordedFiles(const std::string& folder) {
    std::vector<std::pair<long, std::string>> found;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            const auto stamp = stampOf(name);
            const std::string ext = name.size() > 29 ? name.substr(29) : std::string();
            const auto formats = files::recordingFormats();
            const bool recorded = std::any_of(formats.begin(), formats.end(), [&](const files::Format* f) { return ext == "." + f->id; });
            if (stamp && recorded) found.emplace_back(stamp->sequence, folder + "/" + name);
        }
        ::closedir(dir);
    }
    // Pairs compare by sequence number first, then by path when two files share a number.
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& f : found) paths.push_back(std::move(f.second));
    return paths;
}

// Looser than stampOf() on purpose of numbering: whatever follows the "_" still reserves the
// number. Gaps are not filled: with 1 and 5 present the result is 6, and an empty folder gives 1.
long firstFreeSequence(const std::string& folder) {
    long highest = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            // "DS", six digits, "_": anything else in the folder is not ours.
            const std::string name = e->d_name;
            if (name.size() < 9 || name.compare(0, 2, "DS") != 0 || name[8] != '_') continue;
            long n = 0;
            bool digits = true;
            for (std::size_t i = 2; i < 8; ++i) {
                digits = digits && name[i] >= '0' && name[i] <= '9';
                n = n * 10 + (name[i] - '0');
            }
            if (digits && n > highest) highest = n;
        }
        ::closedir(dir);
    }
    return highest + 1;
}

// An extension that cannot hold records throws here, before any capture is queued. The returned
// function copies the source but keeps only a pointer to the format, which must outlive it.
SaveFn saverFor(const std::string& extension, const std::string& model, const std::string& resource) {
    const files::Format* format = files::formatById(extension);
    if (!format || !format->writesRecords()) throw std::runtime_error("cannot record ." + extension + " files");
    hdf5file::Source source{model, resource};
    return [format, source](const Record& record, const std::string& path, const Stamp& stamp) {
        format->write(path, record,
                      {source, {{"captured", isoTime(stamp.captured)}, {"sequence", static_cast<long long>(stamp.sequence)}}, {}});
    };
}

std::uint64_t Recorder::recordBytes(const Record& record) {
    std::uint64_t bytes = 0;
    for (std::size_t s = 0; s < record.channelCount(); ++s) {
        const Samples& w = record.iWave[s];
        bytes += static_cast<std::uint64_t>(w.size()) * (w.isWide() ? 4 : 2);
    }
    return bytes;
}

Recorder::Recorder(Options options, SaveFn save, std::function<void(const Event&)> onEvent)
    : options_(std::move(options)), save_(std::move(save)), onEvent_(std::move(onEvent)) {
    // A recording killed before it could remove its temporary file leaves it
    // under a name no later save targets: the next recording into the folder
    // removes those of ours (the program that wrote one no longer runs, and
    // nothing has changed it for a minute).
    wavefile::removeStaleTemps(options_.folder, [](const std::string& target) { return stampOf(target).has_value(); },
                               std::chrono::seconds(60));
    nextSequence_ = firstFreeSequence(options_.folder);
    // Started last, since run() uses the members set up above at once.
    thread_ = std::thread([this] { run(); });
}

// Blocks until the queue is written: run() leaves only when quit_ is set and nothing is queued.
Recorder::~Recorder() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool Recorder::submit(std::shared_ptr<const Record> record, Clock::time_point captured,
                      const std::function<void(std::size_t)>& onWait) {
    const std::uint64_t bytes = recordBytes(*record);
    std::unique_lock<std::mutex> lock(mutex_);
    // One record bigger than the whole queue still goes, alone.
    auto full = [&] { return !queue_.empty() && queuedBytes_ + bytes > options_.queueBytes; };
    if (!stopped_ && full()) {
        if (onWait) {
            const std::size_t n = queue_.size() + (writing_ ? 1 : 0);
            // Unlocked so that the callback may call queued() or saved(), which take the same
            // mutex.
            lock.unlock();
            onWait(n);
            lock.lock();
        }
        changed_.wait(lock, [&] { return stopped_ || !full(); });
    }
    // Checked after the wait, which a stop also ends. The limit counts accepted records, not saved
    // ones, so no surplus is queued; a refused record uses up no number.
    if (stopped_ || (options_.maxRecords && submitted_ >= *options_.maxRecords)) return false;
    ++submitted_;
    queue_.push_back(Item{std::move(record), Stamp{nextSequence_++, captured}, bytes});
    queuedBytes_ += bytes;
    changed_.notify_all();
    return true;
}

void Recorder::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The queue alone is not enough: run() removes a record before writing it, and writing_ covers
    // that time.
    changed_.wait(lock, [&] { return queue_.empty() && !writing_; });
}

bool Recorder::stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

long Recorder::saved() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return saved_;
}

std::uint64_t Recorder::bytesWritten() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

std::size_t Recorder::queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size() + (writing_ ? 1 : 0);
}

std::optional<std::string> Recorder::failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

void Recorder::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) return;  // quit with nothing left to write
        Item item = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
        // write() locks the mutex itself, and submit() can queue more during a slow save.
        lock.unlock();
        write(item);
        lock.lock();
        writing_ = false;
        queuedBytes_ -= item.bytes;
        changed_.notify_all();
    }
}

void Recorder::write(const Item& item) {
    Stamp stamp = item.stamp;
    auto pathOf = [&] { return options_.folder + "/" + baseName(stamp) + "." + options_.extension; };
    std::string path = pathOf();
    // Another program may have taken the name meanwhile: never write over it.
    while (exists(path)) {
        // Only this copy of the stamp moves on, not nextSequence_. The saver gets the raised
        // stamp, so the number stored in the file agrees with its name.
        ++stamp.sequence;
        path = pathOf();
    }
    Event event;
    event.path = path;
    try {
        save_(*item.record, path, stamp);
        const std::uint64_t size = fileSize(path);
        std::lock_guard<std::mutex> lock(mutex_);
        ++saved_;
        bytes_ += size;
        event.kind = Event::Saved;
        event.saved = saved_;
        event.bytes = bytes_;
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        failure_ = e.what();
        // After a write failure the disk is not to be trusted with the rest:
        // the records still queued are counted in the report, not written.
        event.unsaved = static_cast<long>(queue_.size()) + 1;
        for (const Item& left : queue_) queuedBytes_ -= left.bytes;
        queue_.clear();
        event.kind = Event::Failed;
        event.message = e.what();
        event.saved = saved_;
        event.bytes = bytes_;
    }
    // Runs on the recorder's thread while writing_ is still set, so a handler must not call
    // drain(): it would wait for itself.
    if (onEvent_) onEvent_(event);
    if (event.kind != Event::Saved) return;
    bool limit = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Records queued before a limit was reached are still written.
        limit = !stopped_ && ((options_.maxRecords && saved_ >= *options_.maxRecords) ||
                              (options_.maxBytes && bytes_ >= *options_.maxBytes));
        if (limit) stopped_ = true;
    }
    if (limit && onEvent_) {
        Event done = event;
        done.kind = Event::LimitReached;
        onEvent_(done);
    }
}

}  // namespace recording
