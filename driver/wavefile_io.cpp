/*
 * Gives read access to whole files, replaces files atomically on save, and supplies text helpers
 * for counting lines, trimming and checking UTF-8. MappedFile exposes a file as one block of
 * bytes, and release() hands back the parts already consumed. For saving, OutBuffer collects text
 * and passes it to ReplacingFile, which writes a temporary file beside the target and renames it
 * in commit(). Callers must flush the buffer before committing; without a commit, the temporary
 * file is removed and the target stays as it was.
 */
#include "driver/wavefile_io.h"

#include "driver/huge_pages.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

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
    // "d/w.txt" gives "d" and "w.txt"; "/w.txt" keeps "/" as its directory, since cutting at the
    // slash would leave an empty string.
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// ---------------------------------------------------------------- MappedFile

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
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(path + ": " + reason(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first because close may overwrite errno.
        int err = errno;
        ::close(fd);
        throw std::runtime_error(path + ": " + reason(err));
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error(path + ": " + reason(EISDIR));
    }
    size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file simply gets no mapping.
    if (size_ > 0) {
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            int err = errno;
            ::close(fd);
            throw std::runtime_error(path + ": " + reason(err));
        }
        ::madvise(p, size_, MADV_SEQUENTIAL);
        data_ = static_cast<const char*>(p);
        mapped_ = true;
    }
    ::close(fd);
#endif
}

MappedFile::~MappedFile() {
#if !defined(_WIN32)
    if (mapped_) ::munmap(const_cast<char*>(data_), size_);
#endif
}

// Reports progress for the given range, then drops the whole pages inside it. The range is rounded
// inward because madvise needs a page-aligned start and the edge pages may still be in use: with
// 4096-byte pages, 5000 to 13000 becomes 8192 to 12288. A stop request leaves here as
// job::Stopped.
void MappedFile::release(std::size_t from, std::size_t to) {
    if (job_ && to > from) {
        if (job_->stopRequested()) throw job::Stopped();
        const std::size_t done = released_ += to - from;
        // The reported total is raised to the bytes done when needed, so progress cannot pass 100
        // percent.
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

ReplacingFile::ReplacingFile(const std::string& target) : target_(target) {
    // Save through a symbolic link to the file it names, as writing in place would.
    std::string dest = target;
    // Renaming onto the link would replace the link itself. If realpath fails, as for a dangling
    // link, the link's own path stays the destination.
    struct stat lst {};
    if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        if (char* real = ::realpath(target.c_str(), nullptr)) {
            dest = real;
            std::free(real);
        }
    }
    dest_ = dest;

    static std::atomic<unsigned> counter{0};
    auto [dir, base] = splitPath(dest);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The temporary file shares the target's directory because rename cannot cross file
        // systems. The process id separates processes and the counter separates saves within one:
        // "d/w.txt" may become "d/.w.txt.42-0.tmp". O_EXCL refuses an existing name, and only that
        // case is retried.
        temp_ = (dir == "." && dest.find('/') == std::string::npos ? std::string() : dir + "/") + "." + base +
                "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0 || errno != EEXIST) break;
    }
    if (fd_ < 0) {
        int err = errno;
        // Cleared before fail(), whose discard() would otherwise unlink a file this object did not
        // create.
        temp_.clear();
        fail(err);
    }
    // Keep the permissions of the file being replaced.
    struct stat st {};
    // Unlike the mode given to open, fchmod is not reduced by the umask.
    if (::stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd_, st.st_mode & 07777);
}

ReplacingFile::~ReplacingFile() { discard(); }

// Each member is reset once handled, so repeated calls do nothing. After a successful commit temp_
// is empty, and the destructor leaves the saved file alone.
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

// The error code comes in as an argument because the cleanup may change errno before the message
// is built.
void ReplacingFile::fail(int err) {
    discard();
    throw std::runtime_error("Failed to save " + target_ + ": " + reason(err));
}

