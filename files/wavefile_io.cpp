#include "files/wavefile_io.h"

#include "record/huge_pages.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <csignal>
#include <mutex>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <sys/mman.h>
#endif

namespace wavefile {

namespace {

std::string reason(int err) { return std::strerror(err); }

// Directory part and file part of a path ("." when there is no directory).
std::pair<std::string, std::string> splitPath(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// ---------------------------------------------------------------- MappedFile

#if !defined(_WIN32)
namespace {

// Mappings being read. A file that shrinks under its mapping raises SIGBUS
// on the pages past its new end; the handler puts zero pages there and marks
// the mapping, so the read runs on and the reader reports the change as an
// error instead of the program dying. Fixed slots: the handler may not lock
// or allocate.
struct MapSlot {
    std::atomic<std::uintptr_t> begin{0}, end{0};
    std::atomic<bool>* changed = nullptr;
};
constexpr int kMapSlots = 64;
MapSlot g_maps[kMapSlots];
struct sigaction g_previousBus;
std::uintptr_t g_pageSize = 4096;

void onBusError(int sig, siginfo_t* info, void* context) {
    const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (auto& slot : g_maps) {
        const std::uintptr_t b = slot.begin.load(std::memory_order_acquire);
        const std::uintptr_t e = slot.end.load(std::memory_order_acquire);
        if (b == 0 || at < b || at >= e) continue;
        // Every page from the fault on lies past the new end of the file.
        const std::uintptr_t from = at / g_pageSize * g_pageSize;
        if (::mmap(reinterpret_cast<void*>(from), e - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                   0) == MAP_FAILED)
            break;
        slot.changed->store(true, std::memory_order_relaxed);
        return;  // the faulting read is retried on the zero page
    }
    // Not one of ours: whoever handled it before, or the default action.
    if (g_previousBus.sa_flags & SA_SIGINFO) {
        if (g_previousBus.sa_sigaction) return g_previousBus.sa_sigaction(sig, info, context);
    } else if (g_previousBus.sa_handler != SIG_IGN && g_previousBus.sa_handler != SIG_DFL) {
        return g_previousBus.sa_handler(sig);
    }
    ::signal(SIGBUS, SIG_DFL);  // the read faults again and ends the program as before
}

void installBusHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        struct sigaction sa {};
        sa.sa_sigaction = onBusError;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGBUS, &sa, &g_previousBus);
    });
}

int watchMapping(const void* p, std::size_t size, std::atomic<bool>* changed) {
    installBusHandler();
    static std::mutex mutex;  // slots are taken and given back by ordinary code only
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < kMapSlots; ++i) {
        if (g_maps[i].begin.load() != 0) continue;
        g_maps[i].changed = changed;
        g_maps[i].end.store(reinterpret_cast<std::uintptr_t>(p) + size, std::memory_order_release);
        g_maps[i].begin.store(reinterpret_cast<std::uintptr_t>(p), std::memory_order_release);
        return i;
    }
    return -1;
}

void unwatchMapping(int slot) {
    if (slot < 0) return;
    g_maps[slot].begin.store(0, std::memory_order_release);
    g_maps[slot].end.store(0, std::memory_order_release);
}

}  // namespace
#endif

MappedFile::MappedFile(const std::string& path) {
#if defined(_WIN32)
    // No mmap here: read the file whole.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": " + reason(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    copy_ = ss.str();
    data_ = copy_.data();
    size_ = copy_.size();
#else
    // Only regular files are read: opening a FIFO or a device could block for
    // ever or act on the device. The open itself never blocks, in case the
    // name was swapped for something else after the check.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error(path + ": " + reason(errno));
    if (S_ISDIR(st.st_mode)) throw std::runtime_error(path + ": " + reason(EISDIR));
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(path + ": not a regular file");
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0) throw std::runtime_error(path + ": " + reason(errno));
    auto fail = [&](int err) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error(path + ": " + (err ? reason(err) : std::string("not a regular file")));
    };
    if (::fstat(fd_, &st) != 0) fail(errno);
    if (!S_ISREG(st.st_mode)) fail(0);
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ > 0) {
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (p == MAP_FAILED) fail(errno);
        ::madvise(p, size_, MADV_SEQUENTIAL);
        data_ = static_cast<const char*>(p);
        mapped_ = true;
        watch_ = watchMapping(p, size_, &changed_);
    }
