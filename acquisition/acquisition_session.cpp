// Sessions in the engine: what a save gathers from the record on show and the
// history, and how an opened session's records go back in.
#include <QFileInfo>

#include <utility>

#include "acquisition/acquisition.h"
#include "acquisition/capture_worker.h"
#include "analysis/summary.h"
#include "driver/console.h"

namespace {

using Clock = std::chrono::system_clock;

// Digits below a millisecond are cut off, so an arrival time that goes into a file and back
// through entryOf is the same only to the millisecond.
std::int64_t millisOf(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

bool drawable(const Record& r) { return !r.ch_list.empty() || !r.logic.empty(); }

// Null stands for a missing record or one with neither channels nor logic. openSession calls this
// inside its job, so the work of summarizing does not fall on the GUI thread.
std::shared_ptr<const analysis::Summary> summaryOf(const std::shared_ptr<const Record>& r) {
    if (!r || !drawable(*r)) return nullptr;
    return std::make_shared<const analysis::Summary>(analysis::summarizeForDrawing(*r));
}

}  // namespace

// An arrival time of 0 counts as unknown and becomes the present moment. The kind is not stored in
// the file but read off the source: an empty model means File. The sequence and the pinned mark
// are not carried over; restore sets the mark itself.
HistoryEntry Acquisition::entryOf(const files::SessionRecord& r, std::shared_ptr<const analysis::Summary> summary) {
    HistoryEntry e;
    e.arrived = r.arrivedMs != 0 ? Clock::time_point(std::chrono::milliseconds(r.arrivedMs)) : Clock::now();
    e.kind = r.source.model.empty() ? HistoryEntry::Source::File : HistoryEntry::Source::Instrument;
    e.source = r.origin;
    e.record = r.record;
    e.summary = std::move(summary);
    e.label = r.label;
    return e;
}

// The instrument source is filled in only for instrument entries, and entryOf later tells the two
// kinds apart by it. The sequence is written so that restore can recognise a shown record that is
// also pinned.
files::SessionRecord Acquisition::sessionRecordOf(const HistoryEntry& e) const {
    files::SessionRecord r;
    r.record = e.record;
    if (e.kind == HistoryEntry::Source::Instrument) r.source = instrumentSource(e.source);
    r.origin = e.source;
    r.label = e.label;
    r.sequence = e.sequence;
    r.arrivedMs = millisOf(e.arrived);
    return r;
}

bool Acquisition::saveSession(const QString& fileName, std::string state,
                              std::vector<files::SessionReference> references) {
    if (busy() || quitting_) return false;
    files::Session session;
    // A shown entry that is pinned too is written twice, as shown and among the pinned, under the
    // same sequence. A record outside the history is saved without origin, label or sequence, with
    // the time of the save as its arrival.
    if (const HistoryEntry* shown = shownEntry()) {
        session.shown = sessionRecordOf(*shown);
    } else if (drawable(*record_)) {
        files::SessionRecord r;
        r.record = record_;
        r.arrivedMs = millisOf(Clock::now());
        session.shown = std::move(r);
    }
    for (const HistoryEntry& e : history_.entries())
        if (e.pinned) session.pinned.push_back(sessionRecordOf(e));
    session.references = std::move(references);
    session.state = std::move(state);
    saving_ = fileName;
    // The session is gathered completely before the job starts and moved into it, so the job never
    // reads the history or the record on show.
    return startFileJob(Job::Save, [session = std::move(session), path = fileName.toStdString()] {
        files::saveSession(path, session);
        JobResult result;
        result.count = 1;
        return result;
    });
}

bool Acquisition::openSession(const QString& fileName) {
    if (busy() || quitting_) return false;
    saving_ = fileName;
    return startFileJob(Job::OpenSession, [path = fileName.toStdString()] {
        auto opened = std::make_shared<OpenedSession>();
        opened->path = path;
        opened->session = files::openSession(path);
        const files::Session& s = opened->session;
        if (s.shown) opened->shownSummary = summaryOf(s.shown->record);
        // One summary is pushed for each pinned record, null ones included, because restore pairs
        // the two lists by index. A pinned record that is the same object as the shown one reuses
        // its summary instead of having it computed twice.
        for (const files::SessionRecord& r : s.pinned)
            opened->pinnedSummaries.push_back(s.shown && r.record == s.shown->record ? opened->shownSummary
                                                                                     : summaryOf(r.record));
        for (const files::SessionReference& r : s.references)
            opened->referenceSummaries.push_back(summaryOf(r.record));
        JobResult result;
        result.session = std::move(opened);
        return result;
    });
}

// Pinned entries go in first and the shown record last, and only if it was not among them. The end
// of this function relies on that order.
void Acquisition::restore(const OpenedSession& opened) {
    const files::Session& s = opened.session;
    // The file's sequence numbers name entries of the history it came from;
    // here each gets a new one.
    std::optional<long> onShow;
    for (std::size_t i = 0; i < s.pinned.size(); ++i) {
        const files::SessionRecord& r = s.pinned[i];
        if (!r.record || !drawable(*r.record)) continue;
        HistoryEntry e = entryOf(r, i < opened.pinnedSummaries.size() ? opened.pinnedSummaries[i] : nullptr);
        e.pinned = true;
        release(history_.add(std::move(e)));
        // With pinned records saved as 4 and 9 and the shown one as 9, the second pinned entry
        // becomes the one on show and the record is not added again. A sequence of 0 matches
        // nothing.
        if (s.shown && s.shown->sequence != 0 && s.shown->sequence == r.sequence)
            onShow = history_.entries().back().sequence;
    }
    const bool pinnedShown = onShow.has_value();
    if (!onShow && s.shown && s.shown->record && drawable(*s.shown->record)) {
        release(history_.add(entryOf(*s.shown, opened.shownSummary)));
        onShow = history_.entries().back().sequence;
    }
    emit historyChanged();
    // The entry to show is looked up again, since it must still be in the history before anything
    // is put on show.
    if (!onShow || !history_.find(*onShow)) return;
    if (pinnedShown) {
        choose(*onShow);
        return;
    }
    // Here the shown record was added on its own just above, so the last entry is the right one.
    const HistoryEntry& e = history_.entries().back();
    replaceRecord(e.record, e.summary, Change::Loaded);
}

void Acquisition::sessionRead(const JobResult& result) {
    std::shared_ptr<const OpenedSession> opened = result.session;
    // The history is filled and the job ended before the signals go out, so receivers of
    // sessionOpened find the restored entries. A result without a session only ends the job.
    if (opened) restore(*opened);
    endJob();
    if (!opened) return;
    const QString name = QFileInfo(QString::fromStdString(opened->path)).fileName();
    console::line("Opened session " + opened->path);
    emit sessionOpened(opened);
    emit outcome(QString("Opened session %1 (%2 pinned, %3 reference%4)")
                     .arg(name)
                     .arg(opened->session.pinned.size())
                     .arg(opened->session.references.size())
                     .arg(opened->session.references.size() == 1 ? "" : "s"));
}
