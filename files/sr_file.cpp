// sigrok session files. Writing: the chunks are converted to float32 and
// deflated on worker threads, ahead of libzip, which copies them as they are
// into the archive it writes through the replace-on-complete file. Reading:
// each worker opens the archive for itself and inflates whole chunks.
#include "files/sr_file.h"

#include <zip.h>
#include <zlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "record/channel_header.h"
#include "driver/console.h"
#include "driver/job.h"
#include "files/record_meta.h"
#include "files/wavefile_io.h"
#include "record/memory_budget.h"
#include "record/value_channel.h"

namespace srfile {

namespace {

// Writes a Record as a sigrok session archive and reads such archives back into a Record. On
// writing, Pipeline's workers convert and deflate the analog chunks while libzip, inside
// zip_close, pulls them through chunkCallback and pushes the archive out through targetCallback;
// exceptions cross the C library in a shared Failure. On reading, the metadata member names the
// channels, the sizes of the chunks are checked against what the file could hold, and
// parallelItems inflates them. If the archive has a usable description, the exact codes are
// restored from it; otherwise codes are derived from the values.
constexpr const char* kDescription = "korvane.json";
// This limit (1 MiB) and the next (64 MiB) are given to Reader::member, which refuses a larger
// declared size before it allocates the text.
constexpr std::size_t kMetadataLimit = std::size_t(1) << 20;
constexpr std::size_t kDescriptionLimit = std::size_t(64) << 20;
// Deflate cannot shrink data by more than about 1032:1; a member claiming more is damaged.
constexpr std::uint64_t kMaxRatio = 1100;

// hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. A machine
// with 16 threads gets 4.
unsigned threadCount() { return std::max(1u, std::min(4u, std::thread::hardware_concurrency())); }

// Values as little-endian float32, what the analog chunks hold.
inline void toLittleEndian(float* v, std::size_t n) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // Goes through memcpy and an integer because a byte-swapped float need not be a valid value to
    // load or store. Swapping is its own inverse, so the same function serves writing and reading.
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t w;
        std::memcpy(&w, v + i, 4);
        w = __builtin_bswap32(w);
        std::memcpy(v + i, &w, 4);
    }
#else
    (void)v;
    (void)n;
#endif
}

// ------------------------------------------------------------------ writing

struct Chunk {
    // Samples from (included) to to (excluded) of the channel in this slot.
    std::size_t slot, from, to;
};

// A deflated chunk. Its buffer is not zero-filled and goes back to a pool
// once copied: fresh pages for every chunk cost more than deflating it.
struct Deflated {
    std::unique_ptr<unsigned char[]> buffer;
    // capacity is the allocated size and used the deflated length within it. A buffer from the
    // pool may be larger than its present content needs.
    std::size_t capacity = 0, used = 0;
    // CRC and size describe the data before compression, as ZIP headers give them.
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
};

// Chunks converted and deflated by worker threads in order, at most `window`
// ahead of the one libzip is copying.
class Pipeline {
public:
    // The threads start in the constructor body, after the members they use have been set up. The
    // record is held by reference and must outlive the pipeline. ready_ and crcs_ get their full
    // size here and never grow, so their elements do not move while threads use them.
    Pipeline(const Record& r, std::vector<Chunk> chunks, int level)
        : record_(r), chunks_(std::move(chunks)), level_(level), ready_(chunks_.size()), crcs_(chunks_.size()) {
        const unsigned n = threadCount();
        // Two chunks per worker bound the memory: with 4 workers, at most 8 chunks are being
        // deflated or waiting to be copied.
        window_ = 2 * n;
        for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
    }
    // Also runs when writing is abandoned half-way. A worker in the middle of a chunk finishes it,
    // sees quit_ and returns; the flag is set under the mutex so that a worker about to wait
    // cannot miss it.
    ~Pipeline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        for (auto& t : workers_) t.join();
    }
    std::size_t size() const { return chunks_.size(); }
    // Four bytes a sample, known before the chunk is deflated, so a size can be given to libzip at
    // any time.
    std::uint64_t bytes(std::size_t i) const { return (chunks_[i].to - chunks_[i].from) * 4; }

    // Waits for chunk i (the chunks are taken in order).
    const Deflated& take(std::size_t i) {
        // Blocks until a worker has delivered the chunk or one of them has failed; a failure is
        // thrown here, on the caller's thread. The reference stays valid until done(i), which
        // takes the buffer back.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return ready_[i] || failure_; });
        if (failure_) std::rethrow_exception(failure_);
        return *ready_[i];
    }
    // Chunk i's CRC, once it was deflated (it outlives the chunk's buffer).
    std::uint32_t crc(std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return crcs_[i];
    }
    // Returns the buffer to the pool and moves the window on, which may let a waiting worker
    // start. Chunk i may have no buffer, for instance if it was never delivered, hence the test.
    // All threads are woken because workers and take() wait on the same condition variable.
    void done(std::size_t i) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (ready_[i]) {
                pool_.push_back(std::move(ready_[i]));
                ready_[i] = nullptr;
            }
            consumed_ = std::max(consumed_, i + 1);
        }
        changed_.notify_all();
    }

