// HDF5 waveform files: records come back exactly, files of other layouts and
// damaged files are refused with one line, and failed saves keep older files.
// Files of other layouts are made by editing a good file with libhdf5 itself.
#include <gtest/gtest.h>

#include <hdf5.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/console.h"
#include "files/hdf5file.h"
#include "record/record.h"
#include "record_fixtures.h"
#include "test_fixtures.h"

#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "support/throws.h"

namespace fs = std::filesystem;

namespace {

// Opens a file for editing with HDF5 errors left unprinted.
struct Edit {
    // Owned by this object and closed by its destructor. It is public because some cases below
    // call libhdf5 on it directly.
    hid_t file;
    explicit Edit(const std::string& path) {
        // This switches off printing for the library's default error stack, not for one file, so
        // it stays off after the object is gone.
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    }
    // Closing puts the edits on disk for the reader. HDF5 keeps a file open while identifiers into
    // it are open, which is why the methods below close each one they make.
    ~Edit() { H5Fclose(file); }
    // The object is a path inside the file: "." means the root group and "CH2" a dataset.
    void dropAttribute(const char* object, const char* name) const { H5Adelete_by_name(file, object, name, H5P_DEFAULT); }
    // The type of an existing attribute cannot be changed, so the old one is deleted and a new one
    // made. This also allows swapping types: setting "data_bits" to the text "8" turns a number
    // into a string.
    void setText(const char* name, const char* value) const {
        H5Adelete(file, name);
        hid_t type = H5Tcopy(H5T_C_S1);
        H5Tset_size(type, H5T_VARIABLE);
        hid_t space = H5Screate(H5S_SCALAR);
        hid_t a = H5Acreate2(file, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
        // For a variable-length string the library expects the address of a char pointer and not
        // the characters, hence &value.
        H5Awrite(a, type, &value);
        H5Aclose(a), H5Sclose(space), H5Tclose(type);
    }
    void setInt(const char* name, int value) const {
        H5Adelete(file, name);
        hid_t space = H5Screate(H5S_SCALAR);
        hid_t a = H5Acreate2(file, name, H5T_STD_I32LE, space, H5P_DEFAULT, H5P_DEFAULT);
        // The value is stored as 32-bit little-endian whatever the host uses. The native type
        // describes the memory side and the library converts between them.
        H5Awrite(a, H5T_NATIVE_INT, &value);
        H5Aclose(a), H5Sclose(space);
    }
    // Replaces a dataset with one of the given type and shape (no attributes),
    // filled with zeros or left unwritten.
    void replaceDataset(const char* name, hid_t type, std::vector<hsize_t> dims, bool written = true) const {
        // Deleting the link frees the name for the new dataset. The channel's attributes go with
        // the old one, so a case that is not about attributes must call copyChannelAttributes()
        // afterwards, or the reader could complain about a missing attribute instead.
        H5Ldelete(file, name, H5P_DEFAULT);
        hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
        hid_t ds = H5Dcreate2(file, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        if (written) {
            // The size is bytes per element times the number of elements in all dimensions: a 10
            // by 10 array of 16-bit integers needs 200 bytes. With written false nothing is
            // stored, because HDF5 by default sets aside space for such a dataset at the first
            // write.
            std::vector<char> zeros(H5Tget_size(type) * static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
            H5Dwrite(ds, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, zeros.data());
        }
        H5Dclose(ds), H5Sclose(space);
    }
    // Copies the attributes a channel needs from another dataset.
    void copyChannelAttributes(const char* from, const char* to) const {
        for (const char* name : {"unit", "vdiv", "vpos", "hpos", "dt", "header"}) {
            hid_t src = H5Aopen_by_name(file, from, name, H5P_DEFAULT, H5P_DEFAULT);
            hid_t type = H5Aget_type(src), space = H5Aget_space(src);
            // For texts this buffer receives pointers to memory the library allocates, not the
            // characters themselves.
            std::vector<char> buf(H5Tget_size(type) * static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
            H5Aread(src, type, buf.data());
            hid_t dst = H5Acreate_by_name(file, to, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
            H5Awrite(dst, type, buf.data());
            // This has to follow the write, which still reads through those pointers, and come
            // before the type and space are closed, as both are needed to find them.
            H5Dvlen_reclaim(type, space, H5P_DEFAULT, buf.data());  // variable-length texts were allocated
            H5Aclose(dst), H5Aclose(src), H5Tclose(type), H5Sclose(space);
        }
    }
};

}  // namespace

// ------------------------------------------------------------- round trips

namespace {

// One round trip: the format version of the record, its bits per sample, its channels and the
// samples in each channel.
struct Kind {
    std::string format;
    int bits, channels;
    std::size_t samples;
};

class Hdf5RoundTrip : public ::testing::TestWithParam<Kind> {};

}  // namespace

// Writes a record, loads it through the same call the program uses for its other waveform files,
// and compares the two. Saving both as CSV then checks the values that come from header and
// scaling as well, since a difference there would change the bytes.
TEST_P(Hdf5RoundTrip, CapturesComeBackExactlyAndSaveTheSameCsv) {
    const auto p = GetParam();
    TempDir dir;
    const Record out = capturedRecord(p.format, p.bits, p.channels, p.samples);
    hdf5file::write(dir.file("DS0001.h5"), out, {"VX2204A", "TCPIP0::127.0.0.1::3000::SOCKET"});

    Record in;
    {
        console::Capture cap;
        ASSERT_EQ(in.readRawDataFile(dir.file("DS0001.h5")), p.channels);
        // Loading must print this line and nothing else, whatever the number of channels.
        EXPECT_EQ(cap.out(), "Plotting waveform...\n");
    }
    EXPECT_EQ(in.dataType, "h5");
    expectSameRecord(in, out);
    for (int s = 0; s < p.channels; ++s) EXPECT_FALSE(in.iWave[s].isWide());  // codes stay 16-bit

    // The CSV of the loaded record is the CSV of the original, byte for byte.
    if (p.samples > 0) {
        // Reached only with samples, so the record of 0 samples is checked by the comparison above
        // and not by CSV.
        console::Capture quiet;
        out.writeCsvFile(dir.file("direct.csv"));
        in.writeCsvFile(dir.file("via-h5.csv"));
        EXPECT_EQ(readAll(dir.file("via-h5.csv")), readAll(dir.file("direct.csv")));
    }
    EXPECT_EQ(hdf5file::readSource(dir.file("DS0001.h5")).model, "VX2204A");
    EXPECT_EQ(hdf5file::readSource(dir.file("DS0001.h5")).resource, "TCPIP0::127.0.0.1::3000::SOCKET");
}

// The rows cover the limits of the data width, 8 and 15 bits, one to four channels, several format
// versions and a record without samples, which must load as channels with nothing in them.
INSTANTIATE_TEST_SUITE_P(Formats, Hdf5RoundTrip,
                         ::testing::Values(Kind{"3.0A", 8, 1, 1000}, Kind{"3.0A", 10, 2, 3000},
                                           Kind{"3.0A", 15, 4, 1500}, Kind{"2.0E", 8, 1, 2500},
                                           Kind{"2.0MA", 8, 4, 700}, Kind{"2.0EP", 8, 2, 64},
                                           Kind{"3.0A", 8, 1, 0},
                                           // more than one chunk, the last one partly filled
                                           Kind{"2.0E", 8, 2, (std::size_t(1) << 20) + 17}),
                         [](const auto& info) {
                             // GoogleTest allows letters, digits and underscores in these names,
                             // so the dot of the version is removed. Version 3.0A with 10 bits, 2
                             // channels and 3000 samples becomes "v30A_10bit_2ch_3000". The names
                             // must differ, so all four values go in.
                             std::string v = info.param.format;
                             v.erase(std::remove(v.begin(), v.end(), '.'), v.end());
                             return "v" + v + "_" + std::to_string(info.param.bits) + "bit_" +
                                    std::to_string(info.param.channels) + "ch_" + std::to_string(info.param.samples);
                         });

TEST(Hdf5File, FileValuesBeyondSixteenBitsAndDetailModeComeBack) {
    TempDir dir;
    Record out = capturedRecord("3.0A", 8, 2, 5);
    // 70000 and -40000 lie outside -32768 to 32767, and the two INT32 limits are the ends of what
    // a 32-bit store can hold. One value too wide makes the whole slot wide.
    out.iWave[0].assign(std::vector<int32_t>{-40000, 70000, INT32_MIN, INT32_MAX, 0});  // LSF code less position
    // These values are given as 32-bit integers but fit in 16 bits, with 32767 the largest that
    // does.
    out.iWave[1].assign(std::vector<int32_t>{-3, 2, 1, 0, 32767});                      // a CSV load that fits
    out.dataMode = "Detail";
    hdf5file::write(dir.file("wide.h5"), out);
    Record in = load(dir.file("wide.h5"));
    expectSameRecord(in, out);
    EXPECT_TRUE(in.iWave[0].isWide());
    // No source was passed to write(), so the model reads back as empty text and not as an error.
    EXPECT_EQ(hdf5file::readSource(dir.file("wide.h5")).model, "");
}

// The extra attributes can be text, whole numbers or floating-point numbers. The file must still
// load as a normal record, so they may not disturb the layout's own attributes.
TEST(Hdf5File, ExtraRootAttributesAreWrittenBesideTheLayouts) {
    TempDir dir;
    const std::string path = dir.file("rec.h5");
    hdf5file::write(path, capturedRecord("2.0E", 8, 1, 10), {},
                    {{"captured", std::string("2026-12-15T10:00:00.250Z")}, {"sequence", 12LL}, {"rate", 2.5}});
    EXPECT_EQ(load(path).ch_list, std::vector<std::string>{"CH1"});
    // Read with libhdf5 itself, so that the check does not depend on the project's own reader.
    hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    long long sequence = 0;
    double rate = 0;
    char* captured = nullptr;
    hid_t text = H5Tcopy(H5T_C_S1);
    H5Tset_size(text, H5T_VARIABLE);
    hid_t a = H5Aopen(f, "sequence", H5P_DEFAULT);
    H5Aread(a, H5T_NATIVE_LLONG, &sequence), H5Aclose(a);
    a = H5Aopen(f, "rate", H5P_DEFAULT);
    H5Aread(a, H5T_NATIVE_DOUBLE, &rate), H5Aclose(a);
    a = H5Aopen(f, "captured", H5P_DEFAULT);
    // For a variable-length text the library allocates the string and stores its address in
    // captured.
    H5Aread(a, text, &captured), H5Aclose(a);
    EXPECT_EQ(sequence, 12);
    EXPECT_EQ(rate, 2.5);
    EXPECT_STREQ(captured, "2026-12-15T10:00:00.250Z");
    // The string came from the library's allocator and must go back to it, after the last use
    // above. Plain free() could belong to another heap.
    H5free_memory(captured);
    H5Tclose(text), H5Fclose(f);
}

// The ending is compared without regard to case and must be the last part of the name, dot
// included: "a.h5.csv" is a CSV name and "h5" has no ending.
TEST(Hdf5File, NamesEndingInH5InAnyCaseAreRead) {
    TempDir dir;
    hdf5file::write(dir.file("UPPER.H5"), capturedRecord("2.0E", 8, 1, 10));
    EXPECT_EQ(load(dir.file("UPPER.H5")).ch_list, std::vector<std::string>{"CH1"});
    EXPECT_TRUE(hdf5file::isHdf5Name("a.h5"));
    EXPECT_FALSE(hdf5file::isHdf5Name("a.h5.csv"));
    EXPECT_FALSE(hdf5file::isHdf5Name("h5"));
}

// ------------------------------------------------------------- bad input

TEST(Hdf5File, BadInputIsOneErrorNamingTheFileAndWhatIsWrong) {
    // One good file with two channels of 100000 samples is the base for most cases. Each copies it
    // and spoils a single thing, so the error can be traced to that change.
    TempDir dir;
    const std::string good = dir.file("good.h5");
    hdf5file::write(good, capturedRecord("3.0A", 8, 2, 100000));
    const auto size = fs::file_size(good);

    // make creates the bad file at the path it is given, and says is the text the error must hold
    // after the file's name.
    struct Case {
        std::string name;
        std::function<void(const std::string&)> make;
        std::string says;
    };
    auto edited = [&](std::function<void(const Edit&)> change) {
        return [good, change](const std::string& path) {
            fs::copy_file(good, path);
            // The temporary Edit lives until the end of this statement. Its destructor closes the
            // file before the function returns, so the reader finds the finished edit.
            change(Edit(path));
        };
    };
    auto text = [](const std::string& bytes) {
        return [bytes](const std::string& path) { std::ofstream(path, std::ios::binary) << bytes; };
    };
    // The texts' heap collection (the first one, holding "korvane-waveform" as
    // object 1) with bytes overwritten, at offsets from its start.
    std::string goodBytes;
    {
        std::ifstream in(good, std::ios::binary);
        goodBytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::size_t heap = goodBytes.find("GCOL");
    // Guards the offsets used below: the collection's own header takes 16 bytes, the first
    // object's header another 16, with the object's size at 24, and the text starts at 32. If the
    // writer placed another text first, the patches would hit the wrong bytes and the cases would
    // test something else.
    ASSERT_EQ(goodBytes.compare(heap + 32, 16, "korvane-waveform"), 0);
    // Overwrites as many bytes as it is given and moves nothing, so the file keeps its length and
    // the addresses stored in it stay right. goodBytes is captured by reference and must outlive
    // the cases, which it does as a local of this test.
    auto patched = [&](std::size_t at, const std::string& bytes) {
        return [&goodBytes, at, bytes](const std::string& path) {
            std::ofstream(path, std::ios::binary) << goodBytes.substr(0, at) << bytes
                                                  << goodBytes.substr(at + bytes.size());
        };
    };
    auto heapEdited = [&](std::size_t at, const std::string& bytes) { return patched(heap + at, bytes); };
    // The size of a character of the text type of root attribute "format", 12
    // bytes into the type, which follows the padded name.
    const std::size_t formatCharSize = goodBytes.find(std::string("format\0\0", 8)) + 8 + 12;
    // The four bytes are a little-endian 1, one byte per character. The wide-characters case
    // replaces them with 01 00 00 1f, which is 0x1f000001 = 520093697, the number its message
    // quotes. Times the 16 characters of "korvane-waveform" that is about 8 GB.
    ASSERT_EQ(goodBytes.compare(formatCharSize, 4, std::string("\1\0\0\0", 4)), 0);
    // The first object in the heap is the value of "format", so damage to it is reported under
    // that attribute.
    const std::string damaged = "the HDF5 file is truncated or damaged (root attribute \"format\": ";
    // The message gives the collection's address in decimal, which in this file equals its byte
    // offset.
    const std::string heapAt = "heap collection at address " + std::to_string(heap);
    // The heap cases patch one text: zeros over the 16 bytes at offset 16 wipe the object's
    // header, ff ff at 24 makes its size at least 65535, and 0f makes it 15, one less than the 16
    // characters the attribute refers to. The cases with damaged as a prefix fix the message to
    // the attribute, the others to the channel or the file.
    const std::vector<Case> cases = {
        {"text.h5", text("CH1,CH2\r\n1,2\r\n"), "not an HDF5 file"},
        {"empty.h5", text(""), "not an HDF5 file"},
        // Opening a FIFO would block the reader for ever.
        {"pipe.h5", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"truncated.h5", [&](const std::string& p) { fs::copy_file(good, p), fs::resize_file(p, size / 2); },
         "the HDF5 file is truncated or damaged"},
        {"cut-early.h5", [&](const std::string& p) { fs::copy_file(good, p), fs::resize_file(p, 600); },
         "the HDF5 file is truncated or damaged"},
        {"plain.h5", edited([](const Edit& e) { e.dropAttribute(".", "format"); }),
         "not a korvane-waveform file (no root attribute \"format\")"},
        {"other.h5", edited([](const Edit& e) { e.setText("format", "other-tool"); }),
         "not a korvane-waveform file (format is \"other-tool\")"},
        {"future.h5", edited([](const Edit& e) { e.setInt("format_version", 2); }),
         "format_version 2 is not supported"},
        {"nobits.h5", edited([](const Edit& e) { e.dropAttribute(".", "data_bits"); }),
         "no root attribute \"data_bits\""},
        {"badbits.h5", edited([](const Edit& e) { e.setInt("data_bits", 16); }), "data_bits 16 is outside 8 to 15"},
        {"nomode.h5", edited([](const Edit& e) { e.dropAttribute(".", "mode"); }), "no root attribute \"mode\""},
        {"textbits.h5", edited([](const Edit& e) { e.setText("data_bits", "8"); }),
         "root attribute \"data_bits\" is not a whole number"},
        {"nochannels.h5", edited([](const Edit& e) { e.dropAttribute(".", "channels"); }),
         "no root attribute \"channels\""},
        {"nodataset.h5", edited([](const Edit& e) { H5Ldelete(e.file, "CH2", H5P_DEFAULT); }),
         "no dataset \"CH2\", which the channels attribute names"},
        {"novdiv.h5", edited([](const Edit& e) { e.dropAttribute("CH2", "vdiv"); }),
         "no attribute \"vdiv\" of dataset CH2"},
        {"noheader.h5", edited([](const Edit& e) { e.dropAttribute("CH1", "header"); }),
         "no attribute \"header\" of dataset CH1"},
        // A link to another file would make the reader open whatever file it names.
        {"external.h5", edited([&](const Edit& e) {
             // The old link must go first, as the name is taken. The new one points to a valid CH2
             // in the good file, so following it would succeed and the refusal can come only from
             // the kind of link.
             H5Ldelete(e.file, "CH2", H5P_DEFAULT);
             H5Lcreate_external(good.c_str(), "/CH2", e.file, "CH2", H5P_DEFAULT, H5P_DEFAULT);
         }),
         "\"CH2\" is a link to another file"},
        {"floats.h5", edited([](const Edit& e) { e.replaceDataset("CH1", H5T_IEEE_F32LE, {100000}); }),
         "dataset CH1 does not hold integers of at most 32 bits"},
        {"shorter.h5", edited([](const Edit& e) {
             // One sample fewer than CH1. With the attributes copied over, the length is the only
             // thing wrong with the channel.
             e.replaceDataset("CH2", H5T_STD_I16LE, {99999});
             e.copyChannelAttributes("CH1", "CH2");
         }),
         "dataset CH2 holds 99999 samples, CH1 holds 100000"},
        {"square.h5", edited([](const Edit& e) {
             // A two-dimensional array of 100 elements in a type the reader accepts, so the shape
             // is what must be refused.
             e.replaceDataset("CH1", H5T_STD_I16LE, {10, 10});
             e.copyChannelAttributes("CH2", "CH1");
         }),
         "dataset CH1 is not a one-dimensional array"},
        {"unwritten.h5", edited([](const Edit& e) {
             // The dataset has the right type and length, but no data was stored. HDF5 would hand
             // out fill values for it, which would look like a flat trace, so it has to be
             // refused.
             e.replaceDataset("CH2", H5T_STD_I16LE, {100000}, false);
             e.copyChannelAttributes("CH1", "CH2");
         }),
         "dataset CH2 is incomplete"},
        // libhdf5 walks a heap collection on the word of its sizes: an object of
        // size 0 made it spin for ever, others made it copy out of bounds.
        {"heap-stuck.h5", heapEdited(16, std::string(16, '\0')), damaged + "the " + heapAt + " is damaged)"},
        {"heap-overrun.h5", heapEdited(24, std::string("\xff\xff", 2)), damaged + "the " + heapAt + " is damaged)"},
        {"heap-length.h5", heapEdited(24, std::string("\x0f", 1)),
         damaged + "the " + heapAt + " does not hold a text it names)"},
        // Each text's length times this was set aside and zeroed: 8 GB for "format".
        {"wide-characters.h5", patched(formatCharSize, std::string("\x01\0\0\x1f", 4)),
         damaged + "its characters are 520093697 bytes wide)"},
        {"heap-missing.h5", heapEdited(0, "XXXX"), damaged + "no " + heapAt + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        c.make(path);
        Record r;
        // A mark to show that a failed load leaves the caller's record as it was. The check at the
        // end of the loop looks for it.
        r.ch_list = {"kept"};
        console::Capture cap;
        EXPECT_TRUE(throwsOneLine([&] { r.readRawDataFile(path); }, path + ": ", c.says));
        // Nothing may reach the console: the exception carries the whole message, and libhdf5's
        // own error listing must stay silent.
        EXPECT_EQ(cap.out(), "");
        EXPECT_EQ(cap.err(), "");
        EXPECT_EQ(r.ch_list, std::vector<std::string>{"kept"});
    }
}

TEST(Hdf5File, MissingFilesAndFoldersGiveTheSystemsReason) {
    TempDir dir;
    Record r;
    // The whole message is compared: the path, a colon and the system's text for the error,
    // without any wording from HDF5.
    EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { r.readRawDataFile(dir.file("missing.h5")); },
                                                  dir.file("missing.h5") + ": No such file or directory"));
    fs::create_directory(dir.path / "folder.h5");
    EXPECT_THROW(r.readRawDataFile(dir.file("folder.h5")), std::runtime_error);
}

// ------------------------------------------------------------- saving

TEST(Hdf5File, RecordsThatCannotBeSavedAreRefusedBeforeAnyFileIsMade) {
    TempDir dir;
    // spoil changes a good record in one way, and extra is handed to the writer as additional
    // attributes. The last case leaves the record alone and fails on extra, because "format" is
    // one of the layout's own attributes.
    struct Case {
        std::string why;
        std::function<void(Record&)> spoil;
        std::vector<hdf5file::Attribute> extra;
    };
    // The messages count slots from 0 and add the channel name, so slot 1 is CH2. A slash is
    // refused because HDF5 reads it as a path separator, and "a/b" would mean a dataset b in a
    // group a.
    const std::vector<Case> cases = {
        {"there is no waveform data", [](Record& r) { r.ch_list.clear(); }, {}},
        {"the record has no data width", [](Record& r) { r.steps_per_vdiv.reset(); }, {}},
        {"slot 1 (CH2) has 3 samples, slot 0 has 4", [](Record& r) { r.iWave[1].assign(std::vector<int16_t>(3)); }, {}},
        {"slot 1 (CH2) has no header entries", [](Record& r) { r.info[1].clear(); }, {}},
        {"the channel name \"a/b\" cannot name a dataset", [](Record& r) { r.ch_list[0] = "a/b"; }, {}},
        {"two channels are named CH1", [](Record& r) { r.ch_list[1] = "CH1"; }, {}},
        {"the attribute name \"format\" is taken or empty", [](Record&) {}, {{"format", std::string("x")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Record r = capturedRecord("2.0E", 8, 2, 4);
        c.spoil(r);
        const std::string path = dir.file("x.h5");
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { hdf5file::write(path, r, {}, c.extra); },
                                                      "Failed to save " + path + ": " + c.why));
        // The same path serves all cases, so a file left behind by one of them would be noticed
        // here.
        EXPECT_TRUE(dir.names().empty());
    }
}

// A save must either replace the old file completely or leave it untouched. The old content is
// plain text, so even a partly written new file would show in the comparison.
TEST(Hdf5File, AFailedSaveLeavesTheOlderFileAndNoTemporaryFile) {
    TempDir dir;
    const std::string path = dir.file("wave.h5");
    std::ofstream(path) << "older file";
    ::chmod(path.c_str(), 0640);
    const Record r = capturedRecord("2.0E", 8, 1, 200000);

    // A write that fails half-way (the file-size limit stands in for a full disk).
    FileSizeLimit limit(64 * 1024);
    EXPECT_TRUE(throwsOneLine([&] { hdf5file::write(path, r); }, "Failed to save " + path + ": "));
    // The limit must go before the second save below, which would fail in the same way.
    limit.lift();
    EXPECT_EQ(readAll(path), "older file");
    // The listing must hold the target alone: a temporary file left by the failed save would
    // appear as a second name.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"wave.h5"});

    // With room to spare the same save replaces it and keeps its permissions.
    hdf5file::write(path, r);
    expectSameRecord(load(path), r);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"wave.h5"});
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask keeps the permission bits and drops the file type, which st_mode holds as well.
    // 0640 was set on the old file by hand, so a new file with the usual default permissions would
    // not match.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Hdf5File, TargetsThatAreNoRegularFileOrHaveNoFolderAreRefused) {
    TempDir dir;
    const Record r = capturedRecord("2.0E", 8, 1, 4);
    fs::create_directory(dir.path / "taken.h5");
    // Three targets that cannot be replaced: a folder, a device and a file in a folder that does
    // not exist. The last gives the system's own text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir.file("taken.h5"), "not a regular file"},
        {"/dev/null", "not a regular file"},
        {dir.file("missing/wave.h5"), "No such file or directory"},
    };
    for (const auto& [path, why] : cases) {
        SCOPED_TRACE(path);
        // The path is captured under its own name because C++17 lambdas cannot capture a
        // structured binding directly.
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&, &path = path] { hdf5file::write(path, r); }, "Failed to save " + path + ": " + why));
    }
    // Shows two things: the missing folder was not created, and no temporary file stayed beside
    // the target.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"taken.h5"});
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    // /dev/null must still be a character device. A save that moved a finished file over its
    // target could replace the device when run with enough rights.
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // A symbolic link is saved through, to the file it names.
    std::ofstream(dir.file("real.h5")) << "old";
    // The link's target is a relative name, which is resolved from the folder of the link and not
    // from the working directory.
    fs::create_symlink("real.h5", dir.path / "link.h5");
    hdf5file::write(dir.file("link.h5"), r);
    // Moving a new file onto the link's name would turn the link into a regular file and leave
    // real.h5 old, so both the link and the content behind it are checked.
    EXPECT_TRUE(fs::is_symlink(dir.path / "link.h5"));
    expectSameRecord(load(dir.file("real.h5")), r);
}
