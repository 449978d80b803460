// Session files through the record layout's own writer and reader, one group
// a record: /shown, /pinned/0001 ..., /references/0001 ...
#include "files/session.h"

#include <hdf5.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "driver/job.h"
#include "files/hdf5_io.h"
#include "files/record_meta.h"
#include "files/wavefile_io.h"
#include "korvane_version.h"
#include "record/memory_budget.h"

namespace files {

namespace {

using namespace hdf5file::io;

// Saves a window's session to one HDF5 file and reads it back, whole or in part. Saving turns each
// record into a checked Member first, and then writes the root attributes, /shown, /pinned and
// /references in that order. Reading goes through readSession, where withSamples and Part decide
// which groups are visited and whether their samples are loaded. A pinned record that is also on
// show is one group under two names in the file and one shared Record in memory, so saving,
// reading and the memory sum each treat it once.
constexpr const char* kFormat = "korvane-session";
constexpr const char* kShown = "shown";
constexpr const char* kPinned = "pinned";
constexpr const char* kReferences = "references";

// "0001": names that list in order in every HDF5 browser.
std::string memberName(std::size_t index) {
    // The index counts from 0 and the name from 1: index 0 gives "0001". Four digits are a
    // minimum, so index 9999 gives "10000", which as text sorts before "9999"; memberNames
    // therefore orders by number.
    char text[24];
    std::snprintf(text, sizeof text, "%04zu", index + 1);
    return text;
}

// "2027-01-03T14:08:44.123Z", as a recorded file's capture time reads.
std::string isoMillis(std::int64_t ms) {
    // Division truncates towards zero, so a time before 1970 leaves a negative rest. For -1 ms,
    // secs is 0 and rest is -1; the correction makes them -1 and 999, printed as
    // 1969-12-31T23:59:59.999Z.
    std::int64_t secs = ms / 1000, rest = ms % 1000;
    if (rest < 0) {
        rest += 1000;
        --secs;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(rest));
    return text;
}

std::optional<std::int64_t> parseIsoMillis(const std::string& text) {
    // %n is not counted in sscanf's result and is reached only after the final "Z" matched.
    // Without the "Z" the result is still 7, but used stays 0 and the length test refuses the
    // text. The fixed length of 24 also refuses short fields such as a one-digit month, which %2d
    // would take.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0, used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &year, &month, &day, &hour, &minute, &second, &ms,
                    &used) != 7 ||
        static_cast<std::size_t>(used) != text.size() || text.size() != 24)
        return std::nullopt;
    // This is a coarse range test. A sign in a field not tested for it, such as an hour of "-1",
    // is caught by the round trip below, since isoMillis never prints one there.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || ms < 0 || year < 1)
        return std::nullopt;
    const std::int64_t t = recordmeta::utcMillis(year, month, day, hour, minute, second, ms);
    // A day the month does not have (February 31) is no time, not March 3.
    if (isoMillis(t) != text) return std::nullopt;
    return t;
}

// The arrival times the text form holds: years 1 to 9999.
constexpr std::int64_t kEarliestMs = -62135596800000, kLatestMs = 253402300799999;

// ------------------------------------------------------------------ writing

// A record to write, its checks made and its messages naming it.
struct Member {
    // Points into the caller's Session and owns nothing, so the session must stay alive and
    // unchanged until the file is written.
    const Record* record = nullptr;
    std::string where;  // "Failed to save <path> (pinned record 2): ..." reads as this
    std::vector<hdf5file::Attribute> extra;
    hdf5file::Source source;
    // What checkRecord returned for this record; writeMember hands it on to writeRecord, so the
    // check is not repeated while the file is being written.
    int bits = 0;
};