#endif
}

MappedFile::~MappedFile() {
#if !defined(_WIN32)
    if (mapped_) {
        unwatchMapping(watch_);
        ::munmap(const_cast<char*>(data_), size_);
    }
    if (fd_ >= 0) ::close(fd_);
#endif
}

void MappedFile::copy(std::size_t from, std::size_t n, void* dst) {
    auto* out = static_cast<char*>(dst);
#if !defined(_WIN32)
    if (mapped_ && fd_ >= 0) {
        while (n > 0) {
            const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(from));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                // The end of what the file holds now (or an error reading it):
                // the content is no longer what was checked.
                changed_ = true;
                std::memset(out, 0, n);
                return;
            }
            out += got;
            from += static_cast<std::size_t>(got);
            n -= static_cast<std::size_t>(got);
        }
        return;
    }
#endif
    std::memcpy(out, data_ + from, n);
}

bool MappedFile::changed() const {
#if !defined(_WIN32)
    if (changed_.load()) return true;
    // A file cut inside its last page shows no fault, only its new size.
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && static_cast<std::size_t>(st.st_size) < size_;
#else
    return false;
#endif
}

void MappedFile::release(std::size_t from, std::size_t to) {
    if (job_ && to > from) {
        if (job_->stopRequested()) throw job::Stopped();
        const std::size_t done = released_ += to - from;
        if (job_->onProgress)
            job_->onProgress({job::Progress::Stage::Reading, 0, 0, 0, static_cast<long long>(done),
                              static_cast<long long>(std::max(releaseTotal_, done))});
    }
#if !defined(_WIN32)
    if (!mapped_) return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    from = (from + page - 1) / page * page;
    to = std::min(to, size_) / page * page;
    // Clean pages of a read-only file mapping: dropping them loses nothing.
    if (to > from) ::madvise(const_cast<char*>(data_) + from, to - from, MADV_DONTNEED);
#else
    (void)from;
    (void)to;
#endif
}

// ------------------------------------------------------------- ReplacingFile

namespace {

// Past the file-size limit the system sends SIGXFSZ, whose default action ends
// the program and leaves the temporary file behind. Ignored, the write fails
// with EFBIG and the save reports it like a full disk. A handler someone else
// installed is left alone.
void ignoreFileSizeSignal() {
#if defined(SIGXFSZ)
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old {};
        if (::sigaction(SIGXFSZ, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL)
            ::signal(SIGXFSZ, SIG_IGN);
    });
#endif
}

thread_local CommitGroup* t_group = nullptr;

// The target name of a temporary file of ours, "." base "." pid "-" counter
// ".tmp", whose pid names no running process; nothing for any other name.
// Such a file is left by a program that was killed (or lost power) before it
// could remove it.
std::optional<std::string> staleTempBase(const std::string& name) {
    const std::string tail = ".tmp";
    if (name.size() < 1 + 1 + 1 + 3 + tail.size() || name[0] != '.' ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    const std::string rest = name.substr(1, name.size() - 1 - tail.size());
    const auto dot = rest.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    const std::string mid = rest.substr(dot + 1);
    const auto dash = mid.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == mid.size()) return std::nullopt;
    for (std::size_t i = 0; i < mid.size(); ++i)
        if (i != dash && !std::isdigit(static_cast<unsigned char>(mid[i]))) return std::nullopt;
    if (dash > 9) return std::nullopt;
    const long pid = std::strtol(mid.substr(0, dash).c_str(), nullptr, 10);
    if (pid <= 0 || pid == ::getpid()) return std::nullopt;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) return std::nullopt;
    return rest.substr(0, dot);
}

// Removes the stale temporary files of ours in `dir` whose target `ours`
// accepts and that have not changed since `before`; only regular files, and
// never one another running program may still be writing.
void removeStale(const std::string& dir, const std::function<bool(const std::string&)>& ours,
                 std::optional<std::time_t> before) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        const auto base = staleTempBase(e->d_name);
        if (!base || !ours(*base)) continue;
        const std::string path = dir + "/" + e->d_name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (!before || st.st_mtime < *before))
            ::unlink(path.c_str());
    }
    ::closedir(d);
}

