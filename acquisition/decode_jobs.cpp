/*
 * Decides when the current record is decoded and runs the decode and the loading of the decoder
 * list as two separate latest-jobs. Three flags steer it: on_ for decoding turned on, asked_ for a
 * decode wanted for each new record, and stale_ for a record still waiting. setRecord, setOn, ask,
 * arm and the end of a load lead to decodeNow when the flags allow it, and that checks the request
 * before it starts anything. requestFor has to be set before then.
 */
#include "acquisition/decode_jobs.h"

#include <QStringList>

#include <exception>
#include <utility>

#include "acquisition/latest_job.h"

DecodeJobs::DecodeJobs(QObject* parent)
    : QObject(parent),
      job_(std::make_unique<LatestJob<Ended>>(this)),
      loader_(std::make_unique<LatestJob<Loaded>>(this)) {}

// Defined here because the header only declares LatestJob, and deleting the two jobs needs its
// full definition.
DecodeJobs::~DecodeJobs() = default;

void DecodeJobs::start(std::shared_ptr<const Record> record, decode::Request request) {
    using Post = LatestJob<Ended>::Post;
    job_->request(
        LatestJob<Ended>::PostingWork([this, record = std::move(record), request = std::move(request)](
                                          const std::atomic<bool>& stop, const Post& post) {
            // The annotations gather on the decode's thread and travel once per
            // chunk, with the progress, so the GUI thread takes them in batches.
            std::vector<decode::Annotation> pending;
            decode::Callbacks callbacks;
            callbacks.annotation = [&pending](const decode::Annotation& a) { pending.push_back(a); };
            callbacks.progress = [this, &pending, &post](std::uint64_t done, std::uint64_t total) {
                // The exchange leaves pending empty for the next chunk. A chunk that yields no
                // annotations still posts its progress, with an empty batch.
                post([this, batch = std::exchange(pending, {}), done, total]() mutable {
                    emit received(std::move(batch), done, total);
                });
            };
            Ended end;
            try {
                end.stopped = decode::run(*record, request, callbacks, stop).stopped;
            } catch (const std::exception& e) {
                end.failure = oneLine(e.what());
            }
            // Carries what was gathered since the last progress call, also after a failure, so
            // annotations found before the error still arrive.
            end.batch = std::move(pending);
            return end;
        }),
        [this](Ended end) { emit ended(std::move(end.batch), end.stopped, end.failure); });
}

void DecodeJobs::stop() { job_->stop(); }

void DecodeJobs::cancel() { job_->cancel(); }

bool DecodeJobs::running() const { return job_->busy(); }

void DecodeJobs::loadCatalogue() {
    if (loader_->busy()) return;
    loader_->request(
        [](const std::atomic<bool>&) {
            Loaded out;
            try {
                out.all = &decode::catalogue();
            } catch (const std::exception& e) {
                out.failure = QString("The decoders could not be loaded: %1").arg(oneLine(e.what()));
            }
            return out;
        },
        [this](Loaded loaded) {
            // A failed load leaves this null, so the next setOn tries again. A record that was
            // waiting for the list is decoded from here.
            catalogue_ = loaded.all;
            emit catalogueLoaded(loaded.all, loaded.failure);
            if (catalogue_ && stale_ && on_ && record_) decodeNow();
        });
}

bool DecodeJobs::loading() const { return loader_->busy(); }

void DecodeJobs::setRecord(std::shared_ptr<const Record> record) {
    // What was decoded belongs to the record before.
    cancel();
    record_ = std::move(record);
    if (!record_) return;
    if (asked_ && on_)
        decodeNow();
    else
        stale_ = asked_;
}

void DecodeJobs::setOn() {
    on_ = true;
    if (!catalogue_) {
        loadCatalogue();
        return;
    }
    if (stale_ && record_) decodeNow();
}

// Without cutShort a running decode goes on to its end and still hands over its results.
void DecodeJobs::setOff(bool cutShort) {
    on_ = false;
    if (!cutShort) return;
    cancel();
    stale_ = true;
}

// Unlike arm, this tries at once even while decoding is off, and a decode that cannot start is
// reported through refused.
void DecodeJobs::ask() {
    asked_ = true;
    decodeNow();
}

void DecodeJobs::arm() {
    asked_ = true;
    if (on_ && record_)
        decodeNow();
    else
        stale_ = true;
}

// Whatever can refuse the decode comes first, so a refusal leaves the running decode and stale_
// untouched. The old decode is cancelled before starting is emitted, so none of its batches can
// arrive after listeners have cleared their view.
void DecodeJobs::decodeNow() {
    decode::Request q;
    try {
        if (!catalogue_) throw decode::Error("The decoders are still loading.");
        if (!record_) throw decode::Error("No record to decode: capture or load one first.");
        q = requestFor(*record_);
        decode::check(*record_, q);
    } catch (const decode::Error& e) {
        emit refused(oneLine(e.what()));
        return;
    }
    stale_ = false;
    cancel();
    emit starting(q);
    start(record_, std::move(q));
}

// Runs of line breaks count as one split: "Bad pin", two line breaks and "  see list " become "Bad
// pin see list".
QString DecodeJobs::oneLine(const std::string& text) {
    QStringList lines;
    for (const QString& line : QString::fromStdString(text).split(QRegExp("[\r\n]+")))
        if (!line.trimmed().isEmpty()) lines << line.trimmed();
    return lines.join(' ');
}

#include "moc_decode_jobs.cpp"