Member member(const std::string& path, const std::shared_ptr<const Record>& record, const std::string& what,
              std::vector<hdf5file::Attribute> extra, hdf5file::Source source) {
    // The Writer is built on the path plus the record's description, so a failed check says which
    // record of the session is at fault. The null test comes first because checkRecord takes the
    // record by reference.
    Member m;
    m.where = path + " (" + what + ")";
    const Writer w(m.where);
    if (!record) w.fail("it holds no record");
    m.record = record.get();
    m.extra = std::move(extra);
    m.source = std::move(source);
    m.bits = checkRecord(w, *record, m.extra, {});
    return m;
}

std::vector<hdf5file::Attribute> recordAttributes(const SessionRecord& r) {
    std::vector<hdf5file::Attribute> a = {{"label", r.label}, {"origin", r.origin},
                                          {"sequence", static_cast<long long>(r.sequence)}};
    // Zero means that no arrival time is known. The attribute is then left out, and
    // readSessionRecord keeps its default of 0 when it finds none, so the value survives a save
    // and a load.
    if (r.arrivedMs != 0) a.push_back({"arrived", isoMillis(r.arrivedMs)});
    return a;
}

void checkArrival(const std::string& path, const SessionRecord& r, const std::string& what) {
    // Outside this range isoMillis would give a text that parseIsoMillis refuses, such as one with
    // a five-digit year, and the saved session could not be opened again. An unknown arrival (0)
    // lies within the range and passes.
    if (r.arrivedMs < kEarliestMs || r.arrivedMs > kLatestMs)
        Writer(path + " (" + what + ")").fail("its arrival time is outside the years 1 to 9999");
}

Id group(const Writer& w, hid_t parent, const std::string& name) {
    return w.checked(H5Gcreate2(parent, name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose,
                     "cannot create group " + name);
}

void writeMember(hid_t parent, const std::string& name, const Member& m, wavefile::ReplacingFile& target) {
    // Built from the member's own description rather than the file's path alone, so an error
    // during writing names the record too.
    const Writer w(m.where);
    Id g = group(w, parent, name);
    writeRecord(w, g.get(), *m.record, m.bits, m.source, m.extra, {}, target);
}

// A pinned record that is the record on show, with what the session says of
// it, is that same entry: the file holds it once, under both names.
bool isShown(const SessionRecord& pinned, const std::optional<SessionRecord>& shown) {
    // Compares the Record pointers, not the samples: two equal copies count as different records.
    // The other fields must match because a linked group has a single set of attributes, so a
    // pinned entry with its own label would lose it.
    return shown && pinned.record && pinned.record == shown->record && pinned.label == shown->label &&
           pinned.origin == shown->origin && pinned.sequence == shown->sequence &&
           pinned.arrivedMs == shown->arrivedMs && pinned.source.model == shown->source.model &&
           pinned.source.resource == shown->source.resource;
}

// ------------------------------------------------------------------ reading

// Whether two open objects are one object of the file (one group under two names).
bool sameObject(hid_t a, hid_t b) {
#if H5_VERSION_GE(1, 12, 0)
    // An address or token is unique only within one file, hence the comparison of fileno as well.
    // HDF5 1.12 replaced addresses with tokens, and H5Otoken_cmp sets order to 0 for equal ones.
    // If a query fails the answer is false, which costs readSession a second read of the group and
    // nothing else.
    H5O_info2_t ia{}, ib{};
    int order = 1;
    return H5Oget_info3(a, &ia, H5O_INFO_BASIC) >= 0 && H5Oget_info3(b, &ib, H5O_INFO_BASIC) >= 0 &&
           ia.fileno == ib.fileno && H5Otoken_cmp(a, &ia.token, &ib.token, &order) >= 0 && order == 0;
#else
    H5O_info_t ia{}, ib{};
    return H5Oget_info2(a, &ia, H5O_INFO_BASIC) >= 0 && H5Oget_info2(b, &ib, H5O_INFO_BASIC) >= 0 &&
           ia.fileno == ib.fileno && ia.addr == ib.addr;
#endif
}

// An open group, refused unless it is a group held in this file (a link to
// another file or a soft link is not followed).
Id openGroup(const Reader& rd, hid_t parent, const std::string& name, const std::string& shownAs) {
    // The link is examined before anything is opened, because H5Gopen2 would follow a soft or
    // external link by itself. A hard link to something other than a group, such as a dataset,
    // passes this test and fails at the open.
    H5L_info_t link{};
    if (H5Lget_info(parent, name.c_str(), &link, H5P_DEFAULT) < 0) rd.fail("cannot read " + shownAs + detail());
    if (link.type != H5L_TYPE_HARD) rd.fail(shownAs + " is a link, not a group of this file");
    const hid_t g = H5Gopen2(parent, name.c_str(), H5P_DEFAULT);
    if (g < 0) rd.fail(shownAs + " is not a group" + detail());
    return Id(g, H5Gclose);
}

// The members of /pinned or /references in their order: names of digits, by number.
std::vector<std::string> memberNames(const Reader& rd, hid_t g, const std::string& shownAs) {
    // Names arrive in whatever order the file's index holds them, so they are collected first,
    // then checked, then sorted. The callback has no captures because HDF5 takes a plain C
    // function; the vector travels through the void pointer, and returning 0 continues the walk.
    std::vector<std::string> names;
    const herr_t walked = H5Literate(
        g, H5_INDEX_NAME, H5_ITER_NATIVE, nullptr,
        [](hid_t, const char* name, const H5L_info_t*, void* out) -> herr_t {
            static_cast<std::vector<std::string>*>(out)->emplace_back(name);
            return 0;
        },
        &names);
    if (walked < 0) rd.fail("cannot list " + shownAs + detail());
    for (const auto& n : names) {
        // Nine digits at most keep std::stol in range even where long has 32 bits: 999999999 is
        // below 2147483647.
        if (n.empty() || n.size() > 9 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
            rd.fail(shownAs + " holds \"" + n + "\", not a numbered record");
    }
    // By number, "2" comes before "10". Two spellings of one number, such as "0001" and "1", fall
    // back to text order, so the result does not depend on how the file lists them.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const long x = std::stol(a), y = std::stol(b);
        return x != y ? x < y : a < b;
    });
    return names;
}

