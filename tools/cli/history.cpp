// korvane-cli capture --count / --until with --session FILE: the records of
// the run kept in a history within a memory budget (the oldest go first, the
// newest always stays), written at the end as a session the window opens:
// the last record on show, the records kept pinned with their labels.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "driver/console.h"
#include "driver/record_files.h"
#include "files/session.h"
#include "tools/cli/cli.h"

namespace cli {

RunHistory::RunHistory(Args& a, const std::string& resource) {
    if (!a.has("--session")) {
        for (const char* option : {"--keep", "--budget"})
            if (a.has(option)) throw UsageError(std::string(option) + " goes with --session");
        return;
    }
    file_ = a.options["--session"];
    requireExtension("--session", file_, {".korvane"});
    if (a.has("--keep")) {
        keep_ = toInt(a.options["--keep"], "--keep");
        if (keep_ < 0) throw UsageError("--keep must be at least 0");
    }
    std::uint64_t budget = History::defaultBudget();
    if (a.has("--budget")) {
        const int mb = toInt(a.options["--budget"], "--budget");
        if (mb < 1) throw UsageError("--budget must be at least 1 (MB)");
        budget = static_cast<std::uint64_t>(mb) * 1000000;
    }
    history_ = std::make_unique<History>(budget);
    resource_ = resource;
}

RunHistory::~RunHistory() = default;

void RunHistory::checkFolder() const {
    if (!history_) return;
    const std::string folder = std::filesystem::path(file_).parent_path().string();
    frontend::checkFolder(folder.empty() ? "." : folder);
}

void RunHistory::add(std::shared_ptr<const Record> record, const Dso& dso) {
    if (!history_) return;
    if (source_.model.empty()) {
        source_ = files::sourceOf(dso);
        origin_ = dso.model + " at " + resource_;
    }
    HistoryEntry e;
    e.arrived = std::chrono::system_clock::now();
    e.kind = HistoryEntry::Source::Instrument;
    e.source = origin_;
    e.record = std::move(record);
    history_->add(std::move(e));
}

void RunHistory::save(const std::string& shownLabel, const std::function<std::string(long sequence, int before)>& label) {
    if (!history_ || history_->entries().empty()) return;
    auto entryOf = [&](const HistoryEntry& e, std::string text) {
        files::SessionRecord r;
        r.record = e.record;
        r.source = source_;
        r.origin = e.source;
        r.label = std::move(text);
        r.sequence = e.sequence;
        r.arrivedMs = std::chrono::duration_cast<std::chrono::milliseconds>(e.arrived.time_since_epoch()).count();
        return r;
    };
    const auto& entries = history_->entries();
    const HistoryEntry& last = entries.back();
    files::Session session;
    session.shown = entryOf(last, shownLabel);
    // The kept ones still held (the budget may have let older ones go), oldest first.
    const std::size_t before = std::min<std::size_t>(static_cast<std::size_t>(keep_), entries.size() - 1);
    for (std::size_t i = entries.size() - 1 - before; i + 1 < entries.size(); ++i)
        session.pinned.push_back(entryOf(entries[i], label(entries[i].sequence, static_cast<int>(entries.size() - 1 - i))));
    if (!shownLabel.empty()) session.pinned.push_back(*session.shown);
    try {
        files::saveSession(file_, session);
    } catch (const std::runtime_error& e) {
        throw Failure(e.what());
    }
    console::line(console::format("Saved session to %s (%zu pinned).", file_.c_str(), session.pinned.size()));
}

void RunHistory::saveAfterStop() {
    if (!wanted()) return;
    StopOnSignal saving;  // the job's stop of its own, armed again
    save("", [](long sequence, int) { return console::format("record %ld", sequence); });
}

}  // namespace cli