private:
    void work() {
        // Kept across chunks, so each worker allocates its conversion buffer once unless a later
        // chunk is longer.
        std::vector<float> values;
        for (;;) {
            std::size_t i;
            std::unique_ptr<Deflated> d;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // With a window of 8 and nothing consumed, chunks 0 to 7 may start; chunk 8 has to
                // wait for done(0). Without the window, fast workers would hold the whole deflated
                // record in memory.
                changed_.wait(lock, [&] { return quit_ || failure_ || next_ >= chunks_.size() || next_ < consumed_ + window_; });
                if (quit_ || failure_ || next_ >= chunks_.size()) return;
                // Claimed under the lock, so each chunk goes to exactly one worker and they are
                // started in order.
                i = next_++;
                if (!pool_.empty()) {
                    d = std::move(pool_.back());
                    pool_.pop_back();
                }
            }
            try {
                if (!d) d = std::make_unique<Deflated>();
                // Runs without the lock, so the workers deflate at the same time and take() is not
                // held up by them.
                deflateChunk(chunks_[i], values, *d);
                std::lock_guard<std::mutex> lock(mutex_);
                crcs_[i] = d->crc;
                ready_[i] = std::move(d);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                // The first failure is kept and later ones are dropped. The other workers stop at
                // their next wait, and take() throws it.
                if (!failure_) failure_ = std::current_exception();
            }
            changed_.notify_all();
        }
    }

    void deflateChunk(const Chunk& c, std::vector<float>& values, Deflated& d) const {
        // Turns the chunk's codes into volts as float32, takes the CRC of those bytes and deflates
        // them in one call. Wide (32-bit) and narrow (16-bit) codes differ just in the type that
        // is read.
        const std::size_t n = c.to - c.from;
        values.resize(n);
        const float scale = recordmeta::valueScale(record_, c.slot);
        const Samples& w = record_.iWave[c.slot];
        if (w.isWide()) {
            const std::int32_t* codes = w.wide().data() + c.from;
            for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<float>(codes[i]) * scale;
        } else {
            const std::int16_t* codes = w.narrow().data() + c.from;
            for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<float>(codes[i]) * scale;
        }
        // Must come before the CRC and the compression, both of which work on the bytes as the
        // archive holds them.
        toLittleEndian(values.data(), n);
        d.size = n * 4;
        const auto* in = reinterpret_cast<const unsigned char*>(values.data());
        d.crc = static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), in, d.size));
        z_stream z{};
        // Negative window bits ask zlib for a raw deflate stream without its own header and
        // trailer, which is what a ZIP member contains; 15 is the largest window.
        if (deflateInit2(&z, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("the compressor cannot start");
        // The most that one deflate call with Z_FINISH can produce for this input. With a buffer
        // of at least this size, any result other than Z_STREAM_END is an error and not a lack of
        // room.
        const std::size_t bound = deflateBound(&z, static_cast<uLong>(d.size));
        // A recycled buffer is replaced only when it is too small, so the pool soon needs no more
        // allocations.
        if (d.capacity < bound) {
            d.buffer.reset(new unsigned char[bound]);
            d.capacity = bound;
        }
        z.next_in = const_cast<unsigned char*>(in);
        z.avail_in = static_cast<uInt>(d.size);
        z.next_out = d.buffer.get();
        z.avail_out = static_cast<uInt>(d.capacity);
        const int rc = deflate(&z, Z_FINISH);
        // Read before deflateEnd, while the stream state is still in use; rc is examined
        // afterwards so that the stream is released on failure too.
        d.used = z.total_out;
        deflateEnd(&z);
        if (rc != Z_STREAM_END) throw std::runtime_error("the compressor failed");
    }

    const Record& record_;
    std::vector<Chunk> chunks_;
    int level_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // One entry a chunk: null until the chunk is deflated, and null again after done() has moved
    // its buffer to the pool.
    std::vector<std::unique_ptr<Deflated>> ready_;
    std::vector<std::unique_ptr<Deflated>> pool_;
    std::vector<std::uint32_t> crcs_;
    // next_ is the next chunk to claim and consumed_ is one past the highest chunk finished with.
    // Both change under mutex_.
    std::size_t next_ = 0, consumed_ = 0, window_ = 2;
    bool quit_ = false;
    std::exception_ptr failure_;
    // The destructor joins these before any member goes away, since work() uses nearly all of
    // them.
    std::vector<std::thread> workers_;
};

// The failure a callback met, handed back once libzip returns.
struct Failure {
    // The first exception wins, as later ones are usually its consequences. An exception must not
    // travel through libzip's C code, so the callbacks store it here and return -1.
    std::exception_ptr error;
    // To be called from inside a catch block, where current_exception has something to return.
    void keep() {
        if (!error) error = std::current_exception();
    }
};

// One analog chunk as a libzip source of deflated data.
struct ChunkSource {
    Pipeline* pipeline;
    std::size_t index;
    bool zip64Headers;
    Failure* failure;
    // Borrowed from the pipeline between OPEN and CLOSE; after CLOSE the buffer may already hold
    // another chunk.
    const Deflated* data = nullptr;
    std::size_t pos = 0;
    // Set once libzip has closed the data. From then on the chunk's CRC is known and STAT may
    // report it.
    bool read = false;
    zip_error_t error{};
};

// Called by libzip for each step of copying one chunk: OPEN waits for the pipeline, READ hands out
// the deflated bytes, CLOSE gives the buffer back. Calls come during zip_close on the thread that
// runs it.
zip_int64_t chunkCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<ChunkSource*>(user);
    try {
        switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
            if (!st) return -1;
            zip_stat_init(st);
            // Reporting the data as already deflated is what lets libzip copy it without
            // compressing it again.
            st->valid = ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
            st->comp_method = ZIP_CM_DEFLATE;
            st->encryption_method = ZIP_EM_NONE;
            // Unknown sizes make libzip write ZIP64 headers; after the copy it learns them.
            if (!s->zip64Headers || s->read) {
                st->valid |= ZIP_STAT_SIZE;
                st->size = s->pipeline->bytes(s->index);
            }
            // Before the copy the chunk may still be in a worker's hands, so no CRC is claimed.
            // Afterwards it comes from the pipeline's own list, because the buffer has been
            // recycled.
            if (s->read) {
                st->valid |= ZIP_STAT_CRC;
                st->crc = s->pipeline->crc(s->index);
            }
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_OPEN:
            // A stop request takes effect between chunks. It is thrown here, kept by the handler
            // below and thrown again by write() once libzip has returned.
            job::throwIfStopped();
            job::report({job::Progress::Stage::Writing, 0, 0, 0, static_cast<long long>(s->index),
                         static_cast<long long>(s->pipeline->size())});
            s->data = &s->pipeline->take(s->index);
            s->pos = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // Never more than what is left; at the end this gives 0, which libzip takes as the end
            // of the data.
            const std::size_t n = std::min<std::size_t>(len, s->data->used - s->pos);
            std::memcpy(data, s->data->buffer.get() + s->pos, n);
            s->pos += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
            s->read = true;
            s->pipeline->done(s->index);
            return 0;
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&s->error, data, len);
        case ZIP_SOURCE_FREE:
            zip_error_fini(&s->error);
            // libzip owns the ChunkSource once the source has been created, and this is its last
            // call for it.
            delete s;
            return 0;
        default:
            zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    } catch (...) {
        s->failure->keep();
        // The code given to libzip matters little, since write() throws the kept exception in
        // preference to libzip's text.
        zip_error_set(&s->error, ZIP_ER_CANCELLED, 0);
        return -1;
    }
}