std::string optionalText(const Reader& rd, hid_t obj, const char* name) {
    // H5Aexists gives 0 for a missing attribute and a negative value for a failed query; both read
    // as empty text here.
    return H5Aexists(obj, name) > 0 ? rd.text(obj, name) : std::string();
}

std::shared_ptr<const Record> readMemberRecord(Reader& rd, hid_t g, bool withSamples) {
    auto record = std::make_shared<Record>();
    readRecord(rd, g, *record, withSamples);
    // Set after readRecord, so it replaces whatever dataType the read left.
    record->dataType = "korvane";
    return record;
}

SessionRecord readSessionRecord(Reader& rd, hid_t g, bool withSamples) {
    // Sequence and arrival are optional and stay 0 when absent. An arrival that is present but
    // malformed fails the read instead of passing as unknown.
    SessionRecord r;
    r.record = readMemberRecord(rd, g, withSamples);
    r.source = readSource(rd, g);
    r.label = optionalText(rd, g, "label");
    r.origin = optionalText(rd, g, "origin");
    if (H5Aexists(g, "sequence") > 0) r.sequence = static_cast<long>(rd.integer(g, "sequence"));
    if (H5Aexists(g, "arrived") > 0) {
        const std::string text = rd.text(g, "arrived");
        const auto ms = parseIsoMillis(text);
        if (!ms) rd.fail("attribute \"arrived\" is \"" + text + "\", not a UTC time (2027-01-03T14:08:44.123Z)");
        r.arrivedMs = *ms;
    }
    return r;
}