void ReplacingFile::write(const char* data, std::size_t size) {
    job::throwIfStopped();  // a save cancelled here leaves the target as it was
    if (fd_ < 0) throw std::runtime_error("Failed to save " + target_ + ": file already closed");
    // One write may take only part of the data, so the loop continues with the rest.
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

void ReplacingFile::commit() {
    if (fd_ < 0) throw std::runtime_error("Failed to save " + target_ + ": file already closed");
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete contents.
    if (::fsync(fd_) != 0) fail(errno);
    int fd = fd_;
    // Cleared before close so that discard() cannot close the same descriptor again when close
    // reports an error.
    fd_ = -1;
    if (::close(fd) != 0) fail(errno);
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

// Bytes not yet flushed are dropped here; flush() can throw, which a destructor must not do.
OutBuffer::~OutBuffer() { delete[] begin_; }

void OutBuffer::flush() {
    if (pos_ > begin_) file_.write(begin_, static_cast<std::size_t>(pos_ - begin_));
    pos_ = begin_;
}

// Splits text that exceeds the free room: 20 bytes into an empty buffer of 8 go in as 8, 8 and 4,
// with two flushes. The capacity must be above zero, or the loop would never advance.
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
        // 0xC0 and 0xC1 are left out because they could only start overlong forms.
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
        // Must come before the reads of s[1] and beyond; a sequence cut off by the end of the text
        // is invalid.
        if (e - s < len) return false;
        if (s[1] < lo || s[1] > hi) return false;
        for (int i = 2; i < len; ++i)
            if ((s[i] & 0xC0) != 0x80) return false;
        s += len;
    }
    return true;
}

std::string_view trimBlanks(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// An unterminated last line counts too: "a\nb" and "a\nb\n" both give 2, and empty text gives 0.
std::size_t countLines(std::string_view text) {
    std::size_t lines = countLineEnds(text);
    if (!text.empty() && text.back() != '\n' && text.back() != '\r') ++lines;
    return lines;
}

// Accepts mixed line endings: "a\r\nb\rc\n" has 2 LF, 2 CR and 1 pair, so 3 line ends.
std::size_t countLineEnds(std::string_view text) {
    // Line ends = LF + CR - CR LF pairs. This pass sizes the sample arrays
    // before parsing, so it runs sixteen bytes at a time (SSE2, NEON): each
    // lane counts its matches, at most 255 blocks between two totals.
    typedef signed char Block __attribute__((vector_size(16)));
    const char* p = text.data();
    const std::size_t n = text.size();
    const Block lfs = {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10};
    const Block crs = {13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13};
    std::size_t lf = 0, cr = 0, crlf = 0;
    std::size_t i = 0;
    // Each step reads 17 bytes, since the shifted block reaches one further. With 32 bytes left
    // only one block runs, and the last 16 go to the plain loop.
    while (i + 17 <= n) {
        Block laneLf = {}, laneCr = {}, lanePair = {};
        const std::size_t blocks = std::min<std::size_t>((n - i - 1) / 16, 255);
        for (std::size_t b = 0; b < blocks; ++b, i += 16) {
            Block here, next;  // bytes i.. and i+1..: a CR in `here` pairs with an LF in `next`
            std::memcpy(&here, p + i, 16);
            std::memcpy(&next, p + i + 1, 16);
            const Block isCr = here == crs;
            // A matching lane compares as -1, so subtracting adds one. Lanes are read back as
            // unsigned bytes, where a 256th match would wrap to 0.
            laneLf -= here == lfs;
            laneCr -= isCr;
            // A pair is counted at its CR, so one that straddles two blocks is still counted
            // exactly once.
            lanePair -= isCr & (next == lfs);
        }
        for (int k = 0; k < 16; ++k) {
            lf += static_cast<unsigned char>(laneLf[k]);
            cr += static_cast<unsigned char>(laneCr[k]);
            crlf += static_cast<unsigned char>(lanePair[k]);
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
