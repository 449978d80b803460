#include "driver/wavefile_io.h"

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
        int err = errno;
        ::close(fd);
        throw std::runtime_error(path + ": " + reason(err));
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error(path + ": " + reason(EISDIR));
    }
    size_ = static_cast<std::size_t>(st.st_size);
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

void MappedFile::release(std::size_t from, std::size_t to) {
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

void ReplacingFile::commit() {
    if (fd_ < 0) throw std::runtime_error("Failed to save " + target_ + ": file already closed");
    if (::fsync(fd_) != 0) fail(errno);
    int fd = fd_;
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

OutBuffer::~OutBuffer() { delete[] begin_; }

void OutBuffer::flush() {
    if (pos_ > begin_) file_.write(begin_, static_cast<std::size_t>(pos_ - begin_));
    pos_ = begin_;
}

void OutBuffer::putRaw(const char* text, std::size_t n) {
    std::memcpy(pos_, text, n);
    pos_ += n;
}

void OutBuffer::put(std::string_view text) {
    while (!text.empty()) {
        if (pos_ == end_) flush();
        std::size_t n = std::min(text.size(), static_cast<std::size_t>(end_ - pos_));
        putRaw(text.data(), n);
        text.remove_prefix(n);
    }
}

void OutBuffer::putInt(std::int32_t value) { pos_ = std::to_chars(pos_, end_, value).ptr; }

// ------------------------------------------------------------------- helpers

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

std::string_view trimBlanks(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

namespace {

inline std::uint64_t loadLittleEndian(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
}

// 0x80 in every byte of w equal to the byte in `pattern`, 0 elsewhere.
inline std::uint64_t bytesEqual(std::uint64_t w, std::uint64_t pattern) {
    const std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
    std::uint64_t x = w ^ pattern;
    return ~(((x & low7) + low7) | x | low7);
}

// Sum of the eight byte lanes of x.
inline std::size_t laneSum(std::uint64_t x) {
    const std::uint64_t pairs = (x & 0x00FF00FF00FF00FFULL) + ((x >> 8) & 0x00FF00FF00FF00FFULL);
    return static_cast<std::size_t>((pairs * 0x0001000100010001ULL) >> 48);
}

}  // namespace

std::size_t countLines(std::string_view text) {
    std::size_t lines = countLineEnds(text);
    if (!text.empty() && text.back() != '\n' && text.back() != '\r') ++lines;
    return lines;
}

std::size_t countLineEnds(std::string_view text) {
    // Line ends = LF + CR - CR LF pairs, counted eight bytes at a time: this pass
    // sizes the sample arrays before parsing, so it has to be cheap. Marks are
    // summed per byte lane (at most 255 words between two totals).
    const char* p = text.data();
    const std::size_t n = text.size();
    const std::uint64_t allLf = 0x0A0A0A0A0A0A0A0AULL, allCr = 0x0D0D0D0D0D0D0D0DULL;
    std::size_t lf = 0, cr = 0, crlf = 0;
    bool prevCr = false;  // the byte before the current word is a CR
    std::size_t i = 0;
    while (i + 8 <= n) {
        std::uint64_t laneLf = 0, laneCr = 0, lanePair = 0;
        const std::size_t words = std::min<std::size_t>((n - i) / 8, 255);
        for (std::size_t w = 0; w < words; ++w, i += 8) {
            std::uint64_t word = loadLittleEndian(p + i);
            std::uint64_t mLf = bytesEqual(word, allLf), mCr = bytesEqual(word, allCr);
            laneLf += mLf >> 7;
            laneCr += mCr >> 7;
            lanePair += (mCr & (mLf >> 8)) >> 7;
            if (prevCr && (mLf & 0x80)) ++crlf;
            prevCr = (mCr >> 63) != 0;
        }
        lf += laneSum(laneLf);
        cr += laneSum(laneCr);
        crlf += laneSum(lanePair);
    }
    for (; i < n; ++i) {
        char c = p[i];
        if (c == '\n') {
            ++lf;
            if (prevCr) ++crlf;
        }
        if (c == '\r') ++cr;
        prevCr = c == '\r';
    }
    return lf + cr - crlf;
}

}  // namespace wavefile