// The root's checks: the format, and a layout this program reads.
void checkLayout(const Reader& rd, hid_t root, Session& s) {
    // The format is tested before the layout number, so a foreign HDF5 file is reported as not
    // being a session and not as one of a wrong version.
    if (H5Aexists(root, "format") <= 0) rd.fail("not a Korvane session (no root attribute \"format\")");
    const std::string format = rd.text(root, "format");
    if (format != kFormat) rd.fail("not a Korvane session (format is \"" + format + "\")");
    // Read before the layout test because the refusal of a newer layout names the version that
    // wrote the file.
    s.savedBy = H5Aexists(root, "korvane_version") > 0 ? rd.text(root, "korvane_version") : std::string();
    const long long layout = rd.integer(root, "layout_version");
    if (layout > kSessionLayout) {
        const std::string by = s.savedBy.empty() ? "a newer Korvane" : "Korvane " + s.savedBy;
        rd.fail("saved by " + by + " in session layout " + std::to_string(layout) + ", which Korvane " +
                KORVANE_VERSION + " cannot read (it reads layout " + std::to_string(kSessionLayout) +
                "): open it with a newer Korvane");
    }
    if (layout < 1) rd.fail("layout_version " + std::to_string(layout) + " is not a session layout");
}

// Which records a read gives: all, the one on show, or one pinned record
// (1 for the oldest) without the others' samples.
struct Part {
    // The defaults ask for everything. The callers set either shownOnly or pinned, not both; 0 in
    // pinned means that no single record was asked for.
    bool shownOnly = false;
    std::size_t pinned = 0;
};

// Reads in the order root, /shown, /pinned, /references and returns early once the part asked for
// is complete. The within calls set the place that messages name, and an empty string goes back to
// the file as a whole.
Session readSession(const std::string& path, bool withSamples, Part part = {}) {
    const bool shownOnly = part.shownOnly;
    Reader rd(path);
    QuietErrors quiet;
    try {
        Id file = rd.open();
        const hid_t root = file.get();
        Session s;
        checkLayout(rd, root, s);
        s.state = optionalText(rd, root, "state");
        // Declared outside the block below so that the group stays open: the pinned loop compares
        // each of its groups with it.
        Id shownGroup;
        // When one pinned record is wanted, the record on show is read without its samples, like
        // the other pinned ones.
        const bool shownSamples = withSamples && part.pinned == 0;
        if (H5Lexists(root, kShown, H5P_DEFAULT) > 0) {
            rd.within(std::string("/") + kShown);
            shownGroup = openGroup(rd, root, kShown, "/shown");
            s.shown = readSessionRecord(rd, shownGroup.get(), shownSamples);
            rd.within("");
        }
        if (shownOnly) {
            rd.failIfChanged();
            return s;
        }
        if (H5Lexists(root, kPinned, H5P_DEFAULT) > 0) {
            Id list = openGroup(rd, root, kPinned, "/pinned");
            const auto names = memberNames(rd, list.get(), "/pinned");
            if (part.pinned > names.size())
                rd.fail("the session holds " + std::to_string(names.size()) + " pinned record" +
                        (names.size() == 1 ? "" : "s") + ", not a record " + std::to_string(part.pinned));
            // Entries that were not asked for are still added, without samples, so that index
            // number - 1 finds the right one. With part.pinned = 2 and three names, i = 1 gets
            // samples and i = 0 and i = 2 do not.
            for (std::size_t i = 0; i < names.size(); ++i) {
                job::throwIfStopped();
                const std::string at = std::string("/") + kPinned + "/" + names[i];
                Id g = openGroup(rd, list.get(), names[i], at);
                const bool samples = withSamples && (part.pinned == 0 || part.pinned == i + 1);
                // The record on show pinned is one group under both names: read once.
                if (s.shown && samples == shownSamples && sameObject(g.get(), shownGroup.get())) {
                    s.pinned.push_back(*s.shown);
                    continue;
                }
                rd.within(at);
                s.pinned.push_back(readSessionRecord(rd, g.get(), samples));
                rd.within("");
            }
        } else if (part.pinned > 0) {
            // Without this, a request for a pinned record in a file that has no /pinned would
            // return an empty list, and readPinnedRecord would index past its end.
            rd.fail("the session holds no pinned records");
        }
        if (part.pinned > 0) {
            rd.failIfChanged();
            return s;
        }
        if (H5Lexists(root, kReferences, H5P_DEFAULT) > 0) {
            Id list = openGroup(rd, root, kReferences, "/references");
            for (const auto& name : memberNames(rd, list.get(), "/references")) {
                job::throwIfStopped();
                const std::string at = std::string("/") + kReferences + "/" + name;
                Id g = openGroup(rd, list.get(), name, at);
                rd.within(at);
                SessionReference r;
                r.record = readMemberRecord(rd, g.get(), withSamples);
                r.name = optionalText(rd, g.get(), "name");
                r.path = optionalText(rd, g.get(), "path");
                s.references.push_back(std::move(r));
                rd.within("");
            }
        }
        // Tested on success as well: if the file changed while it was being read, the parts
        // gathered may not belong together.
        rd.failIfChanged();
        return s;
    } catch (const std::exception&) {
        // An error about the content of a file that changed says nothing.
        rd.within("");
        // When the file did change, this throws in place of the original error; otherwise the
        // original goes on unchanged.
        rd.failIfChanged();
        throw;
    }
}

}  // namespace