// The archive written through the replace-on-complete file.
struct ArchiveTarget {
    wavefile::ReplacingFile* file;
    Failure* failure;
    // pos is where the next write goes and end the furthest point written. They differ when libzip
    // goes back to fill in a header.
    std::uint64_t pos = 0, end = 0;
    bool committed = false;
    zip_error_t error{};
};

// Serves as libzip's output. BEGIN_WRITE resets the positions, writes and seeks go to the
// ReplacingFile, and COMMIT_WRITE puts the finished file in place of the target.
zip_int64_t targetCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* t = static_cast<ArchiveTarget*>(user);
    try {
        switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
                                                  ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
                                                  ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
        case ZIP_SOURCE_STAT:  // a new archive: nothing there to read
            // A read error with ENOENT is how libzip recognises an archive that does not exist
            // yet, and with ZIP_CREATE it then starts an empty one.
            zip_error_set(&t->error, ZIP_ER_READ, ENOENT);
            return -1;
        case ZIP_SOURCE_BEGIN_WRITE:
            t->pos = t->end = 0;
            return 0;
        case ZIP_SOURCE_WRITE:
            t->file->write(static_cast<const char*>(data), len);
            t->pos += len;
            // A write over an earlier header must not shorten the recorded end, hence the maximum.
            t->end = std::max(t->end, t->pos);
            return static_cast<zip_int64_t>(len);
        case ZIP_SOURCE_SEEK_WRITE: {
            auto* a = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &t->error);
            if (!a) return -1;
            // Computed as signed because the offset may be negative. With end at 500, SEEK_END and
            // -20 give 480; a result below 0 is refused before the file is moved.
            const std::int64_t base = a->whence == SEEK_SET ? 0 : a->whence == SEEK_CUR ? static_cast<std::int64_t>(t->pos)
                                                                                         : static_cast<std::int64_t>(t->end);
            const std::int64_t to = base + a->offset;
            if (to < 0) {
                zip_error_set(&t->error, ZIP_ER_INVAL, 0);
                return -1;
            }
            t->file->seek(static_cast<std::uint64_t>(to));
            t->pos = static_cast<std::uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE:
            return static_cast<zip_int64_t>(t->pos);
        case ZIP_SOURCE_COMMIT_WRITE:
            job::throwIfStopped();  // not yet renamed: the target stays as it was
            t->file->commit();
            // write() looks at this afterwards, since success from zip_close alone does not show
            // that the target was replaced.
            t->committed = true;
            return 0;
        case ZIP_SOURCE_ROLLBACK_WRITE:
        case ZIP_SOURCE_REMOVE:
            return 0;  // the temporary file goes with the ReplacingFile
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&t->error, data, len);
        case ZIP_SOURCE_FREE:
            // The ArchiveTarget is a local variable of write(), so unlike a ChunkSource it is not
            // deleted here.
            zip_error_fini(&t->error);
            return 0;
        default:
            zip_error_set(&t->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    } catch (...) {
        t->failure->keep();
        zip_error_set(&t->error, ZIP_ER_WRITE, 0);
        return -1;
    }
}

// Logic probes 1..P as they are numbered in the file (bit b is probe b+1).
unsigned probeCount(const Record& r) {
    // Channels on bits 0 and 3 give top = 3 and thus 4 probes, including the two without a name.
    // Without logic channels top stays -1 and the result is 0.
    int top = -1;
    for (int b : r.logic.bits) top = std::max(top, b);
    return static_cast<unsigned>(top + 1);
}

std::string metadataText(const Record& r, std::uint64_t rate) {
    // Analog numbers continue after this count. With 8 probes the first analog channel is analog9,
    // and write() must use the same number in its chunk names or the reader will not match them.
    const unsigned probes = probeCount(r);
    std::string m = "[global]\nsigrok version=0.5.2\n\n[device 1]\n";
    if (probes > 0) m += "capturefile=logic-1\ntotal probes=" + std::to_string(probes) + "\n";
    m += "samplerate=" + recordmeta::rateText(rate) + "\n";
    m += "total analog=" + std::to_string(r.channelCount()) + "\n";
    for (std::size_t k = 0; k < r.logic.count(); ++k)
        m += "probe" + std::to_string(r.logic.bits[k] + 1) + "=" + r.logic.names[k] + "\n";
    // Analog channels are numbered after the probes, as sigrok numbers a mixed-signal device's.
    for (std::size_t s = 0; s < r.channelCount(); ++s)
        m += "analog" + std::to_string(probes + s + 1) + "=" + r.ch_list[s] + "\n";
    // Given only along with logic data; readLogic in turn asks for it only when there are probes.
    if (probes > 0) m += "unitsize=" + std::to_string(r.logic.unitsize) + "\n";
    return m;
}

// ------------------------------------------------------------------ reading

class Reader {
public:
    explicit Reader(const std::string& path) : path_(path) {}
    // Puts the path in front, so callers pass just the reason. Being noreturn, it lets the code
    // after a failed check rely on that check.
    [[noreturn]] void fail(const std::string& why) const { throw std::runtime_error(path_ + ": " + why); }
    const std::string& path() const { return path_; }

    // Gives a new handle at each call, and the caller must release it, here through Archive. The
    // stat comes first for the system's own message and to turn away directories and devices
    // before libzip opens them.
    zip_t* open() const {
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0) fail(std::strerror(errno));
        if (!S_ISREG(st.st_mode)) fail("not a regular file");
        int code = 0;
        // CHECKCONS makes libzip compare the central directory with the local headers, so an
        // inconsistent archive is refused at the open.
        zip_t* z = zip_open(path_.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
        if (!z) {
            zip_error_t e;
            zip_error_init_with_code(&e, code);
            const std::string why = zip_error_strerror(&e);
            zip_error_fini(&e);
            fail("not a sigrok session file (" + why + ")");
        }
        return z;
    }

