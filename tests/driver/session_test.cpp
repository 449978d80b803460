// Session files: every record, label and setting comes back; loading one by
// its name gives the record on show; newer, foreign and damaged files are
// refused in one line; a failed save keeps the older file.
#include <gtest/gtest.h>

#include <hdf5.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/console.h"
#include "files/formats.h"
#include "files/hdf5file.h"
#include "files/session.h"
#include "korvane_version.h"
#include "record/record.h"
#include "record_fixtures.h"
#include "test_fixtures.h"

#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "support/throws.h"

namespace fs = std::filesystem;

namespace {

// A record of three logic channels alone, as a logic analyzer's file gives it.
std::shared_ptr<const Record> logicRecord() {
    // ch_list stays empty, which is how expectSameSessionRecord knows to skip the comparison of
    // captured channels for this record.
    auto r = std::make_shared<Record>();
    LogicChannels& l = r->logic;
    l.names = {"SCL", "SDA", "CS"};
    // Bit 9 lies in the second byte of a sample, so unitsize must be at least 2. The gap between 1
    // and 9 also shows whether bit numbers are kept rather than counted up from 0.
    l.bits = {0, 1, 9};
    l.unitsize = 2;
    l.samples = 5000;
    l.dt = 1e-6;
    auto data = std::make_shared<LogicBytes>(l.samples * l.unitsize);
    // The i / 7 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 while byte 256
    // is 36. Data that came back shifted by 256 bytes would therefore not compare equal.
    for (std::size_t i = 0; i < data->size; ++i) data->bytes[i] = static_cast<std::uint8_t>((i * 37 + i / 7) & 0xFF);
    l.data = std::move(data);
    r->steps_per_vdiv = iStepPerDiv[0];
    r->adc_center = iAdcCenter[0];
    return r;
}

std::shared_ptr<const Record> captured(const std::string& format, int bits, int channels, std::size_t n) {
    return std::make_shared<Record>(capturedRecord(format, bits, channels, n));
}

// The other tests rely on the order and shape of these records: two channels on show, then pinned
// a four-channel capture, a record of logic alone and a one-channel capture, and one reference.
// Reordering them breaks the expected channel counts and the numbered paths such as pinned/0002.
files::Session sampleSession() {
    files::Session s;
    s.shown = files::SessionRecord{captured("3.0A", 12, 2, 3000), {"VX2204A", "TCPIP0::10.0.0.5::3000::SOCKET"},
                                   "VX2204A at TCPIP0::10.0.0.5::3000::SOCKET", "live", 120, 1798985324123};
    s.pinned.push_back({captured("2.0E", 8, 4, 100), {"VX2204A", "TCPIP0::10.0.0.5::3000::SOCKET"}, "VX2204A",
                        "register 0x3c = 0x81: ringing", 37, 1798985000007});
    s.pinned.push_back({logicRecord(), {}, "/data/i2c.sr", "", 0, 0});
    // The arrival time of -1500 ms lies before 1970, at 23:59:58.500 UTC on the last day of 1969,
    // so times must survive a negative count. The label adds non-ASCII letters, quotes and a tab,
    // and the origin is empty.
    s.pinned.push_back({captured("2.0MA", 10, 1, 10), {}, "", "ünïcode label, \"quoted\"\ttab", 40, -1500});
    s.references.push_back({"golden.h5", "/data/golden.h5", captured("3.0A", 8, 1, 500)});
    s.state = R"({"views":["plot","spectrum"],"cursors":{"a":1.5e-06},"label":"µs ✓"})";
    return s;
}

// `in` is the record read back and `out` the expected one, whose record pointer must be set. The
// expected side decides which comparisons run.
void expectSameSessionRecord(const files::SessionRecord& in, const files::SessionRecord& out) {
    ASSERT_TRUE(in.record);
    if (!out.record->ch_list.empty()) expectSameRecord(*in.record, *out.record);
    if (!out.record->logic.empty()) expectSameLogic(in.record->logic, out.record->logic);
    // Catches logic channels that appear in a record saved without them, which the guarded
    // comparison above would pass over.
    EXPECT_EQ(in.record->logic.empty(), out.record->logic.empty());
    EXPECT_EQ(in.source.model, out.source.model);
    EXPECT_EQ(in.source.resource, out.source.resource);
    EXPECT_EQ(in.origin, out.origin);
    EXPECT_EQ(in.label, out.label);
    EXPECT_EQ(in.sequence, out.sequence);
    EXPECT_EQ(in.arrivedMs, out.arrivedMs);
}

// Opens a file for editing with HDF5 errors left unprinted.
struct SessionEdit {
    hid_t file;
    explicit SessionEdit(const std::string& path) {
        // This switches off HDF5's automatic error printing for the default error stack. Nothing
        // here turns it back on, so it stays off after the edit.
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    }
    // Closing the file completes the edit, so a SessionEdit must be gone before the path is opened
    // for reading.
    ~SessionEdit() { H5Fclose(file); }
    void setText(const char* object, const char* name, const char* value) const {
        // An attribute cannot be created under a name that exists, so the old one is deleted
        // first. The result is ignored: if the name was not there, the deletion fails and the
        // attribute is simply created.
        H5Adelete_by_name(file, object, name, H5P_DEFAULT);
        hid_t type = H5Tcopy(H5T_C_S1);
        H5Tset_size(type, H5T_VARIABLE);
        hid_t space = H5Screate(H5S_SCALAR);
        hid_t a = H5Acreate_by_name(file, object, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        // With a variable-length string type HDF5 expects the address of a char pointer, hence
        // &value rather than value.
        H5Awrite(a, type, &value);
        H5Aclose(a), H5Sclose(space), H5Tclose(type);
    }
    void setInt(const char* object, const char* name, int value) const {
        H5Adelete_by_name(file, object, name, H5P_DEFAULT);
        hid_t space = H5Screate(H5S_SCALAR);
        hid_t a = H5Acreate_by_name(file, object, name, H5T_STD_I32LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        // The attribute is stored as a 32-bit little-endian integer on every host; HDF5 converts
        // from the native int while writing.
        H5Awrite(a, H5T_NATIVE_INT, &value);
        H5Aclose(a), H5Sclose(space);
    }
    void drop(const char* object, const char* name) const { H5Adelete_by_name(file, object, name, H5P_DEFAULT); }
};

}  // namespace

TEST(SessionFile, EveryRecordLabelAndSettingComesBack) {
    TempDir dir;
    const std::string path = dir.file("bench.korvane");
    const files::Session out = sampleSession();
    files::saveSession(path, out);
    // The session must be the directory's sole entry, so a temporary file left behind by the save
    // would fail here.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"bench.korvane"});

    const files::Session in = files::openSession(path);
    // sampleSession leaves savedBy unset, so this value can come only from the save itself.
    EXPECT_EQ(in.savedBy, KORVANE_VERSION);
    EXPECT_EQ(in.state, out.state);
    ASSERT_TRUE(in.shown);
    expectSameSessionRecord(*in.shown, *out.shown);
    ASSERT_EQ(in.pinned.size(), out.pinned.size());
    for (std::size_t i = 0; i < out.pinned.size(); ++i) {
        SCOPED_TRACE("pinned " + std::to_string(i));
        expectSameSessionRecord(in.pinned[i], out.pinned[i]);
    }
    ASSERT_EQ(in.references.size(), 1u);
    EXPECT_EQ(in.references[0].name, "golden.h5");
    EXPECT_EQ(in.references[0].path, "/data/golden.h5");
    expectSameRecord(*in.references[0].record, *out.references[0].record);

    // Without the samples: the same shapes, nothing read.
    const files::Session shape = files::describeSession(path);
    ASSERT_EQ(shape.pinned.size(), 3u);
    EXPECT_EQ(shape.pinned[0].record->points_num, 100);
    // points_num is 100 although no codes were loaded, so after describeSession the length must be
    // taken from points_num and not from the size of iWave.
    EXPECT_EQ(shape.pinned[0].record->iWave[0].size(), 0u);
    EXPECT_EQ(shape.pinned[1].record->logic.names, out.pinned[1].record->logic.names);
    EXPECT_EQ(shape.pinned[0].label, out.pinned[0].label);

    // A session of nothing (a fresh window) is a session too.
    files::saveSession(path, {});
    const files::Session empty = files::openSession(path);
    EXPECT_FALSE(empty.shown);
    EXPECT_TRUE(empty.pinned.empty() && empty.references.empty() && empty.state.empty());
}

TEST(SessionFile, LoadingOneByItsNameGivesTheRecordOnShow) {
    TempDir dir;
    // The upper-case extension checks that the format is found without regard to case.
    const std::string path = dir.file("bench.KORVANE");
    const files::Session out = sampleSession();
    files::saveSession(path, out);
    const files::Format* f = files::formatOf(path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->id, "korvane");
    // `holds` is a set of flags, so it is tested with a mask and may have other bits set too.
    EXPECT_TRUE(f->holds & files::kSession);
    Record in;
    {
        console::Capture cap;
        // The result is the number of channels loaded, which is 2 for the record on show.
        EXPECT_EQ(files::load(path, in), 2);
        EXPECT_EQ(cap.out(), "Plotting waveform...\n");
    }
    expectSameRecord(in, *out.shown->record);
    EXPECT_EQ(files::readSource(path).model, "VX2204A");

    // No record on show: refused in one line, the record as it was.
    files::Session none = out;
    none.shown.reset();
    files::saveSession(path, none);
    // The single made-up channel name makes a partial load visible: if the refused load cleared or
    // filled the record first, the comparison below would fail.
    Record kept;
    kept.ch_list = {"kept"};
    console::Capture quiet;
    EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { files::load(path, kept); },
                                                  path + ": the session has no record on show"));
    EXPECT_EQ(kept.ch_list, std::vector<std::string>{"kept"});
    // With no record on show, asking for the source gives an empty model and does not throw,
    // unlike the load above.
    EXPECT_EQ(files::readSource(path).model, "");
}

