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
#include <functional>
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
#include "files/hdf5_io.h"
#include "files/hdf5heap.h"
#include "files/wavefile_io.h"
#include "record/channel_header.h"
#include "record/memory_budget.h"

namespace hdf5file {

namespace {

// Stored in the root attribute "format" and compared letter for letter by readRecord(), so a
// changed value would turn away every file written before.
constexpr const char* kFormat = "korvane-waveform";
// The reader accepts exactly this number, neither older nor newer. Raising it means readRecord()
// must also learn to take the earlier one, or existing files stop loading.
constexpr int kFormatVersion = 1;
// Root attribute names the layout itself uses; extra attributes may not take them.
const std::set<std::string> kRootNames = {"format", "format_version", "model", "resource",
                                          "saved",  "data_bits",      "mode",  "channels", "math", "logic"};

using namespace io;

// One channel as the file describes it, before its samples are read.
struct Channel {
    std::string name, unit;
    double vdiv = 0, vpos = 0, hpos = 0, dt = 0;
    std::vector<std::string> header;
    // Stays open from describe() through lengthOf() to readSamples(), so the checks and the read
    // work on the same dataset without looking its name up again.
    Id dataset;
    bool narrow = false;  // signed 16-bit codes (kept at 16 bits in the record)
};

// Collects and checks all that the file says about one channel without touching its samples. The
// order matters: the name is checked before HDF5 looks it up, and the link is known to exist and
// to pass requireInFile() before it is opened.
Channel describe(const Reader& rd, hid_t file, const std::string& name) {
    if (!isPlainName(name)) rd.fail("the channel name \"" + name + "\" cannot name a dataset");
    // H5Lexists answers positive for present, zero for absent and negative for a failed lookup;
    // the last two are reported alike.
    const htri_t exists = H5Lexists(file, name.c_str(), H5P_DEFAULT);
    if (exists <= 0) rd.fail("no dataset \"" + name + "\", which the channels attribute names");
    rd.requireInFile(file, name);
    Channel c;
    c.name = name;
    const hid_t ds = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
    if (ds < 0) rd.fail("\"" + name + "\" is not a dataset" + detail());
    c.dataset = Id(ds, H5Dclose);
    Id type(H5Dget_type(ds), H5Tclose);
    const std::size_t size = H5Tget_size(type.get());
    // For a type that is no integer this is simply false, and the class test below refuses it.
    // Signedness matters at four bytes: an unsigned 3000000000 is above the int32 maximum of
    // 2147483647, while an unsigned 16-bit 65535 fits.
    const bool isSigned = H5Tget_sign(type.get()) == H5T_SGN_2;
    // Every stored value must become a 32-bit sample exactly.
    if (H5Tget_class(type.get()) != H5T_INTEGER || size > 4 || (size == 4 && !isSigned))
        rd.fail("dataset " + name + " does not hold integers of at most 32 bits");
    // Unsigned 16-bit data is not narrow, because values from 32768 up do not fit int16_t. It
    // takes the 32-bit path in readSamples(), as 8-bit data does.
    c.narrow = size == 2 && isSigned;
    c.unit = rd.text(ds, "unit", name);
    try {
        c.vdiv = headers::soundValue(headers::kVerticalScale, rd.number(ds, "vdiv", name));
        c.vpos = headers::soundValue(headers::kVerticalPosition, rd.number(ds, "vpos", name));
        c.hpos = headers::soundValue(headers::kHorizontalPosition, rd.number(ds, "hpos", name));
        c.dt = headers::soundValue(headers::kSamplingPeriod, rd.number(ds, "dt", name));
    } catch (const headers::ImpossibleValue& e) {
        // Rethrown through the reader so that the message names the dataset as well as the
        // impossible value.
        rd.fail("dataset " + name + ": " + e.what());
    }
    c.header = rd.texts(ds, "header", name);
    return c;
}

// Samples in a dataset of one dimension.
hsize_t lengthOf(const Reader& rd, const Channel& c) {
    // The rank must be known to be 1 before the extent is fetched: HDF5 writes one number per
    // dimension, and n has room for a single one.
    Id space(H5Dget_space(c.dataset.get()), H5Sclose);
    if (!space.valid() || H5Sget_simple_extent_ndims(space.get()) != 1)
        rd.fail("dataset " + c.name + " is not a one-dimensional array");
    hsize_t n = 0;
    H5Sget_simple_extent_dims(space.get(), &n, nullptr);
    // Unfiltered data that stores less than its length is damaged: refuse
    // before asking for memory on the word of its header.
    Id dcpl(H5Dget_create_plist(c.dataset.get()), H5Pclose);
    // The stored type's size counts here, not the size in memory: 1000 samples of 2 bytes need
    // 2000 stored bytes, so 1500 are refused. Filtered data, compressed for instance, may rightly
    // take less and skips the test.
    Id type(H5Dget_type(c.dataset.get()), H5Tclose);
    if (dcpl.valid() && H5Pget_nfilters(dcpl.get()) == 0 &&
        H5Dget_storage_size(c.dataset.get()) < n * H5Tget_size(type.get()))
        rd.fail("dataset " + c.name + " is incomplete: the file is truncated or damaged");
    return n;
}

// Expects n from lengthOf() for the same channel, since H5S_ALL reads the whole dataset into the
// array. HDF5 converts from the stored width and byte order to the native type named in each read.
void readSamples(const Reader& rd, const Channel& c, hsize_t n, Samples& out) {
    if (c.narrow) {
        std::vector<std::int16_t> codes = takeSpareCodes(n, n);
        codes.resize(n);  // a new array comes back empty, its room reserved
        // An empty dataset skips the read, as there is nothing to fetch and an empty vector's
        // data() may be null.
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

// Judges by the ending alone and never opens the file: "run.h5" qualifies, "run.hdf5" does not.
bool isHdf5Name(const std::string& fileName) { return wavefile::endsWithNoCase(fileName, ".h5"); }

namespace io {

// Refuses whatever writeRecord() could not store or the reader would not take back, and returns
// the data width in bits. Running it before writeFile() means a bad record fails before a
// temporary file exists.
int checkRecord(const Writer& w, const Record& r, const std::vector<Attribute>& extra,
                const std::vector<const ValueChannel*>& math) {
    const std::size_t k = r.ch_list.size();
    if (k == 0 && r.logic.empty()) w.fail("there is no waveform data");
    // Also keeps the slot index within iWave in the loop further down.
    if (k > r.iWave.size()) w.fail(std::to_string(k) + " channels listed, at most 4 can be saved");
    if (!r.logic.empty()) {
        // Each sample is unitsize bytes, so the data must hold at least samples times unitsize,
        // and each channel needs one bit number. With unitsize 2 the valid bit numbers are 0 to
        // 15.
        if (r.logic.unitsize < 1 || r.logic.unitsize > 8 || r.logic.bits.size() != r.logic.count() || !r.logic.data ||
            r.logic.data->size < r.logic.samples * r.logic.unitsize)
            w.fail("its logic channels are incomplete");
        for (int b : r.logic.bits)
            if (b < 0 || static_cast<std::size_t>(b) >= 8 * r.logic.unitsize) w.fail("its logic channels are incomplete");
    }
    // A missing value is looked up as 0, which counts as not found only as long as the table holds
    // no 0. Passing this check is what lets writeRecord() dereference steps_per_vdiv.
    const auto width = std::find(iStepPerDiv.begin(), iStepPerDiv.end(), r.steps_per_vdiv.value_or(0));
    if (width == iStepPerDiv.end()) w.fail("the record has no data width");
    // The position in the table gives the width: the first entry means 8 bits, the fifth 12.
    // readRecord() goes the other way with bits - 8.
    const int bits = 8 + static_cast<int>(width - iStepPerDiv.begin());
    const std::size_t n = r.iWave[0].size();
    // Logic data, channels and math channels all become datasets in one group, so they share one
    // set of names. The logic name is reserved only when there is logic data to write.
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
        // The layout's own names are refused even when this record does not use them, such as
        // "math" without math channels; otherwise a reader would take the extra attribute for part
        // of the layout.
        if (a.name.empty() || kRootNames.count(a.name) || !extraNames.insert(a.name).second)
            w.fail("the attribute name \"" + a.name + "\" is taken or empty");
    }
    return bits;
}

// Checks nothing itself: the record, the extras and the math list must have passed checkRecord(),
// and bits must be its result.
void writeRecord(const Writer& w, hid_t location, const Record& r, int bits, const Source& source,
                 const std::vector<Attribute>& extra, const std::vector<const ValueChannel*>& math,
                 wavefile::ReplacingFile& target) {
    const std::size_t k = r.ch_list.size();
    const std::size_t n = r.iWave[0].size();
    w.text(location, "format", kFormat);
    w.integer(location, "format_version", kFormatVersion);
    w.text(location, "model", source.model);
    w.text(location, "resource", source.resource);
    w.text(location, "saved", recordmeta::utcNow());
    w.integer(location, "data_bits", bits);
    w.text(location, "mode", r.dataMode.value_or("Fast"));  // a capture holds raw codes
    w.texts(location, "channels", std::vector<std::string>(r.ch_list.begin(), r.ch_list.begin() + k));
    for (const auto& a : extra) {
        // The value is a string, a long long or else a double. Another alternative added to the
        // variant needs its own branch here, since std::get<double> would throw on it.
        if (const auto* t = std::get_if<std::string>(&a.value))
            w.text(location, a.name, *t);
        else if (const auto* i = std::get_if<long long>(&a.value))
            w.integer(location, a.name, *i);
        else
            w.number(location, a.name, std::get<double>(a.value));
    }
    for (std::size_t s = 0; s < k; ++s) {
        // A save running as a job shows a channel at a time and stops between them.
        job::throwIfStopped();
        // Counts the channels already done: with four channels the reports run from 0 of 4 to 3 of
        // 4.
        job::report({job::Progress::Stage::Writing, 0, 0, 0, static_cast<long long>(s), static_cast<long long>(k)});
        w.channel(location, r, s, n, *r.steps_per_vdiv, target);
    }
    if (!r.logic.empty()) {
        job::throwIfStopped();
        // The presence of this attribute is what tells readRecord() that the file has logic
        // channels. HDF5 keeps attributes and datasets apart, so both can bear the same name.
        w.texts(location, "logic", r.logic.names);
        w.logicChannels(location, r.logic, target);
    }
    // Without math channels the attribute is left out, which readMathChannels() takes as an empty
    // list. When present, its order is the order in which the channels come back.
    if (!math.empty()) {
        std::vector<std::string> mathNames;
        for (const ValueChannel* m : math) mathNames.push_back(m->name);
        w.texts(location, "math", mathNames);
        for (const ValueChannel* m : math) {
            job::throwIfStopped();
            w.mathChannel(location, *m, target);
        }
    }
}

// Builds the whole file under a temporary name, lets content fill it, and puts it in place only
// once it is closed. Until commit() the file at path is left as it was.
void writeFile(const Writer& w, const std::string& path,
               const std::function<void(hid_t root, wavefile::ReplacingFile& target)>& content) {
    // The file replaces only a file: a device or a folder is never swapped for it.
    struct stat st {};
    // A path that does not exist yet makes stat fail and passes. stat follows symbolic links, so a
    // link is judged by what it points to.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) w.fail("not a regular file");

    QuietErrors quiet;
    // The temporary file beside the target; HDF5 writes it by name, then it is renamed.
    wavefile::ReplacingFile target(path);
    // The HDF5 handles live inside this block, so unwinding has already tried to close them when
    // the handler empties the temporary file.
    try {
        Id fapl = fileAccess(Access::Write);
        Id file = w.checked(H5Fcreate(target.tempPath().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get()), H5Fclose,
                            "cannot create the HDF5 file");
        content(file.get(), target);
        // Closed by hand because buffered data may reach the disk only now, and a failure, such as
        // a full disk, must stop the rename rather than vanish in a destructor.
        if (!file.close()) w.fail("cannot complete the HDF5 file" + detail());
        job::throwIfStopped();  // not yet renamed: the target stays as it was
    } catch (...) {
        // A file whose close failed stays open inside HDF5; emptying it lets
        // the disk space go even before the temporary name is removed.
        ::truncate(target.tempPath().c_str(), 0);
        throw;
    }
    // Stands outside the try block, so the handler above never empties a file that is being put in
    // place.
    target.commit();
}

}  // namespace io

void write(const std::string& path, const Record& r, const Source& source, const std::vector<Attribute>& extra,
           const std::vector<const ValueChannel*>& math) {
    const Writer w(path);
    const int bits = checkRecord(w, r, extra, math);
    // The lambda may capture by reference because writeFile() runs it before returning.
    writeFile(w, path, [&](hid_t root, wavefile::ReplacingFile& target) {
        writeRecord(w, root, r, bits, source, extra, math, target);
    });
}

namespace {

// The logic channels the root attribute "logic" names, from the dataset of their packed samples.
LogicChannels readLogic(const Reader& rd, hid_t root, bool withSamples) {
    const std::string name = kLogicDataset;
    LogicChannels l;
    l.names = rd.texts(root, "logic");
    if (l.names.empty()) rd.fail("the logic attribute names no channel");
    if (H5Lexists(root, name.c_str(), H5P_DEFAULT) <= 0) rd.fail("no dataset \"logic\", which the logic attribute needs");
    rd.requireInFile(root, name);
    const hid_t d = H5Dopen2(root, name.c_str(), H5P_DEFAULT);
    if (d < 0) rd.fail("\"logic\" is not a dataset" + detail());
    Id ds(d, H5Dclose);
    Id type(H5Dget_type(d), H5Tclose);
    if (H5Tget_class(type.get()) != H5T_INTEGER || H5Tget_size(type.get()) != 1)
        rd.fail("dataset logic does not hold bytes");
    Id space(H5Dget_space(d), H5Sclose);
    // One row per sample and one column per byte of it: 1000 samples of 2 bytes are 1000 by 2. The
    // rank is tested before the extent is fetched, as the array has room for two numbers only.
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
    // Must precede H5Aread, which writes as many values as the attribute holds, whatever the size
    // of the vector.
    if (rd.count(bitsAttr.get(), "attribute bits of logic") != l.names.size())
        rd.fail("dataset logic: its bits do not match the logic channels");
    if (H5Aread(bitsAttr.get(), H5T_NATIVE_INT32, bits.data()) < 0) rd.fail("cannot read the bits of dataset logic" + detail());
    for (std::int32_t b : bits) {
        if (b < 0 || static_cast<std::size_t>(b) >= 8 * l.unitsize) rd.fail("dataset logic: bit " + std::to_string(b) + " is outside its samples");
        l.bits.push_back(b);
    }
    l.dt = rd.number(d, "dt", name);
    l.t0 = rd.number(d, "t0", name);
    // Written as !(dt > 0) so that NaN is refused along with zero and negative values.
    if (!(l.dt > 0) || !std::isfinite(l.dt) || !std::isfinite(l.t0)) rd.fail("dataset logic: its dt or t0 is not a usable time");
    if (withSamples) memory::require(std::uint64_t(l.samples) * l.unitsize, "loading " + rd.path());
    auto data = std::make_shared<LogicBytes>(withSamples ? l.samples * l.unitsize : 0);
    if (withSamples && l.samples > 0 &&
        H5Dread(d, H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, data->bytes.get()) < 0)
        rd.fail("cannot read dataset logic" + detail());
    // A layout-only load leaves data unset while names, bits and timing are filled in.
    // checkRecord() refuses to save logic channels in that state.
    if (withSamples) l.data = std::move(data);
    return l;
}

}  // namespace

// Gathers everything in locals and fills record only after the last check, so a file that is
// refused leaves the caller's record untouched. Returns the number of entries in "channels", which
// is 0 for a file with logic data alone.
int io::readRecord(Reader& rd, hid_t root, Record& record, bool withSamples) {
    if (H5Aexists(root, "format") <= 0) rd.fail("not a korvane-waveform file (no root attribute \"format\")");
    const std::string format = rd.text(root, "format");
    if (format != kFormat) rd.fail("not a korvane-waveform file (format is \"" + format + "\")");
    const long long version = rd.integer(root, "format_version");
    if (version != kFormatVersion)
        rd.fail("format_version " + std::to_string(version) + " is not supported (this program reads " +
                std::to_string(kFormatVersion) + ")");
    const long long bits = rd.integer(root, "data_bits");
    // This range also keeps bits - 8 between 0 and 7, the index into the two tables used at the
    // end.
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
    // With no other channels the logic data sets the record length. Otherwise the first channel
    // does, and the loop below holds the others to it.
    const hsize_t n = channels.empty() ? logic.samples : lengthOf(rd, channels[0]);
    for (std::size_t c = 1; c < channels.size(); ++c) {
        const hsize_t m = lengthOf(rd, channels[c]);
        if (m != n)
            rd.fail("dataset " + channels[c].name + " holds " + std::to_string(m) + " samples, " + channels[0].name +
                    " holds " + std::to_string(n));
    }
    if (withSamples) {
        std::uint64_t bytes = 0;
        // Mirrors the two paths of readSamples(): a million samples in one narrow and one wide
        // channel ask for 2 + 4 = 6 million bytes. Asking for the sum once refuses a large load
        // before any of these arrays exists.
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
    // Comes after the last read and before record is touched, so samples from a file altered in
    // the meantime are never handed over.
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
    // Slots beyond the loaded channels lose their old header entries, which would otherwise seem
    // to belong to this file.
    for (std::size_t c = channels.size(); c < record.info.size(); ++c) record.info[c].clear();
    record.ch_list = names;
    record.points_num = static_cast<long long>(n);
    record.adc_center = iAdcCenter[static_cast<std::size_t>(bits - 8)];
    record.steps_per_vdiv = iStepPerDiv[static_cast<std::size_t>(bits - 8)];
    record.dataMode = mode;
    // Without logic channels in the file this assigns an empty set, replacing any from an earlier
    // load.
    record.logic = std::move(logic);
    return static_cast<int>(channels.size());
}

// Both attributes are optional here: one that is absent leaves its field at the default instead of
// failing.
Source io::readSource(const Reader& rd, hid_t location) {
    Source s;
    if (H5Aexists(location, "model") > 0) s.model = rd.text(location, "model");
    if (H5Aexists(location, "resource") > 0) s.resource = rd.text(location, "resource");
    return s;
}

namespace {

int readFile(const std::string& path, Record& record, bool withSamples) {
    Reader rd(path);
    QuietErrors quiet;
    try {
        Id file = rd.open();
        return readRecord(rd, file.get(), record, withSamples);
    } catch (const std::exception&) {
        // An error about the content of a file that changed says nothing.
        rd.failIfChanged();
        // Reached only if the file is unchanged; otherwise failIfChanged() has thrown its own
        // error in place of this one.
        throw;
    }
}

}  // namespace

int read(const std::string& path, Record& record) { return readFile(path, record, true); }

// Makes the same checks as read() and fills the same scales, headers and length, but the channels'
// sample arrays come back empty.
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
        rd.requireInFile(root, name);
        const hid_t d = H5Dopen2(root, name.c_str(), H5P_DEFAULT);
        if (d < 0) rd.fail("\"" + name + "\" is not a dataset" + detail());
        Id ds(d, H5Dclose);
        Id type(H5Dget_type(d), H5Tclose);
        // Any floating-point width is accepted. The read below converts to float, so values stored
        // as double are rounded.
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
        // Measured with the stored type: 1000 doubles need 8000 bytes in the file, although they
        // take 4000 once read as float.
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

// Opens the file on its own, apart from read(), and like readFile() lets a changed file take
// precedence over whatever error its content caused.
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
    return readSource(rd, file.get());
}

}  // namespace hdf5file