    // A whole small member as text; nothing when it is not there.
    std::optional<std::string> member(zip_t* z, const char* name, std::size_t limit) const {
        const zip_int64_t i = zip_name_locate(z, name, 0);
        if (i < 0) return std::nullopt;
        zip_stat_t st;
        // A field of zip_stat_t may be used only when its bit in valid is set.
        if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) fail(std::string("cannot read ") + name);
        // Tested before the string is allocated, so a false size in the header cannot claim the
        // memory.
        if (st.size > limit) fail(std::string(name) + " is too large");
        std::string text(static_cast<std::size_t>(st.size), '\0');
        readMember(z, static_cast<zip_uint64_t>(i), name, text.data(), text.size());
        return text;
    }

    // Exactly `size` bytes of member i; a short or damaged member fails.
    void readMember(zip_t* z, zip_uint64_t i, const std::string& name, char* out, std::size_t size) const {
        zip_file_t* f = zip_fopen_index(z, i, 0);
        if (!f) fail("cannot open " + name + " (" + zip_strerror(z) + ")");
        std::size_t got = 0;
        // zip_fread may return fewer bytes than asked, so it is repeated until the buffer is full.
        // A result of 0 means the data ended early, which the length test below reports.
        while (got < size) {
            const zip_int64_t n = zip_fread(f, out + got, size - got);
            if (n < 0) {
                const std::string why = zip_file_strerror(f);
                zip_fclose(f);
                fail(name + " is damaged or truncated (" + why + ")");
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        char extra;
        // Asks for one byte more than declared. A member that is longer returns it, and one of the
        // right length reaches its end, where libzip compares the CRC and returns -1 if it
        // differs. Any result but 0 is refused.
        const zip_int64_t more = got == size ? zip_fread(f, &extra, 1) : 0;
        zip_fclose(f);
        if (got != size || more != 0) fail(name + " is damaged or truncated (its length differs from its header)");
    }

    std::uint64_t fileSize() const {
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0) fail(std::strerror(errno));
        return static_cast<std::uint64_t>(st.st_size);
    }

private:
    std::string path_;
};

struct Archive {
    zip_t* z;
    // Takes over the handle. Null is allowed, which parallelItems uses for work that needs no
    // archive.
    explicit Archive(zip_t* a) : z(a) {}
    ~Archive() {
        // Closes without writing anything back. Copying is disabled so that a handle is not
        // discarded twice.
        if (z) zip_discard(z);
    }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
};

// The [device 1] keys of a metadata member (the first device section).
std::map<std::string, std::string> deviceKeys(const std::string& text) {
    std::map<std::string, std::string> keys;
    bool inDevice = false, seen = false;
    std::size_t pos = 0;
    // Less-or-equal lets a last line without a newline through. A text that ends in a newline
    // yields one empty line more, which is skipped.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = std::string(wavefile::trimBlanks(std::string_view(text).substr(pos, end - pos)));
        pos = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[') {
            const bool device = line.rfind("[device ", 0) == 0;
            // True for the first device section alone: with [device 1] followed by [device 2], the
            // keys of the second are ignored, as are those of sections such as [global].
            inDevice = device && !seen;
            seen = seen || device;
            continue;
        }
        const auto eq = line.find('=');
        if (!inDevice || eq == std::string::npos) continue;
        // Split at the first "=", so a channel name may contain one. A key given twice keeps its
        // last value.
        keys[std::string(wavefile::trimBlanks(line.substr(0, eq)))] = std::string(wavefile::trimBlanks(line.substr(eq + 1)));
    }
    return keys;
}

// sigrok's size strings: "1000000", "1 MHz", "2.5 kHz", "1M".
std::optional<double> parseRate(const std::string& text) {
    double v = 0;
    const char* p = text.c_str();
    const char* end = p + text.size();
    // from_chars reads a point as the decimal sign whatever the locale, unlike strtod.
    auto r = std::from_chars(p, end, v);
    // Written as a negated test so that NaN is refused together with zero and negative rates.
    if (r.ec != std::errc() || !(v > 0)) return std::nullopt;
    std::string unit(r.ptr, end);
    unit = std::string(wavefile::trimBlanks(unit));
    // Drops the two letters of "Hz", leaving the prefix: "2.5 kHz" gives "k" and so 2500. The
    // second trim covers a blank between the two, as in "1 M Hz".
    if (!unit.empty() && (unit.back() == 'z' || unit.back() == 'Z') && unit.size() >= 2) unit.resize(unit.size() - 2);
    unit = std::string(wavefile::trimBlanks(unit));
    // A small "m" counts as mega here, since a millihertz is not expected; an unknown unit is
    // refused rather than ignored.
    if (unit == "k" || unit == "K") v *= 1e3;
    else if (unit == "M" || unit == "m") v *= 1e6;
    else if (unit == "G" || unit == "g") v *= 1e9;
    else if (!unit.empty()) return std::nullopt;
    return v;
}

// A member or key number as sigrok writes it: decimal digits from 1, no sign,
// blank or leading zero, within an unsigned (names like "analog-1-1-01" are
// not chunk 1, as sigrok does not read them as chunk 1).
std::optional<unsigned> wholeNumber(std::string_view text) {
    // Testing the first character rules out 0, a leading zero, a sign and a blank at once.
    if (text.empty() || text[0] < '1' || text[0] > '9') return std::nullopt;
    unsigned n = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be used up, so "12a" is refused. A value beyond unsigned, such as
    // 4294967296 with 32 bits, comes back as an error and is refused as well.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return n;
}

// N and M of a chunk name analog-1-N-M.
std::optional<std::pair<unsigned, unsigned>> chunkName(std::string_view name) {
    constexpr std::string_view prefix = "analog-1-";
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    name.remove_prefix(prefix.size());
    // The first dash after the prefix separates the numbers: "analog-1-9-12" gives 9 and 12. In
    // "analog-1-9-1-1" the second part is "1-1", which is not a whole number, so the name is
    // refused.
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto n = wholeNumber(name.substr(0, dash)), m = wholeNumber(name.substr(dash + 1));
    if (!n || !m) return std::nullopt;
    return std::make_pair(*n, *m);
}

struct Member {
    // The position in the archive, which holds for each handle on the same file; the workers use
    // it with handles of their own.
    zip_uint64_t index;
    std::string name;
    // The size after inflating, as declared by the header. readMember later insists on exactly
    // this many bytes.
    std::uint64_t size;
};