TEST(SessionFile, NewerForeignAndDamagedFilesAreRefusedInOneLine) {
    TempDir dir;
    const std::string good = dir.file("good.korvane");
    files::saveSession(good, sampleSession());
    const std::string record = dir.file("record.h5");
    // A valid HDF5 file that is not a session. One case copies it under a session's name, and
    // another uses it as the target of a link.
    hdf5file::write(record, capturedRecord("3.0A", 8, 1, 10));

    struct Case {
        std::string name;
        std::function<void(const std::string&)> make;
        std::string says;
    };
    // Turns one edit into a function that copies the good session to a path and damages the copy,
    // so the cases cannot affect each other. The returned function holds its own copies of `good`
    // and `change`, because the parameter is gone by the time the loop calls it.
    auto edited = [&](std::function<void(const SessionEdit&)> change) {
        return [good, change](const std::string& path) {
            fs::copy_file(good, path);
            // The temporary SessionEdit lives until the end of this statement, so the file is
            // closed again before the function returns and the test opens it.
            change(SessionEdit(path));
        };
    };
    // The whole message is expected here, with both versions and both layouts. The case without a
    // korvane_version attribute must still be refused, in words that name no version.
    const std::string newer = std::string("saved by Korvane 9.1.0 in session layout 2, which Korvane ") +
                              KORVANE_VERSION + " cannot read (it reads layout 1): open it with a newer Korvane";
    const std::vector<Case> cases = {
        {"newer.korvane", edited([](const SessionEdit& e) { e.setInt(".", "layout_version", 2), e.setText(".", "korvane_version", "9.1.0"); }),
         newer},
        {"newer-unnamed.korvane",
         edited([](const SessionEdit& e) { e.setInt(".", "layout_version", 7), e.drop(".", "korvane_version"); }),
         "saved by a newer Korvane in session layout 7"},
        {"zero.korvane", edited([](const SessionEdit& e) { e.setInt(".", "layout_version", 0); }),
         "layout_version 0 is not a session layout"},
        {"record.korvane", [&](const std::string& p) { fs::copy_file(record, p); },
         "not a Korvane session (format is \"korvane-waveform\")"},
        {"text.korvane", [](const std::string& p) { std::ofstream(p) << "{\"views\": []}"; }, "not an HDF5 file"},
        {"cut.korvane", [&](const std::string& p) { fs::copy_file(good, p), fs::resize_file(p, fs::file_size(good) / 2); },
         "truncated or damaged"},
        {"pinned-damaged.korvane", edited([](const SessionEdit& e) { e.drop("pinned/0002", "data_bits"); }),
         "/pinned/0002: no attribute \"data_bits\""},
        {"reference-damaged.korvane", edited([](const SessionEdit& e) { e.setText("references/0001", "mode", "Slow"); }),
         "/references/0001: mode \"Slow\" is neither Fast nor Detail"},
        {"arrived.korvane", edited([](const SessionEdit& e) { e.setText("pinned/0001", "arrived", "yesterday"); }),
         "/pinned/0001: attribute \"arrived\" is \"yesterday\", not a UTC time"},
        {"february.korvane", edited([](const SessionEdit& e) { e.setText("pinned/0001", "arrived", "2027-02-31T10:00:00.000Z"); }),
         "/pinned/0001: attribute \"arrived\" is \"2027-02-31T10:00:00.000Z\", not a UTC time"},
        {"unnumbered.korvane", edited([](const SessionEdit& e) { H5Lmove(e.file, "pinned/0002", e.file, "pinned/second", H5P_DEFAULT, H5P_DEFAULT); }),
         "/pinned holds \"second\", not a numbered record"},
        {"dataset.korvane", edited([](const SessionEdit& e) { H5Lcreate_hard(e.file, "shown/CH1", e.file, "pinned/0009", H5P_DEFAULT, H5P_DEFAULT); }),
         "/pinned/0009 is not a group"},
        // A link to another file would make the reader open whatever it names.
        {"external.korvane", edited([&](const SessionEdit& e) {
             // The link points at the root of record.h5, which exists and can be read, so the
             // refusal has to come from the kind of link and not from a target that cannot be
             // found.
             H5Lcreate_external(record.c_str(), "/", e.file, "pinned/0010", H5P_DEFAULT, H5P_DEFAULT);
         }),
         "/pinned/0010 is a link, not a group of this file"},
        {"soft.korvane", edited([](const SessionEdit& e) { H5Lcreate_soft("/shown", e.file, "references/0005", H5P_DEFAULT, H5P_DEFAULT); }),
         "/references/0005 is a link, not a group of this file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        c.make(path);
        console::Capture cap;
        EXPECT_TRUE(throwsOneLine([&] { files::openSession(path); }, path + ": ", c.says));
        // The error travels in the exception alone; nothing may reach the console, HDF5's own
        // error text included.
        EXPECT_EQ(cap.out() + cap.err(), "");
    }
    // What concerns the record on show only refuses a load by name the same way.
    Record r;
    console::Capture quiet;
    EXPECT_TRUE(throwsOneLine([&] { files::load(dir.file("newer.korvane"), r); }, dir.file("newer.korvane") + ": ", newer));
    // Pinned record 2 is damaged here, yet the two channels on show still load. openSession
    // refuses the same file, because it reads every record.
    EXPECT_EQ(files::load(dir.file("pinned-damaged.korvane"), r), 2);
}

TEST(SessionFile, SavesThatCannotBeMadeAreRefusedAndKeepTheOlderFile) {
    TempDir dir;
    const std::string path = dir.file("s.korvane");
    struct Case {
        std::string why;
        std::function<void(files::Session&)> spoil;
    };
    // Each entry spoils one part of a good session. Records are numbered from 1 in the message, so
    // pinned[1] is "pinned record 2". The arrival time 253402300800000 is the first millisecond of
    // the year 10000, one past the last that is accepted.
    const std::vector<Case> cases = {
        {"(pinned record 2): it holds no record", [](files::Session& s) { s.pinned[1].record.reset(); }},
        {"(the record on show): there is no waveform data", [](files::Session& s) { s.shown->record = std::make_shared<Record>(); }},
        {"(pinned record 3): its arrival time is outside the years 1 to 9999",
         [](files::Session& s) { s.pinned[2].arrivedMs = 253402300800000; }},
        {"(reference 1): slot 0 (CH1) has no header entries",
         [](files::Session& s) {
             // The session holds its records as pointers to const, so the record is copied, the
             // copy is changed and the pointer is replaced.
             auto r = std::make_shared<Record>(*s.references[0].record);
             r->info[0].clear();
             s.references[0].record = r;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        files::Session s = sampleSession();
        c.spoil(s);
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { files::saveSession(path, s); },
                                                      "Failed to save " + path + " " + c.why));
        // No file of any name may exist after the refusal, so the session must be checked before
        // anything is created.
        EXPECT_TRUE(dir.names().empty());
    }

    std::ofstream(path) << "older session";
    files::Session big;
    // One channel of 200000 codes is 400000 bytes at 16 bits each, far over the 65536-byte limit,
    // so the save fails while it is writing and not in the checks before it.
    big.shown = files::SessionRecord{captured("2.0E", 8, 1, 200000), {}, "", "", 0, 0};
    FileSizeLimit limit(64 * 1024);  // stands in for a full disk
    EXPECT_TRUE(throwsOneLine([&] { files::saveSession(path, big); }, "Failed to save " + path + ": "));
    // The limit is lifted before the last save, so that one is refused for its path, which is a
    // directory, and not for its size.
    limit.lift();
    EXPECT_EQ(readAll(path), "older session");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"s.korvane"});
    EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { files::saveSession(dir.path.string(), big); },
                                                  "Failed to save " + dir.path.string() + ": not a regular file"));
}

