// Low-level pieces of the waveform file reader and writer: a read-only view of
// a whole file, an output file that replaces its target only when complete, a
// large output buffer, and the field conversions. Kept apart from the record
// logic so each can be tested and timed on its own.
#pragma once

#include <atomic>
#include <chrono>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "driver/job.h"

namespace wavefile {

// The whole file as one contiguous byte range. A memory map, so a load holds
// the samples it builds plus the pages in flight, never a copy of the text.
// Only regular files are opened. A file that shrinks while it is mapped
// reads as zeros past its new end (instead of killing the program), and
// changed() says so: the reader then rejects what it read.
class MappedFile {
public:
    // Throws std::runtime_error naming the file and the reason.
    explicit MappedFile(const std::string& path);
    // A view of bytes the caller holds for the file's lifetime.
    MappedFile(const char* data, std::size_t size) : data_(data), size_(size) {}
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }

    // Hints that the bytes in [from, to) are done with, so their pages need
    // not stay resident while the rest of a big file is read. Reading them
    // again is allowed (they come back from the page cache).
    // Also where a load running as a job (driver/job.h) reports its progress
    // and meets a stop request, from whichever thread reads: the bytes let go
    // so far of `bytes` in all (a reader that passes twice counts twice).
    void release(std::size_t from, std::size_t to);
    void expectReleases(std::size_t bytes) { releaseTotal_ = bytes; }

    // Copies the n bytes at `from` into dst, read from the file itself where it
    // is mapped: that spares the mapping's page faults on bytes read once.
    // Bytes the file no longer holds (it shrank) are zeros, and changed() says so.
    void copy(std::size_t from, std::size_t n, void* dst);

    // True when the file shrank after it was mapped.
    bool changed() const;

private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
    int fd_ = -1;
    int watch_ = -1;
    std::atomic<bool> changed_{false};
    std::string copy_;  // hosts without mmap
    job::Control* job_ = job::current();  // of the thread that opened the file
    std::atomic<std::size_t> released_{0};
    std::size_t releaseTotal_ = 0;
};

// An output file written beside its target under a temporary name and renamed
// over the target by commit(). Until then the target is untouched; destroying
// an uncommitted file removes the temporary one.
// Removes, from `dir`, the temporary files a killed save of ours left (the
// program named in the file's name no longer runs) whose target name `ours`
// accepts and that have not changed for `unchangedFor`: for targets no later
// save names again, as recorded files (each save of one target removes those
// of that target itself).
void removeStaleTemps(const std::string& dir, const std::function<bool(const std::string& target)>& ours,
                      std::chrono::seconds unchangedFor);

class ReplacingFile {
public:
    // Throws std::runtime_error("Failed to save <target>: <reason>").
    explicit ReplacingFile(const std::string& target);
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    void write(const char* data, std::size_t size);
    // Moves where the next write goes (a container library that goes back to
    // fill in sizes it learns late).
    void seek(std::uint64_t offset);
    // Starts putting what the file holds so far on the disk, without waiting:
    // a big file's final flush then waits only for what came last.
    void startWriteback();
    // Flushes to the disk, closes and renames over the target.
    void commit();
    const std::string& tempPath() const { return temp_; }

private:
    [[noreturn]] void fail(int err);
    void discard();

    std::string target_;  // as the caller named it, for messages
    std::string dest_;    // where the file lands (a symbolic link resolved)
    std::string temp_;
    int fd_ = -1;
};

// Several outputs of one command replacing their targets together. While a
// group lives on a thread, every ReplacingFile that thread commits is made
// complete (flushed and closed) under its temporary name and left there;
// publish() then renames them all. A group ended without publish() (an error
// or a stop request in between) removes the temporary files, so every target
// keeps its old content.
class CommitGroup {
public:
    CommitGroup();
    ~CommitGroup();
    CommitGroup(const CommitGroup&) = delete;
    CommitGroup& operator=(const CommitGroup&) = delete;

    // Called on the committing thread after each file is complete, with the
    // number complete so far (a seam for tests that stop after the n-th).
    std::function<void(std::size_t complete)> onComplete;