// Runs fn(archive, item) for items 0..count-1 on worker threads, each with its
// own handle on the archive (or none, for work on memory); the calling thread
// works too and is where a stop request takes effect.
template <class F>
void parallelItems(const Reader& rd, std::size_t count, bool withArchive, F&& fn) {
    // Items are handed out one at a time, so a worker with small items simply takes more of them.
    // The counter may run past count, which does no harm.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> abort{false};
    std::mutex mutex;
    std::exception_ptr failure;
    auto run = [&](bool caller) {
        try {
            // A libzip handle must not be used by two threads at once, hence one for each. A
            // failed open is caught below like a failed item.
            Archive a(withArchive ? rd.open() : nullptr);
            for (;;) {
                if (caller && job::stopRequested()) abort = true;
                if (abort) return;
                const std::size_t i = next++;
                if (i >= count) return;
                fn(a.z, i);
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            // Keeps the first failure; the flag stops the others before their next item.
            if (!failure) failure = std::current_exception();
            abort = true;
        }
    };
    std::vector<std::thread> helpers;
    // No more threads than items. For a count of 0 this gives 1, and the calling thread finds
    // nothing to do.
    const unsigned n = std::min<unsigned>(threadCount(), static_cast<unsigned>(std::max<std::size_t>(count, 1)));
    for (unsigned t = 1; t < n; ++t) helpers.emplace_back(run, false);
    // Does not throw, as its body is in a try block; the helpers are therefore joined before this
    // function ends and its locals, which they use, go away.
    run(true);
    for (auto& t : helpers) t.join();
    if (failure) std::rethrow_exception(failure);
    // A stop leaves items undone without a failure. This turns it into an exception, so the caller
    // does not go on with a half-filled buffer.
    job::throwIfStopped();
}

// A member name made of `base`, "-" and a chunk number without leading zeros: the number, else 0.
unsigned chunkNumber(const std::string& name, const std::string& base) {
    // For the base "logic-1", "logic-1-3" gives 3 and "logic-10-3" gives 0, because a "0" follows
    // the base instead of a dash. The bare "logic-1" is too short and also gives 0; readLogic
    // treats that name separately.
    if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '-') return 0;
    return wholeNumber(std::string_view(name).substr(base.size() + 1)).value_or(0);
}

// The logic channels: probeN=name (N from 1, bit N-1 of each sample), the
// sample width `unitsize`, and the samples in the member `capturefile` or
// its chunks capturefile-1, -2, ... Probes the file does not name (old
// files list 32 and name one) are left out. Nothing when the file has no
// logic channels.
LogicChannels readLogic(const Reader& rd, zip_t* z, std::map<std::string, std::string>& keys, double rate) {
    LogicChannels logic;
    unsigned probes = 0;
    std::map<unsigned, std::string> named;
    for (const auto& [key, value] : keys) {
        // Keys such as "probefactor" share the prefix and drop out because the rest is not a
        // number.
        if (key.rfind("probe", 0) != 0) continue;
        if (const auto n = wholeNumber(std::string_view(key).substr(5))) named[*n] = value;
    }
    for (const char* total : {"total probes", "total channels"})
        if (keys.count(total)) {
            auto r = std::from_chars(keys[total].data(), keys[total].data() + keys[total].size(), probes);
            if (r.ec != std::errc()) rd.fail(std::string("its metadata gives no usable ") + total);
        }
    // A named probe beyond the stated total raises the total, so its channel is not lost.
    if (!named.empty()) probes = std::max(probes, named.rbegin()->first);
    if (probes == 0) return logic;
    std::size_t unitsize = 0;
    // A text that cannot be parsed leaves 0, which the next test refuses along with a missing key.
    // Up to 8 bytes a sample leave room for 64 probes.
    if (keys.count("unitsize")) std::from_chars(keys["unitsize"].data(), keys["unitsize"].data() + keys["unitsize"].size(), unitsize);
    if (unitsize < 1 || unitsize > 8) rd.fail("its metadata gives no usable unitsize for its logic channels");
    const std::string base = keys.count("capturefile") ? keys["capturefile"] : "logic-1";
    for (const auto& [probe, name] : named) {
        // With unitsize 1, probe 9 would need bit 8 of an 8-bit sample.
        if (probe > probes || probe > unitsize * 8) continue;  // no bit of the samples holds it
        logic.names.push_back(name);
        logic.bits.push_back(static_cast<int>(probe - 1));
    }
    // Logic data without a named probe is not looked at, even if the archive has some.
    if (logic.names.empty()) return logic;
    for (std::size_t a = 0; a < logic.names.size(); ++a)
        for (std::size_t b = a + 1; b < logic.names.size(); ++b)
            if (logic.names[a] == logic.names[b]) rd.fail("two logic channels are named " + logic.names[a]);

    std::map<unsigned, Member> parts;
    const std::uint64_t fileSize = rd.fileSize();
    std::uint64_t declared = 0;
    const zip_int64_t entries = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < entries; ++i) {
        zip_stat_t st;
        if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) continue;
        const std::string name = st.name;
        // Data in a single member named like the base counts as chunk 1, so both forms go through
        // the same steps below.
        const unsigned m = name == base ? 1 : chunkNumber(name, base);
        if (m == 0) continue;
        if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE)) rd.fail("cannot read " + name);
        // The smaller of the compressed size and the file's size counts, since the header may
        // exaggerate the former. A member of 1000 compressed bytes may claim (1000 + 64) x 1100 =
        // 1,170,400; the 64 leaves room for very small ones.
        if (st.size > (std::min(st.comp_size, fileSize) + 64) * kMaxRatio) rd.fail(name + " claims more data than it can hold");
        declared += st.size;  // each within the file's bound: the sum cannot wrap
        if (declared > (fileSize + 64) * kMaxRatio)
            rd.fail("its logic data claims " + std::to_string(declared) + " bytes, more than a file of " +
                    std::to_string(fileSize) + " bytes can hold");
        // This and the next line refuse two members for one chunk, whichever form comes first;
        // otherwise the later one would silently replace the other.
        if (name == base && parts.count(1)) rd.fail("its logic data is both " + base + " and " + parts[1].name);
        if (parts.count(m)) rd.fail("its logic data is both " + parts[m].name + " and " + name);
        parts[m] = Member{static_cast<zip_uint64_t>(i), name, st.size};
    }
    if (parts.empty()) rd.fail("its logic data (" + base + ") is missing");
    std::vector<Member> list;
    std::uint64_t bytes = 0;
    unsigned expect = 1;
    for (const auto& [m, member] : parts) {
        // The map is sorted by number, so the first mismatch is the first gap: chunks 1, 2 and 4
        // report that chunk 3 is missing.
        if (m != expect) rd.fail(base + "-" + std::to_string(expect) + " is missing");
        ++expect;
        list.push_back(member);
        bytes += member.size;
    }
    // Tested on the sum and not on each chunk, so a sample may lie across two members; they are
    // joined without a gap below.
    if (bytes % unitsize != 0)
        rd.fail("its logic data holds " + std::to_string(bytes) + " bytes, not whole samples of " + std::to_string(unitsize));

    memory::require(bytes, "loading " + rd.path());
    auto data = std::make_shared<LogicBytes>(static_cast<std::size_t>(bytes));
    std::vector<std::size_t> offsets;
    std::size_t at = 0;
    for (const auto& m : list) {
        offsets.push_back(at);
        at += static_cast<std::size_t>(m.size);
    }
    // Each worker fills its own range, offsets[i] up to the next offset, so no lock is needed for
    // the shared buffer.
    parallelItems(rd, list.size(), true, [&](zip_t* a, std::size_t i) {
        rd.readMember(a, list[i].index, list[i].name, reinterpret_cast<char*>(data->bytes.get() + offsets[i]),
                      static_cast<std::size_t>(list[i].size));
    });
    logic.unitsize = unitsize;
    logic.samples = static_cast<std::size_t>(bytes / unitsize);
    // Taken from the stated rate; readRecord later replaces it with the period used for the whole
    // record.
    logic.dt = 1.0 / rate;
    logic.data = std::move(data);
    return logic;
}