TEST(SessionFile, APinnedRecordIsLoadedByItsNumberAfterTheName) {
    TempDir dir;
    const std::string path = dir.file("s.korvane");
    const files::Session out = sampleSession();
    files::saveSession(path, out);
    Record in;
    {
        console::Capture quiet;
        // The number counts from 1, so ":1" is pinned[0], whose four channels give the result 4.
        EXPECT_EQ(files::load(path + ":1", in), 4);
    }
    expectSameRecord(in, *out.pinned[0].record);
    EXPECT_EQ(files::readSource(path + ":1").model, "VX2204A");
    EXPECT_EQ(files::readSource(path + ":2").model, "");
    EXPECT_EQ(files::readPinnedRecord(path, 3).label, out.pinned[2].label);

    // Names that are no choice of a pinned record, and a file of that very name.
    for (const std::string name : {path, path + ":", path + ":x", path + ":-1", dir.file("s.h5:1"), path + ":1234567890"})
        EXPECT_FALSE(files::pinnedName(name)) << name;
    // This file really exists under a name ending in ":2", so the suffix belongs to the name and
    // chooses no record. No file is called "odd.korvane:12", so that name is split into path and
    // number, even though odd.korvane itself does not exist.
    std::ofstream(dir.file("odd.korvane:2")) << "a file";
    EXPECT_FALSE(files::pinnedName(dir.file("odd.korvane:2")));
    const auto chosen = files::pinnedName(dir.file("odd.korvane:12"));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->path, dir.file("odd.korvane"));
    EXPECT_EQ(chosen->number, 12u);
}