bool isSessionName(const std::string& fileName) { return wavefile::endsWithNoCase(fileName, ".korvane"); }

// Works in two phases: all checks and the list of members first, then the writing inside
// writeFile. A record that cannot be saved is thus found before an existing file at the path is
// touched.
void saveSession(const std::string& path, const Session& session) {
    // Every record is checked before the file is made.
    std::optional<Member> shown;
    if (session.shown) checkArrival(path, *session.shown, "the record on show");
    for (std::size_t i = 0; i < session.pinned.size(); ++i)
        checkArrival(path, session.pinned[i], "pinned record " + std::to_string(i + 1));
    if (session.shown)
        shown = member(path, session.shown->record, "the record on show", recordAttributes(*session.shown),
                       session.shown->source);
    std::vector<std::optional<Member>> pinned;  // none: the record on show, linked
    std::vector<Member> references;
    for (std::size_t i = 0; i < session.pinned.size(); ++i) {
        if (isShown(session.pinned[i], session.shown)) {
            // An empty entry stands for a link to /shown. It keeps the positions aligned, so
            // pinned[i] is still written as memberName(i).
            pinned.emplace_back();
            continue;
        }
        pinned.push_back(member(path, session.pinned[i].record, "pinned record " + std::to_string(i + 1),
                                recordAttributes(session.pinned[i]), session.pinned[i].source));
    }
    for (std::size_t i = 0; i < session.references.size(); ++i) {
        const auto& r = session.references[i];
        references.push_back(member(path, r.record, "reference " + std::to_string(i + 1),
                                    {{"name", r.name}, {"path", r.path}}, {}));
    }
    const Writer w(path);
    writeFile(w, path, [&](hid_t root, wavefile::ReplacingFile& target) {
        w.text(root, "format", kFormat);
        w.integer(root, "layout_version", kSessionLayout);
        w.text(root, "korvane_version", KORVANE_VERSION);
        w.text(root, "saved", recordmeta::utcNow());
        w.text(root, "state", session.state);
        // Must come before the pinned loop, since a hard link needs an existing object to point
        // to. An empty pinned entry arises only where isShown was true, which requires a record on
        // show, so /shown exists whenever a link is made.
        if (shown) writeMember(root, kShown, *shown, target);
        // Created even when nothing is pinned, as is the references group below; a reader finds an
        // empty group.
        Id pinnedList = group(w, root, kPinned);
        for (std::size_t i = 0; i < pinned.size(); ++i) {
            if (pinned[i]) {
                writeMember(pinnedList.get(), memberName(i), *pinned[i], target);
                continue;
            }
            // A second name of /shown (a hard link): h5py and every reader see a group.
            if (H5Lcreate_hard(root, kShown, pinnedList.get(), memberName(i).c_str(), H5P_DEFAULT, H5P_DEFAULT) < 0)
                w.fail("cannot link " + memberName(i) + " to the record on show" + detail());
        }
        Id referenceList = group(w, root, kReferences);
        for (std::size_t i = 0; i < references.size(); ++i)
            writeMember(referenceList.get(), memberName(i), references[i], target);
    });
}