void removeStaleTemps(const std::string& dir, const std::string& base) {
    removeStale(dir, [&](const std::string& b) { return b == base; }, std::nullopt);
}

}  // namespace

void removeStaleTemps(const std::string& dir, const std::function<bool(const std::string& target)>& ours,
                      std::chrono::seconds unchangedFor) {
    removeStale(dir, ours, std::time(nullptr) - static_cast<std::time_t>(unchangedFor.count()));
}

CommitGroup::CommitGroup() : outer_(t_group) { t_group = this; }

CommitGroup::~CommitGroup() {
    t_group = outer_;
    for (const Pending& p : pending_) ::unlink(p.temp.c_str());
}

void CommitGroup::add(Pending p) {
    pending_.push_back(std::move(p));
    if (onComplete) onComplete(pending_.size());
}

void CommitGroup::publish() {
    // From here on nothing is stopped: the renames are quick and a stop
    // between them would leave some targets new and some old.
    std::vector<std::string> dirs;
    while (!pending_.empty()) {
        const Pending& p = pending_.front();
        if (::rename(p.temp.c_str(), p.dest.c_str()) != 0)
            throw std::runtime_error("Failed to save " + p.target + ": " + std::strerror(errno));
        dirs.push_back(splitPath(p.dest).first);
        pending_.erase(pending_.begin());
    }
    for (const std::string& dir : dirs) {
        int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
}

ReplacingFile::ReplacingFile(const std::string& target) : target_(target) {
    ignoreFileSizeSignal();
    // Save through a symbolic link to the file it names, as writing in place would.
    std::string dest = target;
    struct stat lst {};
    if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        if (char* real = ::realpath(target.c_str(), nullptr)) {
            dest = real;
            std::free(real);
        }
    }
    dest_ = dest;
    // Only a regular file is replaced: a FIFO or a device node under the name
    // is not ours to turn into a file (a directory fails at the rename).
    struct stat existing {};
    if (::stat(dest.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode))
        throw std::runtime_error("Failed to save " + target_ + ": not a regular file");

    static std::atomic<unsigned> counter{0};
    auto [dir, base] = splitPath(dest);
    removeStaleTemps(dir, base);
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_ = (dir == "." && dest.find('/') == std::string::npos ? std::string() : dir + "/") + "." + base +
                "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0 || errno != EEXIST) break;
    }
    if (fd_ < 0) {
        int err = errno;
        temp_.clear();
        fail(err);
    }
    // Keep the permissions of the file being replaced.
    struct stat st {};
    if (::stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd_, st.st_mode & 07777);
}

ReplacingFile::~ReplacingFile() { discard(); }

void ReplacingFile::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

void ReplacingFile::fail(int err) {
    discard();
    throw std::runtime_error("Failed to save " + target_ + ": " + reason(err));
}