    // Renames every complete file over its target, in the order they were
    // committed. A failing rename stops there: the message names it.
    void publish();
    std::size_t complete() const { return pending_.size(); }

private:
    friend class ReplacingFile;
    struct Pending {
        std::string temp, dest, target;
    };
    void add(Pending p);

    std::vector<Pending> pending_;
    CommitGroup* outer_;
};

// Collects output text and hands it to the file in large pieces.
class OutBuffer {
public:
    explicit OutBuffer(ReplacingFile& file, std::size_t capacity = std::size_t(4) << 20);
    ~OutBuffer();
    OutBuffer(const OutBuffer&) = delete;
    OutBuffer& operator=(const OutBuffer&) = delete;

    // Makes room for at least n more bytes (n must not exceed the capacity).
    void reserve(std::size_t n) {
        if (static_cast<std::size_t>(end_ - pos_) < n) flush();
    }
    void put(std::string_view text);
    // Unchecked appends; call reserve() first.
    void putRaw(char c) { *pos_++ = c; }
    void putRaw(const char* text, std::size_t n) {
        std::memcpy(pos_, text, n);
        pos_ += n;
    }
    void putInt(std::int32_t value) { pos_ = std::to_chars(pos_, end_, value).ptr; }
    void flush();

private:
    ReplacingFile& file_;
    char* begin_;
    char* pos_;
    char* end_;
};

// n zero samples. Big arrays are asked for on huge pages where the kernel
// offers them: a 100 M-sample load otherwise spends much of its time in
// page faults.
std::vector<std::int32_t> sampleArray(std::size_t n);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// Whether name ends in suffix, ignoring the case of name (suffix in lower case):
// how every file kind is told by its extension.
bool endsWithNoCase(std::string_view name, std::string_view suffix);

// Strips blanks (space, tab, CR, LF, VT, FF) from both ends.
std::string_view trimBlanks(std::string_view text);

enum class Parse { Ok, NotANumber, OutOfRange };

// Blanks allowed around a number inside a field (line ends never are inside one).
inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Parses a number that starts at p, after optional blanks and sign, and ends
// before `end`; sets `next` to the first byte after the number and its
// trailing blanks. The data-line loop calls these once per field, so they are
// inline. T is std::int32_t, long long or double.
#if defined(__GNUC__)
#define KORVANE_HOT_INLINE inline __attribute__((always_inline))
#else
#define KORVANE_HOT_INLINE inline
#endif

template <class T>
KORVANE_HOT_INLINE Parse parseNumberAt(const char* p, const char* end, T& out, const char*& next) {
    while (p < end && isBlank(*p)) ++p;
    // from_chars takes a minus sign but not a plus sign.
    if (p < end && *p == '+') {
        ++p;
        if (p < end && *p == '-') return Parse::NotANumber;
    }
    std::from_chars_result r;
    if constexpr (std::is_same_v<T, std::int32_t>) {
        // Codes are parsed by the ten million: a plain digit loop beats from_chars here.
        const bool negative = p < end && *p == '-';
        const char* digits = p + (negative ? 1 : 0);
        const char* q = digits;
        std::uint64_t v = 0;
        while (q < end && static_cast<unsigned>(*q - '0') < 10u && v <= 0xFFFFFFFFu)
            v = v * 10 + static_cast<unsigned>(*q++ - '0');
        while (q < end && static_cast<unsigned>(*q - '0') < 10u) ++q;  // too long: out of range
        if (q == digits) {
            r = {p, std::errc::invalid_argument};
        } else if (v > (negative ? 0x80000000u : 0x7FFFFFFFu)) {
            r = {q, std::errc::result_out_of_range};
        } else {
            out = static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v));
            r = {q, std::errc()};
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        r = std::from_chars(p, end, out, std::chars_format::general);
    } else {
        r = std::from_chars(p, end, out, 10);
    }
    if (r.ec == std::errc::invalid_argument) return Parse::NotANumber;
    const char* q = r.ptr;
    while (q < end && isBlank(*q)) ++q;
    next = q;
    return r.ec == std::errc::result_out_of_range ? Parse::OutOfRange : Parse::Ok;
}