// Fills a local Record and moves it to out at the very end, so any failure leaves the caller's
// record as it was. useDescription is false on the second attempt, made when the description did
// not fit the values.
int readRecord(const Reader& rd, Record& out, bool useDescription) {
    Archive archive(rd.open());
    zip_t* z = archive.z;
    const auto metadata = rd.member(z, "metadata", kMetadataLimit);
    if (!metadata) rd.fail("not a sigrok session file (no metadata member)");
    auto keys = deviceKeys(*metadata);
    if (keys.empty()) rd.fail("its metadata has no device section");
    const auto rate = keys.count("samplerate") ? parseRate(keys["samplerate"]) : std::nullopt;
    if (!rate) rd.fail("its metadata gives no usable samplerate");

    // Analog channels by their number N (analogN=name), in order.
    std::map<unsigned, std::string> analog;
    // The keys are sorted as text, where "analog10" comes before "analog9". Collecting them by
    // number restores the channels' order.
    for (const auto& [key, value] : keys) {
        if (key.rfind("analog", 0) != 0) continue;
        if (const auto n = wholeNumber(std::string_view(key).substr(6))) analog[*n] = value;
    }
    if (analog.size() > 4) {
        // The record has four slots: the first four are read, and one line names the rest.
        std::string left;
        for (auto it = std::next(analog.begin(), 4); it != analog.end(); ++it) left += (left.empty() ? "" : ", ") + it->second;
        console::line(rd.path() + ": " + std::to_string(analog.size()) + " analog channels, the first four read; left out: " + left);
        // Chunks of the channels removed here are passed over below, as their number is no longer
        // in the map.
        analog.erase(std::next(analog.begin(), 4), analog.end());
    }
    LogicChannels logic = readLogic(rd, z, keys, *rate);
    if (analog.empty() && logic.empty()) rd.fail("it holds neither analog nor logic channels");

    // The chunks of each channel, analog-1-N-M for M = 1, 2, ...
    // The whole archive as well as each member is held to the ratio: many
    // small members each within it (empty ones claiming 70 kB apiece) add up
    // to what no file of this size inflates to, and members sharing their data
    // hold no more than the file does.
    std::map<unsigned, std::map<unsigned, Member>> chunks;
    const std::uint64_t fileSize = rd.fileSize();
    std::uint64_t declared = 0, compressed = 0;
    auto tooMuch = [&](std::uint64_t claimed, std::uint64_t data) {
        return claimed > (std::min(data, fileSize) + 64) * kMaxRatio;
    };
    auto refuseTotal = [&] {
        rd.fail("its chunks claim " + std::to_string(declared) + " bytes, more than a file of " + std::to_string(fileSize) +
                " bytes can hold");
    };
    const zip_int64_t entries = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < entries; ++i) {
        zip_stat_t st;
        if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) continue;
        const auto number = chunkName(st.name);
        // Chunks of a channel that the metadata does not list are ignored and count towards no
        // total.
        if (!number || !analog.count(number->first)) continue;
        const auto [n, m] = *number;
        if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE)) rd.fail(std::string("cannot read ") + st.name);
        if (st.size % 4 != 0) rd.fail(std::string(st.name) + " holds " + std::to_string(st.size) + " bytes, not whole float32 values");
        if (tooMuch(st.size, st.comp_size)) rd.fail(std::string(st.name) + " claims more data than it can hold");
        chunks[n][m] = Member{static_cast<zip_uint64_t>(i), st.name, st.size};
        declared += st.size;  // each within the file's bound: the sum cannot wrap
        compressed += st.comp_size;
        // Tested after each member, which keeps the running sum small enough not to wrap in 64
        // bits.
        if (tooMuch(declared, fileSize)) refuseTotal();
    }
    // A second test against the sum of compressed sizes, which can be far below the file's size
    // when most of the file is something else.
    if (tooMuch(declared, compressed)) refuseTotal();
    std::vector<std::vector<Member>> members;
    std::vector<std::uint64_t> lengths;
    for (const auto& [n, name] : analog) {
        std::vector<Member> list;
        std::uint64_t bytes = 0;
        unsigned expect = 1;
        // A listed channel without any chunk gets an empty list and the length 0. The comparison
        // below then refuses it beside a channel that has samples.
        for (const auto& [m, member] : chunks[n]) {
            if (m != expect) rd.fail("analog-1-" + std::to_string(n) + "-" + std::to_string(expect) + " is missing");
            ++expect;
            list.push_back(member);
            bytes += member.size;
        }
        members.push_back(std::move(list));
        lengths.push_back(bytes / 4);
    }
    for (std::size_t c = 1; c < lengths.size(); ++c)
        if (lengths[c] != lengths[0])
            rd.fail("channel " + analog.begin()->second + " holds " + std::to_string(lengths[0]) + " samples, " +
                    std::next(analog.begin(), static_cast<long>(c))->second + " holds " + std::to_string(lengths[c]));
    // Without analog channels the logic data alone sets the length.
    const std::size_t n = lengths.empty() ? logic.samples : static_cast<std::size_t>(lengths[0]);
    if (n == 0) rd.fail("its channels hold no samples");
    double dt = 0;
    try {
        dt = recordmeta::foreignPeriod(*rate, n);
    } catch (const headers::ImpossibleValue& e) {
        // Turns the library's refusal of the period into this reader's message, with the path and
        // the text from the metadata.
        rd.fail("samplerate=" + keys["samplerate"] + ": " + e.what());
    }

    // Korvane's own description, when it is there and fits the file.
    std::optional<recordmeta::Shape> shape;
    if (const auto text = useDescription && !analog.empty() ? rd.member(z, kDescription, kDescriptionLimit) : std::nullopt) {
        std::string why;
        shape = recordmeta::parse(*text, why);
        // A description of another number of channels does not belong to these values. It is
        // dropped and the file is read without it, which is not an error.
        if (shape && shape->record.channelCount() != analog.size()) shape.reset();
        if (!shape) console::line(rd.path() + ": " + why + "; read as another program's file");
    }

    // 16-bit codes for each channel, and the values of one channel at a time.
    memory::require(std::uint64_t(n) * (members.size() * sizeof(std::int16_t) + sizeof(float)), "loading " + rd.path());
    Record loaded;
    if (shape) loaded = std::move(shape->record);
    const long long steps = static_cast<long long>(members.size());
    // Not zero-filled: its pages are taken as the chunks inflate into them, so
    // a damaged member is found before the memory its claims would cost.
    FloatValues values;
    // One channel after the other, each in parallel within itself, so a single float buffer serves
    // them all. Two channels thus need 2 x 2 + 4 = 8 bytes a sample: 8,000,000 for 1,000,000
    // samples.
    for (std::size_t c = 0; c < members.size(); ++c) {
        const std::string name = std::next(analog.begin(), static_cast<long>(c))->second;
        job::report({job::Progress::Stage::Reading, 0, 0, 0, static_cast<long long>(c), steps});
        // The channel's values, chunk by chunk on the workers.
        values.resize(n);  // every value is read over
        // Where each chunk starts in values, counted in samples and not bytes. The chunks may
        // differ in length.
        std::vector<std::size_t> offsets;
        std::size_t at = 0;
        for (const auto& m : members[c]) {
            offsets.push_back(at);
            at += static_cast<std::size_t>(m.size / 4);
        }
        parallelItems(rd, members[c].size(), true, [&](zip_t* a, std::size_t i) {
            const Member& m = members[c][i];
            rd.readMember(a, m.index, m.name, reinterpret_cast<char*>(values.data() + offsets[i]),
                          static_cast<std::size_t>(m.size));
            toLittleEndian(values.data() + offsets[i], static_cast<std::size_t>(m.size / 4));
        });

        // Codes: exactly those Korvane wrote, or else the defaults for another program's file.
        std::vector<std::int16_t> codes = takeSpareCodes(n, n);
        codes.resize(n);
        if (shape) {
            // The scale that deflateChunk multiplied by, now taken from the description;
            // exactCodes uses it to recover the codes.
            const float scale = recordmeta::valueScale(loaded, c);
            constexpr std::size_t kPart = std::size_t(1) << 20;
            std::atomic<bool> exact{true};
            // Parts of 1,048,576 values: 2,500,000 samples give 3 parts, the last from 2,097,152
            // to 2,500,000. Several workers may clear exact, hence the atomic.
            parallelItems(rd, (n + kPart - 1) / kPart, false, [&](zip_t*, std::size_t p) {
                const std::size_t from = p * kPart, to = std::min(n, from + kPart);
                if (!recordmeta::exactCodes(values.data() + from, to - from, scale, codes.data() + from)) exact = false;
            });
            if (exact) {
                loaded.iWave[c].assign(std::move(codes));
                continue;
            }
            // Codes beyond 16 bits (a loaded file's), else values changed by another program.
            std::vector<std::int32_t> wide = wavefile::sampleArray(n);
            if (recordmeta::exactCodes(values.data(), n, scale, wide.data())) {
                loaded.iWave[c].assign(std::move(wide));
                continue;
            }
            console::line(rd.path() + ": its values differ from what Korvane wrote; read as another program's file");
            // Starts again from the archive and drops what was loaded, including channels that did
            // fit, so that a record never mixes both methods. It cannot come back here, because
            // without the description shape stays empty.
            return readRecord(rd, out, false);
        }
        float largest = 0;
        // Looks for the largest magnitude, from which one vertical scale for the channel is
        // chosen. Infinity or NaN would make that scale useless and has no code.
        for (float v : values) {
            if (!std::isfinite(v)) rd.fail("channel " + name + " holds a value that is not a number");
            largest = std::max(largest, std::fabs(v));
        }
        const double vdiv = recordmeta::foreignVdiv(largest);
        recordmeta::foreignCodes(values.data(), n, vdiv, codes.data());
        recordmeta::foreignChannel(loaded, c, name, vdiv, dt, n);
        loaded.iWave[c].assign(std::move(codes));
    }
    if (!shape) recordmeta::foreignRecord(loaded, n);
    loaded.points_num = static_cast<long long>(n);
    // Logic samples start with the analog ones.
    // Logic samples share the analog ones' clock: sample 0 at the same time, the same period.
    logic.dt = dt;
    // hpos is the time at the middle of the record, so the first sample lies half its length
    // earlier. With 1000 samples of 1 us and hpos 0, t0 is -0.0005 s. Without analog channels t0
    // keeps its default.
    if (loaded.channelCount() > 0) {
        logic.dt = loaded.dt[0];
        logic.t0 = loaded.hpos[0] - static_cast<double>(n) * loaded.dt[0] / 2;
    }
    loaded.logic = std::move(logic);
    out = std::move(loaded);
    return static_cast<int>(out.channelCount());
}

}  // namespace