// Reads the file twice, first the shape and then the samples. Between the two passes the room for
// all samples together is requested.
Session openSession(const std::string& path) {
    // The room for every record is asked for at once, before any is read: a
    // session the machine cannot hold is refused whole, not half-way through.
    const Session shape = readSession(path, false);
    std::uint64_t bytes = 0;
    std::vector<const Record*> counted;  // a record under two names is held once
    auto add = [&](const std::shared_ptr<const Record>& r) {
        if (std::find(counted.begin(), counted.end(), r.get()) != counted.end()) return;
        counted.push_back(r.get());
        // The casts make the products 64 bits wide. Two channels of 1,000,000 points take 2 x
        // 1,000,000 x 2 = 4,000,000 bytes, and 1,000,000 logic samples of one byte add 1,000,000
        // more.
        bytes += std::uint64_t(r->channelCount()) * std::uint64_t(r->points_num.value_or(0)) * sizeof(std::int16_t) +
                 std::uint64_t(r->logic.samples) * r->logic.unitsize;
    };
    if (shape.shown) add(shape.shown->record);
    for (const auto& p : shape.pinned) add(p.record);
    for (const auto& r : shape.references) add(r.record);
    memory::require(bytes, "opening " + path);
    return readSession(path, true);
}

Session describeSession(const std::string& path) { return readSession(path, false); }

SessionRecord readPinnedRecord(const std::string& path, std::size_t number) {
    // Zero must be refused here, because in Part it means that no single record was asked for, and
    // number - 1 below would wrap.
    if (number == 0) throw std::runtime_error(path + ": pinned records are numbered from 1");
    Session s = readSession(path, true, Part{false, number});
    // The index is in range: readSession has already failed for a number beyond the list or a file
    // without one.
    return std::move(s.pinned[number - 1]);
}

hdf5file::Source readShownSource(const std::string& path) {
    const Session s = readSession(path, false, Part{true, 0});
    return s.shown ? s.shown->source : hdf5file::Source{};
}

namespace {

// A record just read (held nowhere else, made non-const) moved into the
// caller's, which is left as it was by any failure before.
int moveInto(std::shared_ptr<const Record>& read, Record& record) {
    // The cast is allowed because readMemberRecord created the object as a non-const Record. The
    // record must have no other user, as its contents are taken. That holds for both callers: with
    // shownOnly no pinned entries are read, and a pinned record asked for with samples is never
    // shared with /shown.
    record = std::move(const_cast<Record&>(*read));
    read.reset();
    return static_cast<int>(record.ch_list.size());
}

}  // namespace

int readShownRecord(const std::string& path, Record& record) {
    // The caller's record is not touched until moveInto, so a file that fails to read or has
    // nothing on show leaves it as it was.
    Session s = readSession(path, true, Part{true, 0});
    if (!s.shown) throw std::runtime_error(path + ": the session has no record on show");
    return moveInto(s.shown->record, record);
}

int readPinnedRecord(const std::string& path, std::size_t number, Record& record) {
    SessionRecord r = readPinnedRecord(path, number);
    return moveInto(r.record, record);
}

std::optional<PinnedName> pinnedName(const std::string& name) {
    // The last colon splits the name, so a path may contain colons itself. "a.korvane:12" gives
    // the path "a.korvane" and the number 12.
    const auto colon = name.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string path = name.substr(0, colon), digits = name.substr(colon + 1);
    // The limit of nine digits keeps std::stoul below from overflowing. A number of 0 passes here
    // and is refused by readPinnedRecord.
    if (!isSessionName(path) || digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0) return std::nullopt;  // a file of that very name
    return PinnedName{path, static_cast<std::size_t>(std::stoul(digits))};
}

}  // namespace files