// Quick forms for the common fields of big files; each returns false (and
// changes nothing) for any other form, which the general parsers then take.
//
// quickCode: "-?[0-9]{1,7}" at p, with at least 9 readable bytes from p. The
// digits are found and summed eight bytes at a time, with no branch on their
// number, which is what makes ten million codes cheap.
KORVANE_HOT_INLINE bool quickCode(const char*& p, std::int32_t& out) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && defined(__GNUC__)
    const std::uint64_t negative = *p == '-';
    const char* q = p + negative;
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    const std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
    // A byte is a digit when its high nibble is 3 and adding 6 keeps it so.
    const std::uint64_t x = ((w & (0xF0 * ones)) ^ (0x30 * ones)) | (((w + 0x06 * ones) & (0xF0 * ones)) ^ (0x30 * ones));
    const std::uint64_t notDigit = (((x & (0x7F * ones)) + 0x7F * ones) | x) & high;
    if (notDigit == 0) return false;  // eight digits or more
    const unsigned n = static_cast<unsigned>(__builtin_ctzll(notDigit)) / 8;
    if (n == 0) return false;
    // The n digit values moved to the top, as if led by zeros, then summed pairwise.
    std::uint64_t d = ((w - 0x30 * ones) & ((std::uint64_t(1) << (8 * n)) - 1)) << (8 * (8 - n));
    d = d * 10 + (d >> 8);
    d = (((d & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
         (((d >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
        32;
    const auto v = static_cast<std::int32_t>(d);
    out = negative ? -v : v;
    p = q + n;
    return true;
#else
    (void)p;
    (void)out;
    return false;
#endif
}

// quickDecimal: "-?[0-9]*(.[0-9]*)?" with 1 to 15 digits and no exponent. The
// digits as an integer divided by a power of ten is then the correctly rounded
// value, the same that from_chars gives.
KORVANE_HOT_INLINE bool quickDecimal(const char* p, const char* end, double& out, const char*& next) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const bool negative = p < end && *p == '-';
    const char* q = p + negative;
    std::uint64_t m = 0;
    int digits = 0, fraction = 0;
    for (; q < end && static_cast<unsigned>(*q - '0') < 10u; ++q, ++digits) m = m * 10 + static_cast<unsigned>(*q - '0');
    if (q < end && *q == '.') {
        for (++q; q < end && static_cast<unsigned>(*q - '0') < 10u; ++q, ++digits, ++fraction)
            m = m * 10 + static_cast<unsigned>(*q - '0');
    }
    if (digits == 0 || digits > 15) return false;
    if (q < end && *q != ',' && *q != '\r' && *q != '\n') return false;  // exponent, blanks, ...
    const double v = static_cast<double>(m) / kPow10[fraction];
    out = negative ? -v : v;
    next = q;
    return true;
}

// The first ',', CR or LF among the 32 bytes from p (all readable): its
// address, or nothing when there is none.
KORVANE_HOT_INLINE const char* quickFieldEnd(const char* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && defined(__GNUC__)
    const std::uint64_t ones = 0x0101010101010101ULL, low7 = 0x7F * ones;
    auto equal = [&](std::uint64_t w, unsigned char c) {  // 0x80 in each byte equal to c
        const std::uint64_t x = w ^ (c * ones);
        return ~(((x & low7) + low7) | x | low7);
    };
    for (int i = 0; i < 32; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        const std::uint64_t m = equal(w, ',') | equal(w, '\r') | equal(w, '\n');
        if (m) return p + i + __builtin_ctzll(m) / 8;
    }
#else
    (void)p;
#endif
    return nullptr;
}

// A whole field: the number must fill it, blanks around it allowed.
template <class T>
inline Parse parseField(std::string_view field, T& out) {
    const char* end = field.data() + field.size();
    const char* next = nullptr;
    Parse r = parseNumberAt(field.data(), end, out, next);
    if (r == Parse::Ok && next != end) return Parse::NotANumber;
    if (r == Parse::OutOfRange && next != end) return Parse::NotANumber;
    return r;
}

// Number of line ends in text: CR LF, LF or CR.
std::size_t countLineEnds(std::string_view text);

// Number of lines in text split at CR LF, LF or CR; a line end after the last
// line adds no line, an empty line between line ends counts.
std::size_t countLines(std::string_view text);

}  // namespace wavefile