bool isSrName(const std::string& fileName) { return wavefile::endsWithNoCase(fileName, ".sr"); }

// Checks the record and prepares names and texts first, then registers each member with libzip,
// and finally lets zip_close do the copying. Up to the commit the file at path is unchanged.
void write(const std::string& path, const Record& r, const Source& source, const std::vector<Attribute>& extra,
           const Options& options) {
    const std::size_t k = recordmeta::checkSavable(path, r, true);
    auto fail = [&](const std::string& why) { throw std::runtime_error("Failed to save " + path + ": " + why); };
    const std::size_t n = k > 0 ? r.iWave[0].size() : r.logic.samples;
    if (n == 0) fail("the record holds no samples");
    const double dt = k > 0 ? r.dt[0] : r.logic.dt;
    // sigrok sessions have one sample rate for every channel.
    if (k > 0 && !r.logic.empty() && std::fabs(r.logic.dt - dt) > 1e-9 * dt)
        fail("its logic channels are sampled at another rate than its analog channels");
    const auto rate = recordmeta::roundedRate(dt);
    if (!rate || *rate == 0) fail("its sample period cannot be given as a sample rate in whole hertz");
    recordmeta::noteRounding(dt, *rate, path);

    std::vector<Chunk> list;
    // At least 1, because the loops below would never end with a step of 0.
    const std::size_t step = std::max<std::size_t>(1, options.chunkSamples);
    for (std::size_t s = 0; s < k; ++s)
        for (std::size_t from = 0; from < n; from += step) list.push_back({s, from, std::min(n, from + step)});
    // The names are built in the same order as list, so names[i] belongs to list[i]. With 8 probes
    // the second chunk of the first channel is "analog-1-9-2".
    const unsigned probes = probeCount(r);
    std::vector<std::string> names;
    for (std::size_t s = 0, m = 0; s < k; ++s, m = 0)
        for (std::size_t from = 0; from < n; from += step)
            names.push_back("analog-1-" + std::to_string(probes + s + 1) + "-" + std::to_string(++m));
    // Logic chunks of `step` samples, added from the record's bytes as they are.
    std::vector<std::pair<std::size_t, std::size_t>> logicParts;
    // Offsets in bytes, in steps of whole samples. With 2-byte samples and a step of 1000, 2500
    // samples give 0-2000, 2000-4000 and 4000-5000.
    const std::size_t logicBytes = r.logic.samples * r.logic.unitsize;
    if (!r.logic.empty())
        for (std::size_t from = 0; from < logicBytes; from += step * r.logic.unitsize)
            logicParts.emplace_back(from, std::min(logicBytes, from + step * r.logic.unitsize));

    // These three strings and the record's logic bytes are lent to libzip without a copy, so they
    // must live until zip_close has returned.
    const std::string version = "2";
    const std::string metadata = metadataText(r, *rate);
    const std::string description = recordmeta::describe(r, source, extra);

    wavefile::ReplacingFile file(path);
    Failure failure;
    ArchiveTarget target{&file, &failure};
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* out = zip_source_function_create(targetCallback, &target, &error);
    if (!out) fail("cannot start the archive");
    zip_t* z = zip_open_from_source(out, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z) {
        // libzip takes over the source only when the open succeeds; after a failure it is still
        // ours to free.
        zip_source_free(out);
        fail(std::string("cannot start the archive (") + zip_error_strerror(&error) + ")");
    }
    // Started once the archive is open, so an early failure costs no compression. It is declared
    // after the file and is destroyed before it.
    Pipeline pipeline(r, list, std::clamp(options.level, 0, 9));
    auto add = [&](const std::string& name, zip_source_t* src, bool store) {
        const zip_int64_t i = src ? zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
        // A source passes to the archive only if adding it worked; otherwise it is freed here. A
        // null src means that creating it failed already.
        if (i < 0) {
            if (src) zip_source_free(src);
            return false;
        }
        // The level starts at 1 here because libzip takes 0 as its default level, while zlib in
        // the pipeline takes 0 as no compression.
        zip_set_file_compression(z, static_cast<zip_uint64_t>(i), store ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                 static_cast<zip_uint32_t>(std::clamp(options.level, 1, 9)));
        return true;
    };
    bool ok = add("version", zip_source_buffer(z, version.data(), version.size(), 0), true) &&
              add("metadata", zip_source_buffer(z, metadata.data(), metadata.size(), 0), false) &&
              add(kDescription, zip_source_buffer(z, description.data(), description.size(), 0), false);
    // These chunks are deflated by libzip itself during zip_close, not by the pipeline.
    for (std::size_t i = 0; ok && i < logicParts.size(); ++i) {
        job::throwIfStopped();
        const auto [from, to] = logicParts[i];
        ok = add("logic-1-" + std::to_string(i + 1), zip_source_buffer(z, r.logic.bytes() + from, to - from, 0), false);
    }
    for (std::size_t i = 0; ok && i < list.size(); ++i) {
        // Added in list order, which is the order libzip copies them in and the order the pipeline
        // needs. With a window of 8, asking for chunk 8 before chunk 0 was done would wait for
        // ever.
        auto* cs = new ChunkSource{&pipeline, i, options.zip64Headers, &failure};
        zip_error_init(&cs->error);
        zip_source_t* src = zip_source_function(z, chunkCallback, cs);
        // No source was made, so libzip will never send the FREE command that otherwise deletes
        // it.
        if (!src) delete cs;
        // The chunk is deflated already: libzip copies it as it is.
        ok = src && zip_file_add(z, names[i].c_str(), src, ZIP_FL_ENC_UTF_8) >= 0;
        // Freeing the source calls chunkCallback with FREE, which deletes the ChunkSource too.
        if (src && !ok) zip_source_free(src);
    }
    if (!ok) {
        // Copied before the archive is discarded, because the text belongs to the handle.
        const std::string why = zip_strerror(z);
        zip_discard(z);
        fail("cannot build the archive (" + why + ")");
    }
    // All the reading, compressing and writing happens inside this call. After a failure the
    // handle is still open and has to be discarded.
    if (zip_close(z) != 0) {
        const std::string why = zip_strerror(z);
        zip_discard(z);
        // Goes before libzip's text, so a stop request or a failed write reaches the caller as the
        // exception it was.
        if (failure.error) std::rethrow_exception(failure.error);
        fail(why);
    }
    zip_error_fini(&error);
    if (failure.error) std::rethrow_exception(failure.error);
    if (!target.committed) fail("the archive was not completed");
}

int read(const std::string& path, Record& record) {
    Reader rd(path);
    return readRecord(rd, record, true);
}

Source readSource(const std::string& path) {
    Reader rd(path);
    Archive a(rd.open());
    // Reads the description alone and no samples. A missing or unusable one gives an empty Source,
    // not an error.
    if (const auto text = rd.member(a.z, kDescription, kDescriptionLimit)) {
        std::string why;
        if (auto shape = recordmeta::parse(*text, why)) return shape->source;
    }
    return {};
}

}  // namespace srfile
