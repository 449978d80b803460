// HDF5 waveform files through the libhdf5 C API. HDF5 reports failures on an
// error stack that it prints by default; here printing is off and the stack's
// innermost message becomes part of one error line.
#include "files/hdf5file.h"
#include "files/record_meta.h"

#include <hdf5.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/console.h"
#include "driver/job.h"
#include "files/hdf5heap.h"
#include "files/wavefile_io.h"
#include "record/channel_header.h"
#include "record/memory_budget.h"

namespace hdf5file {

namespace {

constexpr const char* kFormat = "korvane-waveform";
constexpr int kFormatVersion = 1;
// Samples per chunk: 2 MB of 16-bit codes, big enough that whole-record reads
// and writes go straight between the file and the arrays, small enough for
// tools that read a slice.
constexpr hsize_t kChunk = hsize_t(1) << 20;
// Samples written at a time before the disk is told to start on them.
constexpr hsize_t kSlab = 8 * kChunk;

// Root attribute names the layout itself uses; extra attributes may not take them.
const std::set<std::string> kRootNames = {"format", "format_version", "model", "resource",
                                          "saved",  "data_bits",      "mode",  "channels", "math", "logic"};
// The dataset of the logic channels' packed samples (root attribute "logic" names the channels).
constexpr const char* kLogicDataset = "logic";

// HDF5 closes its open files at exit, and a file whose close failed (a
// write error while flushing it) makes that crash; ours are all closed or
// abandoned by then, so the library is told to skip it. This must come before
// any other HDF5 call, so every entry point starts here.
void startLibrary() {
    static const bool started = [] {
        H5dont_atexit();
        return H5open() >= 0;
    }();
    (void)started;
}

// Turns HDF5's error printing off for the calling thread while alive.
class QuietErrors {
public:
    QuietErrors() {
        startLibrary();
        H5Eget_auto2(H5E_DEFAULT, &func_, &data_);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
    ~QuietErrors() { H5Eset_auto2(H5E_DEFAULT, func_, data_); }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

private:
    H5E_auto2_t func_ = nullptr;
    void* data_ = nullptr;
};

// The innermost message of the current error stack, as " (message)", or "".
std::string detail() {
    // The innermost message, unless a system call failed: its description is
    // the library's internals (names, addresses, byte counts), and only the
    // reason it holds ("errno = 28") is news to the user.
    struct Found {
        std::string text;
        int err = 0;
    } found;
    H5Ewalk2(
        H5E_DEFAULT, H5E_WALK_UPWARD,
        [](unsigned n, const H5E_error2_t* e, void* out) -> herr_t {
            auto& f = *static_cast<Found*>(out);
            if (!e->desc) return 0;
            const std::string desc = e->desc;
            if (n == 0) f.text = desc;
            const auto at = desc.find("errno = ");
            if (at != std::string::npos && f.err == 0) f.err = std::atoi(desc.c_str() + at + 8);
            return 0;
        },
        &found);
    if (found.err > 0) return std::string(": ") + std::strerror(found.err);
    for (char& c : found.text)
        if (c == '\n' || c == '\r') c = ' ';
    return found.text.empty() ? found.text : " (" + found.text + ")";
}

// An HDF5 identifier closed when it goes out of scope.
class Id {
public:
    using Close = herr_t (*)(hid_t);
    Id() = default;
    Id(hid_t id, Close close) : id_(id), close_(close) {}
    ~Id() { reset(); }
    Id(Id&& o) noexcept : id_(std::exchange(o.id_, -1)), close_(o.close_) {}
    Id& operator=(Id&& o) noexcept {
        if (this != &o) {
            reset();
            id_ = std::exchange(o.id_, -1);
            close_ = o.close_;
        }
        return *this;
    }
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;