void ReplacingFile::write(const char* data, std::size_t size) {
    job::throwIfStopped();  // a save cancelled here leaves the target as it was
    if (fd_ < 0) throw std::runtime_error("Failed to save " + target_ + ": file already closed");
    while (size > 0) {
        ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        if (n == 0) fail(EIO);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void ReplacingFile::seek(std::uint64_t offset) {
    if (fd_ < 0) throw std::runtime_error("Failed to save " + target_ + ": file already closed");
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) fail(errno);
}

void ReplacingFile::startWriteback() {
#ifdef SYNC_FILE_RANGE_WRITE
    // Only a hint: the flush in commit() still reports every failure.
    if (fd_ >= 0) ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

void ReplacingFile::commit() {
    if (fd_ < 0) throw std::runtime_error("Failed to save " + target_ + ": file already closed");
    if (::fsync(fd_) != 0) fail(errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail(errno);
    if (t_group) {
        // Complete; renamed with the other outputs of the group.
        t_group->add({temp_, dest_, target_});
        temp_.clear();
        return;
    }
    if (::rename(temp_.c_str(), dest_.c_str()) != 0) fail(errno);
    temp_.clear();
    // Make the new directory entry durable too; a failure here loses nothing written.
    int dirFd = ::open(splitPath(dest_).first.c_str(), O_RDONLY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

// ----------------------------------------------------------------- OutBuffer

OutBuffer::OutBuffer(ReplacingFile& file, std::size_t capacity)
    : file_(file), begin_(new char[capacity]), pos_(begin_), end_(begin_ + capacity) {}

OutBuffer::~OutBuffer() { delete[] begin_; }

void OutBuffer::flush() {
    if (pos_ > begin_) file_.write(begin_, static_cast<std::size_t>(pos_ - begin_));
    pos_ = begin_;
}

void OutBuffer::put(std::string_view text) {
    while (!text.empty()) {
        if (pos_ == end_) flush();
        std::size_t n = std::min(text.size(), static_cast<std::size_t>(end_ - pos_));
        putRaw(text.data(), n);
        text.remove_prefix(n);
    }
}

// ------------------------------------------------------------------- helpers

std::vector<std::int32_t> sampleArray(std::size_t n) {
    std::vector<std::int32_t> samples;
    resizeOnHugePages(samples, n);
    return samples;
}

bool isValidUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const auto* e = s + text.size();
    while (s < e) {
        unsigned char c = *s;
        if (c < 0x80) {
            ++s;
            continue;
        }
        int len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;       // overlong
            if (c == 0xED) hi = 0x9F;       // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;       // overlong
            if (c == 0xF4) hi = 0x8F;       // above U+10FFFF
        } else {
            return false;
        }
        if (e - s < len) return false;
        if (s[1] < lo || s[1] > hi) return false;
        for (int i = 2; i < len; ++i)
            if ((s[i] & 0xC0) != 0x80) return false;
        s += len;
    }
    return true;
}

bool endsWithNoCase(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

std::string_view trimBlanks(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::size_t countLines(std::string_view text) {
    std::size_t lines = countLineEnds(text);
    if (!text.empty() && text.back() != '\n' && text.back() != '\r') ++lines;
    return lines;
}

std::size_t countLineEnds(std::string_view text) {
    // Line ends = LF + CR - CR LF pairs. This pass sizes the sample arrays
    // before parsing, so it runs sixteen bytes at a time (SSE2, NEON): each
    // lane counts its matches, at most 255 blocks between two totals.
    typedef signed char Block __attribute__((vector_size(16)));
    // Counters wrap at 256 by design: unsigned lanes, so the wrap is defined.
    typedef unsigned char Counts __attribute__((vector_size(16)));
    const char* p = text.data();
    const std::size_t n = text.size();
    const Block lfs = {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10};
    const Block crs = {13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13};
    std::size_t lf = 0, cr = 0, crlf = 0;
    std::size_t i = 0;
    while (i + 17 <= n) {
        Counts laneLf = {}, laneCr = {}, lanePair = {};
        const std::size_t blocks = std::min<std::size_t>((n - i - 1) / 16, 255);
        for (std::size_t b = 0; b < blocks; ++b, i += 16) {
            Block here, next;  // bytes i.. and i+1..: a CR in `here` pairs with an LF in `next`
            std::memcpy(&here, p + i, 16);
            std::memcpy(&next, p + i + 1, 16);
            const Block isCr = here == crs;
            // A match is -1 in every bit: subtracting it counts one.
            laneLf -= reinterpret_cast<Counts>(here == lfs);
            laneCr -= reinterpret_cast<Counts>(isCr);
            lanePair -= reinterpret_cast<Counts>(isCr & (next == lfs));
        }
        for (int k = 0; k < 16; ++k) {
            lf += laneLf[k];
            cr += laneCr[k];
            crlf += lanePair[k];
        }
    }
    for (; i < n; ++i) {
        if (p[i] == '\n') ++lf;
        if (p[i] == '\r') {
            ++cr;
            if (i + 1 < n && p[i + 1] == '\n') ++crlf;
        }
    }
    return lf + cr - crlf;
}

}  // namespace wavefile
