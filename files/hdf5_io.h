// The pieces of the HDF5 layouts that every file of them shares: libhdf5 set
// up quietly, its identifiers closed by scope, and a writer and a reader of
// attributes whose failures are one line naming the file. A record is written
// and read at a location (the root of a record file, a group of a session
// file) by the functions at the end. Only files/ includes this.
#pragma once

#include <hdf5.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/hdf5file.h"
#include "files/hdf5heap.h"
#include "files/wavefile_io.h"
#include "record/record.h"
#include "record/value_channel.h"

namespace hdf5file::io {

// Samples per chunk: 2 MB of 16-bit codes, big enough that whole-record reads
// and writes go straight between the file and the arrays, small enough for
// tools that read a slice.
inline constexpr hsize_t kChunk = hsize_t(1) << 20;
// Samples written at a time before the disk is told to start on them.
inline constexpr hsize_t kSlab = 8 * kChunk;

// The dataset of the logic channels' packed samples (root attribute "logic" names the channels).
inline constexpr const char* kLogicDataset = "logic";

// HDF5 closes its open files at exit, and a file whose close failed (a
// write error while flushing it) makes that crash; ours are all closed or
// abandoned by then, so the library is told to skip it. This must come before
// any other HDF5 call, so every entry point starts here.
inline void startLibrary() {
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
inline std::string detail() {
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
inline bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name.find('/') == std::string::npos;
}

// How files are opened. A file written (under its temporary name, seen by no
// one else) closes with every object in it, also on an error path, before it
// is renamed. A file read takes the library's default degree: a file the same
// process holds open already (h5py in a notebook) can be opened only with
// the degree it was opened with, and h5py takes the default.
enum class Access { Write, Read };
inline Id fileAccess(Access access) {
    Id fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    H5Pset_fclose_degree(fapl.get(), access == Access::Write ? H5F_CLOSE_STRONG : H5F_CLOSE_DEFAULT);
#if H5_VERSION_GE(1, 10, 7)
    // File systems without locks (some network mounts) still open files.
    H5Pset_file_locking(fapl.get(), true, true);
#endif
    return fapl;
}

inline Id utf8Text() {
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

    [[noreturn]] void fail(const std::string& why) const {
        throw std::runtime_error(path_ + ": " + (within_.empty() ? "" : within_ + ": ") + why);
    }
    // Failures name the group being read ("/pinned/0002"), or nothing for the root.
    void within(std::string group) { within_ = std::move(group); }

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
        Id fapl = fileAccess(Access::Read);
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
    // In a group (within()), its own attributes are the group's, not the root's.
    std::string where(const std::string& name, const std::string& owner) const {
        if (owner.empty()) return (within_.empty() ? "root attribute \"" : "attribute \"") + name + "\"";
        return "attribute \"" + name + "\" of dataset " + owner;
    }

    Id attribute(hid_t obj, const std::string& name, const std::string& owner) const {
        const htri_t exists = H5Aexists(obj, name.c_str());
        if (exists < 0) fail("cannot read " + where(name, owner) + detail());
        if (exists == 0) fail("no " + where(name, owner));
        const hid_t a = H5Aopen(obj, name.c_str(), H5P_DEFAULT);
        if (a < 0) fail("cannot read " + where(name, owner) + detail());
        return Id(a, H5Aclose);
    }

    // An object named at location, refused when its link leads out of this
    // file: the reader would open whatever file it names, unchecked.
    void requireInFile(hid_t location, const std::string& name) const {
        H5L_info_t link{};
        if (H5Lget_info(location, name.c_str(), &link, H5P_DEFAULT) < 0) fail("cannot read \"" + name + "\"" + detail());
        if (link.type != H5L_TYPE_HARD && link.type != H5L_TYPE_SOFT) fail("\"" + name + "\" is a link to another file");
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
    std::string within_;
    int fd_ = -1;
    struct stat opened_ {};
    // Variable-length texts are checked before libhdf5 reads them.
    mutable std::optional<hdf5heap::HeapCheck> heap_;
};

// The record layout's checks, made before any file is created; the record's
// data width in bits.
int checkRecord(const Writer& w, const Record& r, const std::vector<Attribute>& extra,
                const std::vector<const ValueChannel*>& math);
// The record layout's attributes and datasets under location; checkRecord first.
void writeRecord(const Writer& w, hid_t location, const Record& r, int bits, const Source& source,
                 const std::vector<Attribute>& extra, const std::vector<const ValueChannel*>& math,
                 wavefile::ReplacingFile& target);
// A new HDF5 file under path, replace-on-complete: `content` writes it from
// its root. A device or a folder of that name is never swapped for it, and a
// failure or a stop leaves an older file as it was.
void writeFile(const Writer& w, const std::string& path,
               const std::function<void(hid_t root, wavefile::ReplacingFile& target)>& content);
// A record of the layout at location (an open file's root or a group): the
// channel count. Every check is made before any samples are read.
int readRecord(Reader& rd, hid_t location, Record& record, bool withSamples);
// The model and resource a record at location names (empty when it names none).
Source readSource(const Reader& rd, hid_t location);

}  // namespace hdf5file::io