    hid_t get() const { return id_; }
    bool valid() const { return id_ >= 0; }
    // Closes now and reports whether closing worked.
    bool close() {
        const hid_t id = std::exchange(id_, -1);
        return id < 0 || close_(id) >= 0;
    }

private:
    void reset() {
        if (id_ >= 0) close_(std::exchange(id_, -1));
    }
    hid_t id_ = -1;
    Close close_ = nullptr;
};

// A dataset name at the root: one path component.
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name.find('/') == std::string::npos;
}

Id fileAccess() {
    Id fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    // Every object of the file closes with it, also on an error path.
    H5Pset_fclose_degree(fapl.get(), H5F_CLOSE_STRONG);
#if H5_VERSION_GE(1, 10, 7)
    // File systems without locks (some network mounts) still open files.
    H5Pset_file_locking(fapl.get(), true, true);
#endif
    return fapl;
}

Id utf8Text() {
    Id type(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(type.get(), H5T_VARIABLE);
    H5Tset_cset(type.get(), H5T_CSET_UTF8);
    return type;
}

// ------------------------------------------------------------------ writing

class Writer {
public:
    explicit Writer(const std::string& path) : path_(path) {}

    [[noreturn]] void fail(const std::string& why) const {
        throw std::runtime_error("Failed to save " + path_ + ": " + why);
    }
    void check(herr_t result, const std::string& what) const {
        if (result < 0) fail(what + detail());
    }
    Id checked(hid_t id, Id::Close close, const std::string& what) const {
        if (id < 0) fail(what + detail());
        return Id(id, close);
    }

    void attribute(hid_t obj, const std::string& name, hid_t fileType, hid_t memType, hid_t space,
                   const void* value) const {
        Id a = checked(H5Acreate2(obj, name.c_str(), fileType, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose,
                       "cannot create attribute \"" + name + "\"");
        check(H5Awrite(a.get(), memType, value), "cannot write attribute \"" + name + "\"");
    }
    void number(hid_t obj, const std::string& name, double v) const {
        Id space(H5Screate(H5S_SCALAR), H5Sclose);
        attribute(obj, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, space.get(), &v);
    }
    void integer(hid_t obj, const std::string& name, long long v) const {
        Id space(H5Screate(H5S_SCALAR), H5Sclose);
        // Values that fit 32 bits are stored so; tools read both alike.
        if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
            const auto v32 = static_cast<std::int32_t>(v);
            attribute(obj, name, H5T_STD_I32LE, H5T_NATIVE_INT32, space.get(), &v32);
        } else {
            attribute(obj, name, H5T_STD_I64LE, H5T_NATIVE_LLONG, space.get(), &v);
        }
    }
    void text(hid_t obj, const std::string& name, const std::string& v) const {
        Id space(H5Screate(H5S_SCALAR), H5Sclose);
        Id type = utf8Text();
        const char* p = v.c_str();
        attribute(obj, name, type.get(), type.get(), space.get(), &p);
    }
    void texts(hid_t obj, const std::string& name, const std::vector<std::string>& v) const {
        const hsize_t n = v.size();
        if (n == 0) {  // an empty list (a record of logic channels only has no analog ones)
            Id none(H5Screate(H5S_NULL), H5Sclose);
            Id type = utf8Text();
            checked(H5Acreate2(obj, name.c_str(), type.get(), none.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose,
                    "cannot create attribute \"" + name + "\"");
            return;
        }
        Id space(H5Screate_simple(1, &n, nullptr), H5Sclose);
        Id type = utf8Text();
        std::vector<const char*> p;
        for (const auto& s : v) p.push_back(s.c_str());
        attribute(obj, name, type.get(), type.get(), space.get(), p.data());
    }

    void channel(hid_t file, const Record& r, std::size_t slot, hsize_t n, int steps,
                 wavefile::ReplacingFile& target) const {
        const std::string& name = r.ch_list[slot];
        const Samples& wave = r.iWave[slot];
        // Codes keep 16 bits; only file values that leave that range need 32.
        bool narrow = !wave.isWide();
        if (!narrow) {
            const auto& v = wave.wide();
            const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
            narrow = v.empty() || (*lo >= INT16_MIN && *hi <= INT16_MAX);
        }
        const hsize_t maxDims = n > 0 ? n : H5S_UNLIMITED;  // a chunked dataset of 0 samples must be extendable
        Id space = checked(H5Screate_simple(1, &n, &maxDims), H5Sclose, "cannot describe " + name);
        Id dcpl = checked(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, "cannot describe " + name);
        const hsize_t chunk = std::max<hsize_t>(1, std::min(n, kChunk));
        check(H5Pset_chunk(dcpl.get(), 1, &chunk), "cannot describe " + name);
        check(H5Pset_fill_time(dcpl.get(), H5D_FILL_TIME_NEVER), "cannot describe " + name);
        Id ds = checked(H5Dcreate2(file, name.c_str(), narrow ? H5T_STD_I16LE : H5T_STD_I32LE, space.get(),
                                   H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
                        H5Dclose, "cannot create dataset " + name);
        // In slabs of whole chunks, each handed to the disk as soon as it is
        // written: the disk then works while the rest is still being copied.
        const auto* data = wave.isWide() ? reinterpret_cast<const char*>(wave.wide().data())
                                         : reinterpret_cast<const char*>(wave.narrow().data());
        const hid_t memType = wave.isWide() ? H5T_NATIVE_INT32 : H5T_NATIVE_INT16;
        const std::size_t sampleBytes = wave.isWide() ? 4 : 2;
        for (hsize_t start = 0; start < n; start += kSlab) {
            const hsize_t count = std::min(kSlab, n - start);
            Id mem = checked(H5Screate_simple(1, &count, nullptr), H5Sclose, "cannot write dataset " + name);
            check(H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, &start, nullptr, &count, nullptr),
                  "cannot write dataset " + name);
            check(H5Dwrite(ds.get(), memType, mem.get(), space.get(), H5P_DEFAULT, data + start * sampleBytes),
                  "cannot write dataset " + name);
            target.startWriteback();
        }
        const double dt = r.dt[slot], hpos = r.hpos[slot], vdiv = r.vdiv[slot];
        number(ds.get(), "scale", vdiv / steps);
        text(ds.get(), "unit", r.vunit[slot]);
        number(ds.get(), "dt", dt);
        number(ds.get(), "t0", hpos - static_cast<double>(n) * dt / 2);  // as the plot's time axis starts
        number(ds.get(), "vdiv", vdiv);
        number(ds.get(), "vpos", r.vpos[slot]);
        number(ds.get(), "hpos", hpos);
        texts(ds.get(), "header", r.info[slot]);
    }

    void mathChannel(hid_t file, const ValueChannel& m, wavefile::ReplacingFile& target) const {
        const std::string& name = m.name;
        const hsize_t n = m.values.size();
        const hsize_t maxDims = n > 0 ? n : H5S_UNLIMITED;
        Id space = checked(H5Screate_simple(1, &n, &maxDims), H5Sclose, "cannot describe " + name);
        Id dcpl = checked(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, "cannot describe " + name);
        const hsize_t chunk = std::max<hsize_t>(1, std::min(n, kChunk));
        check(H5Pset_chunk(dcpl.get(), 1, &chunk), "cannot describe " + name);
        check(H5Pset_fill_time(dcpl.get(), H5D_FILL_TIME_NEVER), "cannot describe " + name);
        Id ds = checked(H5Dcreate2(file, name.c_str(), H5T_IEEE_F32LE, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
                        H5Dclose, "cannot create dataset " + name);
        for (hsize_t start = 0; start < n; start += kSlab) {
            const hsize_t count = std::min(kSlab, n - start);
            Id mem = checked(H5Screate_simple(1, &count, nullptr), H5Sclose, "cannot write dataset " + name);
            check(H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, &start, nullptr, &count, nullptr),
                  "cannot write dataset " + name);
            check(H5Dwrite(ds.get(), H5T_NATIVE_FLOAT, mem.get(), space.get(), H5P_DEFAULT, m.values.data() + start),
                  "cannot write dataset " + name);
            target.startWriteback();
        }
        text(ds.get(), "expression", m.expression);
        text(ds.get(), "unit", m.unit);
        number(ds.get(), "dt", m.dt);
        number(ds.get(), "t0", m.t0);
    }

    // The logic channels as they are packed: samples x unitsize bytes, bit
    // bits[k] of a sample being channel k.
    void logicChannels(hid_t file, const LogicChannels& l, wavefile::ReplacingFile& target) const {
        const std::string name = kLogicDataset;
        const hsize_t dims[2] = {l.samples, l.unitsize};
        const hsize_t maxDims[2] = {l.samples > 0 ? l.samples : H5S_UNLIMITED, l.unitsize};
        Id space = checked(H5Screate_simple(2, dims, maxDims), H5Sclose, "cannot describe " + name);
        Id dcpl = checked(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, "cannot describe " + name);
        const hsize_t chunk[2] = {std::max<hsize_t>(1, std::min<hsize_t>(l.samples, 2 * kChunk / l.unitsize)), l.unitsize};
        check(H5Pset_chunk(dcpl.get(), 2, chunk), "cannot describe " + name);
        check(H5Pset_fill_time(dcpl.get(), H5D_FILL_TIME_NEVER), "cannot describe " + name);
        Id ds = checked(H5Dcreate2(file, name.c_str(), H5T_STD_U8LE, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
                        H5Dclose, "cannot create dataset " + name);
        const hsize_t slab = std::max<hsize_t>(1, 8 * chunk[0]);
        for (hsize_t start = 0; start < l.samples; start += slab) {
            const hsize_t count[2] = {std::min(slab, l.samples - start), l.unitsize};
            const hsize_t at[2] = {start, 0};
            Id mem = checked(H5Screate_simple(2, count, nullptr), H5Sclose, "cannot write dataset " + name);
            check(H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, at, nullptr, count, nullptr), "cannot write dataset " + name);
            check(H5Dwrite(ds.get(), H5T_NATIVE_UINT8, mem.get(), space.get(), H5P_DEFAULT, l.bytes() + start * l.unitsize),
                  "cannot write dataset " + name);
            target.startWriteback();
        }
        const hsize_t n = l.bits.size();
        Id bitSpace(H5Screate_simple(1, &n, nullptr), H5Sclose);
        std::vector<std::int32_t> bits(l.bits.begin(), l.bits.end());
        attribute(ds.get(), "bits", H5T_STD_I32LE, H5T_NATIVE_INT32, bitSpace.get(), bits.data());
        number(ds.get(), "dt", l.dt);
        number(ds.get(), "t0", l.t0);
    }

private:
    const std::string& path_;
};

// ------------------------------------------------------------------ reading

class Reader {
public:
    explicit Reader(const std::string& path) : path_(path) {}
    const std::string& path() const { return path_; }
    ~Reader() {
        if (fd_ >= 0) ::close(fd_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    [[noreturn]] void fail(const std::string& why) const { throw std::runtime_error(path_ + ": " + why); }

    Id open() {
        // The system's own reasons for a missing or unreadable file. Only a
        // regular file is opened: a FIFO or a device would block the reader.
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0) fail(std::strerror(errno));
        if (S_ISDIR(st.st_mode)) fail(std::strerror(EISDIR));
        if (!S_ISREG(st.st_mode)) fail("not a regular file");
        // Held open while the file is read, to see whether it changes meanwhile;
        // the open never blocks, in case the name was swapped after the check.
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd_ < 0) fail(std::strerror(errno));
        if (::fstat(fd_, &opened_) != 0) fail(std::strerror(errno));
        if (!S_ISREG(opened_.st_mode)) fail("not a regular file");
        const htri_t hdf5 = H5Fis_hdf5(path_.c_str());
        if (hdf5 == 0) fail("not an HDF5 file");
        if (hdf5 < 0) fail("cannot be read as an HDF5 file" + detail());
        Id fapl = fileAccess();
        const hid_t f = H5Fopen(path_.c_str(), H5F_ACC_RDONLY, fapl.get());
        if (f < 0) fail("the HDF5 file is truncated or damaged" + detail());
        heap_.emplace(f, fd_, static_cast<std::uint64_t>(opened_.st_size));
        return Id(f, H5Fclose);
    }

    // A file cut or rewritten while it was read (HDF5 reads zeros past a new
    // end): whatever was made of it is void.
    void failIfChanged() const {
        struct stat now {};
        if (fd_ < 0) return;
        if (::fstat(fd_, &now) != 0 || now.st_size != opened_.st_size ||
            now.st_mtim.tv_sec != opened_.st_mtim.tv_sec || now.st_mtim.tv_nsec != opened_.st_mtim.tv_nsec)
            fail("the file changed while it was read");
    }

    // Root attributes are named as they are; a dataset's as "attribute X of dataset Y".
    static std::string where(const std::string& name, const std::string& owner) {
        return owner.empty() ? "root attribute \"" + name + "\"" : "attribute \"" + name + "\" of dataset " + owner;
    }

    Id attribute(hid_t obj, const std::string& name, const std::string& owner) const {
        const htri_t exists = H5Aexists(obj, name.c_str());
        if (exists < 0) fail("cannot read " + where(name, owner) + detail());
        if (exists == 0) fail("no " + where(name, owner));
        const hid_t a = H5Aopen(obj, name.c_str(), H5P_DEFAULT);
        if (a < 0) fail("cannot read " + where(name, owner) + detail());
        return Id(a, H5Aclose);
    }

    // Number of values an attribute holds: 1 for a scalar, the length of a 1-D array.
    hsize_t count(hid_t attr, const std::string& what) const {
        Id space(H5Aget_space(attr), H5Sclose);
        const int rank = space.valid() ? H5Sget_simple_extent_ndims(space.get()) : -1;
        if (rank == 0) return H5Sget_simple_extent_type(space.get()) == H5S_NULL ? 0 : 1;
        if (rank != 1) fail(what + " is not a single value or a list");
        hsize_t n = 0;
        H5Sget_simple_extent_dims(space.get(), &n, nullptr);
        return n;
    }

    double number(hid_t obj, const std::string& name, const std::string& owner = {}) const {
        Id a = attribute(obj, name, owner);
        Id type(H5Aget_type(a.get()), H5Tclose);
        const H5T_class_t cls = H5Tget_class(type.get());
        if ((cls != H5T_INTEGER && cls != H5T_FLOAT) || count(a.get(), where(name, owner)) != 1)
            fail(where(name, owner) + " is not a number");
        double v = 0;
        if (H5Aread(a.get(), H5T_NATIVE_DOUBLE, &v) < 0) fail("cannot read " + where(name, owner) + detail());
        return v;
    }

    long long integer(hid_t obj, const std::string& name, const std::string& owner = {}) const {
        Id a = attribute(obj, name, owner);
        Id type(H5Aget_type(a.get()), H5Tclose);
        if (H5Tget_class(type.get()) != H5T_INTEGER || count(a.get(), where(name, owner)) != 1)
            fail(where(name, owner) + " is not a whole number");
        long long v = 0;
        if (H5Aread(a.get(), H5T_NATIVE_LLONG, &v) < 0) fail("cannot read " + where(name, owner) + detail());
        return v;
    }

    // Variable-length or fixed-length strings alike (other tools write either).
    std::vector<std::string> texts(hid_t obj, const std::string& name, const std::string& owner = {}) const {
        Id a = attribute(obj, name, owner);
        const std::string what = where(name, owner);
        Id type(H5Aget_type(a.get()), H5Tclose);
        if (H5Tget_class(type.get()) != H5T_STRING) fail(what + " is not text");
        const hsize_t n = count(a.get(), what);
        std::vector<std::string> out;
        if (n == 0) return out;
        Id mem(H5Tcopy(H5T_C_S1), H5Tclose);
        H5Tset_cset(mem.get(), H5Tget_cset(type.get()));
        if (H5Tis_variable_str(type.get()) > 0) {
            const std::string damage = heap_ ? heap_->problem(a.get(), n) : "";
            if (!damage.empty()) fail("the HDF5 file is truncated or damaged (" + what + ": " + damage + ")");
            H5Tset_size(mem.get(), H5T_VARIABLE);
            std::vector<char*> p(n, nullptr);
            if (H5Aread(a.get(), mem.get(), p.data()) < 0) fail("cannot read " + what + detail());
            for (char* s : p) out.emplace_back(s ? s : "");
            Id space(H5Aget_space(a.get()), H5Sclose);
            H5Dvlen_reclaim(mem.get(), space.get(), H5P_DEFAULT, p.data());
        } else {
            const std::size_t size = H5Tget_size(type.get());
            if (size == 0 || n > static_cast<hsize_t>(opened_.st_size) / size)
                fail("the HDF5 file is truncated or damaged (" + what + " is larger than the file)");
            H5Tset_size(mem.get(), size);
            H5Tset_strpad(mem.get(), H5T_STR_NULLPAD);
            std::vector<char> buf(n * size);
            if (H5Aread(a.get(), mem.get(), buf.data()) < 0) fail("cannot read " + what + detail());
            for (hsize_t i = 0; i < n; ++i) {
                const char* s = buf.data() + i * size;
                out.emplace_back(s, strnlen(s, size));
            }
        }
        return out;
    }

    std::string text(hid_t obj, const std::string& name, const std::string& owner = {}) const {
        auto v = texts(obj, name, owner);
        if (v.size() != 1) fail(where(name, owner) + " is not a single text");
        return v[0];
    }

private:
    const std::string& path_;
    int fd_ = -1;
    struct stat opened_ {};
    // Variable-length texts are checked before libhdf5 reads them.
    mutable std::optional<hdf5heap::HeapCheck> heap_;
};

// One channel as the file describes it, before its samples are read.
struct Channel {
    std::string name, unit;
    double vdiv = 0, vpos = 0, hpos = 0, dt = 0;
    std::vector<std::string> header;
    Id dataset;
    bool narrow = false;  // signed 16-bit codes (kept at 16 bits in the record)
};

Channel describe(const Reader& rd, hid_t file, const std::string& name) {
    if (!isPlainName(name)) rd.fail("the channel name \"" + name + "\" cannot name a dataset");
    const htri_t exists = H5Lexists(file, name.c_str(), H5P_DEFAULT);
    if (exists <= 0) rd.fail("no dataset \"" + name + "\", which the channels attribute names");
    Channel c;
    c.name = name;
    const hid_t ds = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
    if (ds < 0) rd.fail("\"" + name + "\" is not a dataset" + detail());
    c.dataset = Id(ds, H5Dclose);
    Id type(H5Dget_type(ds), H5Tclose);
    const std::size_t size = H5Tget_size(type.get());
    const bool isSigned = H5Tget_sign(type.get()) == H5T_SGN_2;
    // Every stored value must become a 32-bit sample exactly.
    if (H5Tget_class(type.get()) != H5T_INTEGER || size > 4 || (size == 4 && !isSigned))
        rd.fail("dataset " + name + " does not hold integers of at most 32 bits");
    c.narrow = size == 2 && isSigned;
    c.unit = rd.text(ds, "unit", name);
    try {
        c.vdiv = headers::soundValue(headers::kVerticalScale, rd.number(ds, "vdiv", name));
        c.vpos = headers::soundValue(headers::kVerticalPosition, rd.number(ds, "vpos", name));
        c.hpos = headers::soundValue(headers::kHorizontalPosition, rd.number(ds, "hpos", name));
        c.dt = headers::soundValue(headers::kSamplingPeriod, rd.number(ds, "dt", name));
    } catch (const headers::ImpossibleValue& e) {
        rd.fail("dataset " + name + ": " + e.what());
    }
    c.header = rd.texts(ds, "header", name);
    return c;
}

// Samples in a dataset of one dimension.
hsize_t lengthOf(const Reader& rd, const Channel& c) {
    Id space(H5Dget_space(c.dataset.get()), H5Sclose);
    if (!space.valid() || H5Sget_simple_extent_ndims(space.get()) != 1)
        rd.fail("dataset " + c.name + " is not a one-dimensional array");
    hsize_t n = 0;
    H5Sget_simple_extent_dims(space.get(), &n, nullptr);
    // Unfiltered data that stores less than its length is damaged: refuse
    // before asking for memory on the word of its header.
    Id dcpl(H5Dget_create_plist(c.dataset.get()), H5Pclose);
    Id type(H5Dget_type(c.dataset.get()), H5Tclose);
    if (dcpl.valid() && H5Pget_nfilters(dcpl.get()) == 0 &&
        H5Dget_storage_size(c.dataset.get()) < n * H5Tget_size(type.get()))
        rd.fail("dataset " + c.name + " is incomplete: the file is truncated or damaged");
    return n;
}

void readSamples(const Reader& rd, const Channel& c, hsize_t n, Samples& out) {
    if (c.narrow) {
        std::vector<std::int16_t> codes = takeSpareCodes(n, n);
        codes.resize(n);  // a new array comes back empty, its room reserved
        if (n > 0 && H5Dread(c.dataset.get(), H5T_NATIVE_INT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, codes.data()) < 0)
            rd.fail("cannot read dataset " + c.name + detail());
        out.assign(std::move(codes));
    } else {
        std::vector<std::int32_t> values = wavefile::sampleArray(n);
        if (n > 0 && H5Dread(c.dataset.get(), H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0)
            rd.fail("cannot read dataset " + c.name + detail());
        out.assign(std::move(values));
    }
}

}  // namespace

bool isHdf5Name(const std::string& fileName) { return wavefile::endsWithNoCase(fileName, ".h5"); }

void write(const std::string& path, const Record& r, const Source& source, const std::vector<Attribute>& extra,
           const std::vector<const ValueChannel*>& math) {
    const Writer w(path);
    const std::size_t k = r.ch_list.size();
    if (k == 0 && r.logic.empty()) w.fail("there is no waveform data");
    if (k > r.iWave.size()) w.fail(std::to_string(k) + " channels listed, at most 4 can be saved");
    if (!r.logic.empty()) {
        if (r.logic.unitsize < 1 || r.logic.unitsize > 8 || r.logic.bits.size() != r.logic.count() || !r.logic.data ||
            r.logic.data->size < r.logic.samples * r.logic.unitsize)
            w.fail("its logic channels are incomplete");
        for (int b : r.logic.bits)
            if (b < 0 || static_cast<std::size_t>(b) >= 8 * r.logic.unitsize) w.fail("its logic channels are incomplete");
    }
    const auto width = std::find(iStepPerDiv.begin(), iStepPerDiv.end(), r.steps_per_vdiv.value_or(0));
    if (width == iStepPerDiv.end()) w.fail("the record has no data width");
    const int bits = 8 + static_cast<int>(width - iStepPerDiv.begin());
    const std::size_t n = r.iWave[0].size();
    std::set<std::string> names;
    if (!r.logic.empty()) names.insert(kLogicDataset);
    for (std::size_t s = 0; s < k; ++s) {
        const std::string slot = "slot " + std::to_string(s) + " (" + r.ch_list[s] + ")";
        if (!isPlainName(r.ch_list[s])) w.fail("the channel name \"" + r.ch_list[s] + "\" cannot name a dataset");
        if (!names.insert(r.ch_list[s]).second) w.fail("two channels are named " + r.ch_list[s]);
        if (r.info[s].empty()) w.fail(slot + " has no header entries");
        if (r.iWave[s].size() != n)
            w.fail(slot + " has " + std::to_string(r.iWave[s].size()) + " samples, slot 0 has " + std::to_string(n));
    }
    for (const ValueChannel* m : math) {
        if (!m) w.fail("a math channel is missing");
        if (!isPlainName(m->name)) w.fail("the math channel name \"" + m->name + "\" cannot name a dataset");
        if (!names.insert(m->name).second) w.fail("two channels are named " + m->name);
    }
    std::set<std::string> extraNames;
    for (const auto& a : extra) {
        if (a.name.empty() || kRootNames.count(a.name) || !extraNames.insert(a.name).second)
            w.fail("the attribute name \"" + a.name + "\" is taken or empty");
    }
    // The file replaces only a file: a device or a folder is never swapped for it.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) w.fail("not a regular file");

    QuietErrors quiet;
    // The temporary file beside the target; HDF5 writes it by name, then it is renamed.
    wavefile::ReplacingFile target(path);
    try {
        Id fapl = fileAccess();
        Id file = w.checked(H5Fcreate(target.tempPath().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get()), H5Fclose,
                            "cannot create the HDF5 file");
        const hid_t root = file.get();
        w.text(root, "format", kFormat);
        w.integer(root, "format_version", kFormatVersion);
        w.text(root, "model", source.model);
        w.text(root, "resource", source.resource);
        w.text(root, "saved", recordmeta::utcNow());
        w.integer(root, "data_bits", bits);
        w.text(root, "mode", r.dataMode.value_or("Fast"));  // a capture holds raw codes
        w.texts(root, "channels", std::vector<std::string>(r.ch_list.begin(), r.ch_list.begin() + k));
        for (const auto& a : extra) {
            if (const auto* t = std::get_if<std::string>(&a.value))
                w.text(root, a.name, *t);
            else if (const auto* i = std::get_if<long long>(&a.value))
                w.integer(root, a.name, *i);
            else
                w.number(root, a.name, std::get<double>(a.value));
        }
        for (std::size_t s = 0; s < k; ++s) {
            // A save running as a job shows a channel at a time and stops between them.
            job::throwIfStopped();
            job::report({job::Progress::Stage::Writing, 0, 0, 0, static_cast<long long>(s), static_cast<long long>(k)});
            w.channel(root, r, s, n, *r.steps_per_vdiv, target);
        }
        if (!r.logic.empty()) {
            job::throwIfStopped();
            w.texts(root, "logic", r.logic.names);
            w.logicChannels(root, r.logic, target);
        }
        if (!math.empty()) {
            std::vector<std::string> mathNames;
            for (const ValueChannel* m : math) mathNames.push_back(m->name);
            w.texts(root, "math", mathNames);
            for (const ValueChannel* m : math) {
                job::throwIfStopped();
                w.mathChannel(root, *m, target);
            }
        }
        if (!file.close()) w.fail("cannot complete the HDF5 file" + detail());
        job::throwIfStopped();  // not yet renamed: the target stays as it was
    } catch (...) {
        // A file whose close failed stays open inside HDF5; emptying it lets
        // the disk space go even before the temporary name is removed.
        ::truncate(target.tempPath().c_str(), 0);
        throw;
    }
    target.commit();
}

namespace {

// The logic channels the root attribute "logic" names, from the dataset of their packed samples.
LogicChannels readLogic(const Reader& rd, hid_t root, bool withSamples) {
    const std::string name = kLogicDataset;
    LogicChannels l;
    l.names = rd.texts(root, "logic");
    if (l.names.empty()) rd.fail("the logic attribute names no channel");
    if (H5Lexists(root, name.c_str(), H5P_DEFAULT) <= 0) rd.fail("no dataset \"logic\", which the logic attribute needs");
    const hid_t d = H5Dopen2(root, name.c_str(), H5P_DEFAULT);
    if (d < 0) rd.fail("\"logic\" is not a dataset" + detail());
    Id ds(d, H5Dclose);
    Id type(H5Dget_type(d), H5Tclose);
    if (H5Tget_class(type.get()) != H5T_INTEGER || H5Tget_size(type.get()) != 1)
        rd.fail("dataset logic does not hold bytes");
    Id space(H5Dget_space(d), H5Sclose);
    hsize_t dims[2] = {0, 0};
    if (!space.valid() || H5Sget_simple_extent_ndims(space.get()) != 2) rd.fail("dataset logic is not a two-dimensional array");
    H5Sget_simple_extent_dims(space.get(), dims, nullptr);
    if (dims[1] < 1 || dims[1] > 8) rd.fail("dataset logic holds samples of " + std::to_string(dims[1]) + " bytes, 1 to 8 are read");
    l.samples = static_cast<std::size_t>(dims[0]);
    l.unitsize = static_cast<std::size_t>(dims[1]);
    Id dcpl(H5Dget_create_plist(d), H5Pclose);
    if (dcpl.valid() && H5Pget_nfilters(dcpl.get()) == 0 && H5Dget_storage_size(d) < dims[0] * dims[1])
        rd.fail("dataset logic is incomplete: the file is truncated or damaged");
    Id bitsAttr = rd.attribute(d, "bits", name);
    std::vector<std::int32_t> bits(l.names.size());
    if (rd.count(bitsAttr.get(), "attribute bits of logic") != l.names.size())
        rd.fail("dataset logic: its bits do not match the logic channels");
    if (H5Aread(bitsAttr.get(), H5T_NATIVE_INT32, bits.data()) < 0) rd.fail("cannot read the bits of dataset logic" + detail());
    for (std::int32_t b : bits) {
        if (b < 0 || static_cast<std::size_t>(b) >= 8 * l.unitsize) rd.fail("dataset logic: bit " + std::to_string(b) + " is outside its samples");
        l.bits.push_back(b);
    }
    l.dt = rd.number(d, "dt", name);
    l.t0 = rd.number(d, "t0", name);
    if (!(l.dt > 0) || !std::isfinite(l.dt) || !std::isfinite(l.t0)) rd.fail("dataset logic: its dt or t0 is not a usable time");
    if (withSamples) memory::require(std::uint64_t(l.samples) * l.unitsize, "loading " + rd.path());
    auto data = std::make_shared<LogicBytes>(withSamples ? l.samples * l.unitsize : 0);
    if (withSamples && l.samples > 0 &&
        H5Dread(d, H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, data->bytes.get()) < 0)
        rd.fail("cannot read dataset logic" + detail());
    if (withSamples) l.data = std::move(data);
    return l;
}

int readRecord(Reader& rd, Record& record, bool withSamples) {
    Id file = rd.open();
    const hid_t root = file.get();
    if (H5Aexists(root, "format") <= 0) rd.fail("not a korvane-waveform file (no root attribute \"format\")");
    const std::string format = rd.text(root, "format");
    if (format != kFormat) rd.fail("not a korvane-waveform file (format is \"" + format + "\")");
    const long long version = rd.integer(root, "format_version");
    if (version != kFormatVersion)
        rd.fail("format_version " + std::to_string(version) + " is not supported (this program reads " +
                std::to_string(kFormatVersion) + ")");
    const long long bits = rd.integer(root, "data_bits");
    if (bits < 8 || bits > 15) rd.fail("data_bits " + std::to_string(bits) + " is outside 8 to 15");
    const std::string mode = rd.text(root, "mode");
    if (mode != "Fast" && mode != "Detail") rd.fail("mode \"" + mode + "\" is neither Fast nor Detail");
    const std::vector<std::string> names = rd.texts(root, "channels");
    const bool hasLogic = H5Aexists(root, "logic") > 0;
    if (names.empty() && !hasLogic) rd.fail("the channels attribute names no channel");
    if (names.size() > 4) rd.fail("the channels attribute names " + std::to_string(names.size()) + " channels, at most 4 are read");

    // Everything is checked before any samples are read.
    std::vector<Channel> channels;
    for (const auto& name : names) channels.push_back(describe(rd, root, name));
    LogicChannels logic;
    if (hasLogic) logic = readLogic(rd, root, withSamples);
    const hsize_t n = channels.empty() ? logic.samples : lengthOf(rd, channels[0]);
    for (std::size_t c = 1; c < channels.size(); ++c) {
        const hsize_t m = lengthOf(rd, channels[c]);
        if (m != n)
            rd.fail("dataset " + channels[c].name + " holds " + std::to_string(m) + " samples, " + channels[0].name +
                    " holds " + std::to_string(n));
    }
    if (withSamples) {
        std::uint64_t bytes = 0;
        for (const Channel& c : channels) bytes += std::uint64_t(n) * (c.narrow ? 2 : 4);
        memory::require(bytes, "loading " + rd.path());
    }
    std::array<Samples, 4> samples;
    for (std::size_t c = 0; withSamples && c < channels.size(); ++c) {
        // A load running as a job shows a channel at a time and stops between them.
        job::throwIfStopped();
        job::report({job::Progress::Stage::Reading, 0, 0, 0, static_cast<long long>(c),
                     static_cast<long long>(channels.size())});
        readSamples(rd, channels[c], n, samples[c]);
    }
    rd.failIfChanged();

    for (std::size_t c = 0; c < channels.size(); ++c) {
        Channel& ch = channels[c];
        record.iWave[c] = std::move(samples[c]);
        record.vdiv[c] = ch.vdiv;
        record.vpos[c] = ch.vpos;
        record.hpos[c] = ch.hpos;
        record.dt[c] = ch.dt;
        record.vunit[c] = ch.unit;
        record.info[c] = std::move(ch.header);
    }
    for (std::size_t c = channels.size(); c < record.info.size(); ++c) record.info[c].clear();
    record.ch_list = names;
    record.points_num = static_cast<long long>(n);
    record.adc_center = iAdcCenter[static_cast<std::size_t>(bits - 8)];
    record.steps_per_vdiv = iStepPerDiv[static_cast<std::size_t>(bits - 8)];
    record.dataMode = mode;
    record.logic = std::move(logic);
    return static_cast<int>(channels.size());
}

int readFile(const std::string& path, Record& record, bool withSamples) {
    Reader rd(path);
    QuietErrors quiet;
    try {
        return readRecord(rd, record, withSamples);
    } catch (const std::exception&) {
        // An error about the content of a file that changed says nothing.
        rd.failIfChanged();
        throw;
    }
}

}  // namespace

int read(const std::string& path, Record& record) { return readFile(path, record, true); }

int readLayout(const std::string& path, Record& record) { return readFile(path, record, false); }

namespace {

std::vector<ValueChannel> readMathChannels(Reader& rd) {
    Id file = rd.open();
    const hid_t root = file.get();
    std::vector<ValueChannel> out;
    if (H5Aexists(root, "math") <= 0) return out;
    const std::vector<std::string> names = rd.texts(root, "math");
    for (const auto& name : names) {
        if (!isPlainName(name)) rd.fail("the math channel name \"" + name + "\" cannot name a dataset");
        if (H5Lexists(root, name.c_str(), H5P_DEFAULT) <= 0)
            rd.fail("no dataset \"" + name + "\", which the math attribute names");
        const hid_t d = H5Dopen2(root, name.c_str(), H5P_DEFAULT);
        if (d < 0) rd.fail("\"" + name + "\" is not a dataset" + detail());
        Id ds(d, H5Dclose);
        Id type(H5Dget_type(d), H5Tclose);
        if (H5Tget_class(type.get()) != H5T_FLOAT) rd.fail("dataset " + name + " does not hold floating-point values");
        ValueChannel m;
        m.name = name;
        m.expression = rd.text(d, "expression", name);
        m.unit = rd.text(d, "unit", name);
        m.dt = rd.number(d, "dt", name);
        m.t0 = rd.number(d, "t0", name);
        Id space(H5Dget_space(d), H5Sclose);
        if (!space.valid() || H5Sget_simple_extent_ndims(space.get()) != 1)
            rd.fail("dataset " + name + " is not a one-dimensional array");
        hsize_t n = 0;
        H5Sget_simple_extent_dims(space.get(), &n, nullptr);
        Id dcpl(H5Dget_create_plist(d), H5Pclose);
        if (dcpl.valid() && H5Pget_nfilters(dcpl.get()) == 0 && H5Dget_storage_size(d) < n * H5Tget_size(type.get()))
            rd.fail("dataset " + name + " is incomplete: the file is truncated or damaged");
        m.values.resize(n);
        if (n > 0 && H5Dread(d, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, m.values.data()) < 0)
            rd.fail("cannot read dataset " + name + detail());
        out.push_back(std::move(m));
    }
    rd.failIfChanged();
    return out;
}

}  // namespace

std::vector<ValueChannel> readMath(const std::string& path) {
    Reader rd(path);
    QuietErrors quiet;
    try {
        return readMathChannels(rd);
    } catch (const std::exception&) {
        rd.failIfChanged();
        throw;
    }
}

Source readSource(const std::string& path) {
    Reader rd(path);
    QuietErrors quiet;
    Id file = rd.open();
    Source s;
    if (H5Aexists(file.get(), "model") > 0) s.model = rd.text(file.get(), "model");
    if (H5Aexists(file.get(), "resource") > 0) s.resource = rd.text(file.get(), "resource");
    return s;
}

}  // namespace hdf5file