// The record on show pinned (the usual case: the record being looked at is
// pinned, then the session saved) is held once in the file and in memory; the
// same record pinned with words of its own is a record of its own.
TEST(SessionFile, TheRecordOnShowPinnedIsHeldOnce) {
    TempDir dir;
    const files::Session apart = sampleSession();
    files::Session shared = apart;
    shared.shown->record = captured("3.0A", 12, 4, 200000);
    // Copying the SessionRecord copies the pointer, so the last pinned entry and the one on show
    // share one Record.
    shared.pinned.push_back(*shared.shown);
    files::Session relabelled = shared;
    relabelled.pinned.back().label = "the same samples, other words";

    files::saveSession(dir.file("apart.korvane"), apart);
    files::saveSession(dir.file("shared.korvane"), shared);
    files::saveSession(dir.file("relabelled.korvane"), relabelled);
    const auto size = [&](const char* name) { return static_cast<double>(fs::file_size(dir.file(name))); };
    // Four channels of 200000 two-byte codes are 1600000 bytes. Held once, the file may grow by
    // less than 1760000 bytes over `apart`; held twice, it must grow by more than 3040000. The
    // margins leave room for attributes and for some saving by compression.
    const double record = 4 * 200000 * 2;
    EXPECT_LT(size("shared.korvane"), size("apart.korvane") + 1.1 * record);
    EXPECT_GT(size("relabelled.korvane"), size("apart.korvane") + 1.9 * record);

    for (const char* name : {"shared.korvane", "relabelled.korvane"}) {
        SCOPED_TRACE(name);
        const files::Session in = files::openSession(dir.file(name));
        ASSERT_TRUE(in.shown);
        ASSERT_EQ(in.pinned.size(), 4u);
        const files::Session& out = std::string(name) == "shared.korvane" ? shared : relabelled;
        for (std::size_t i = 0; i < out.pinned.size(); ++i) expectSameSessionRecord(in.pinned[i], out.pinned[i]);
        expectSameSessionRecord(*in.shown, *out.shown);
        // This compares pointers, not contents: the reader must hand out one Record for both
        // places when the file holds it once, and two separate ones when the label differs.
        EXPECT_EQ(in.pinned[3].record == in.shown->record, std::string(name) == "shared.korvane");
        // Pinned record 4 by its number, with its samples, whatever the record on show was read as.
        Record one;
        console::Capture quiet;
        EXPECT_EQ(files::load(dir.file(name) + ":4", one), 4);
        expectSameRecord(one, *out.shown->record);
    }
}
