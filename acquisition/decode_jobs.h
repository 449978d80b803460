// When a decode runs, off the GUI thread, by the latest-job rule
// (latest_job.h): a decode started drops the one before (it stops after its
// chunk and nothing more of it arrives); the annotations come back a chunk at
// a time, in the order the decoders gave them, then the end; Stop ends the
// running decode early keeping what it decoded; cancel() hands nothing more
// back. A failure arrives as one line. The decoder list is loaded off the GUI
// thread too, once. No widgets: the Decode panel shows what this hands it.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

#include "decode/engine.h"

template <class Result>
class LatestJob;

class DecodeJobs : public QObject {
    Q_OBJECT
public:
    explicit DecodeJobs(QObject* parent = nullptr);
    // Drops the running decode; never waits for it (it ends after its chunk).
    ~DecodeJobs() override;

    // Decodes `record` by `request` (decode::check it first: what it refuses
    // here arrives as the failure). The decode before is dropped.
    void start(std::shared_ptr<const Record> record, decode::Request request);
    // Asks the running decode to stop after its chunk; it ends stopped, with
    // what it decoded until then.
    void stop();
    // Drops the running decode: nothing more of it arrives.
    void cancel();
    // A decode was started and its end has not arrived (nor was it dropped).
    bool running() const;

    // Loads the installed decoders (the first call; later ones change nothing
    // while it loads, and hand the list back again once it is there).
    void loadCatalogue();
    bool loading() const;

    // A failure's text on one line: its lines joined, blank ones left out.
    static QString oneLine(const std::string& text);

signals:
    // The annotations of a chunk and the samples fed so far of the total.
    void received(std::vector<decode::Annotation> batch, std::uint64_t done, std::uint64_t total);
    // The end: the annotations not handed over yet, whether Stop ended it
    // early, and why it failed (empty when it did not).
    void ended(std::vector<decode::Annotation> batch, bool stopped, const QString& failure);
    // The decoder list, or (null) why it could not be loaded.
    void catalogueLoaded(const std::vector<decode::DecoderInfo>* all, const QString& failure);

private:
    struct Ended {
        std::vector<decode::Annotation> batch;
        bool stopped = false;
        QString failure;
    };
    struct Loaded {
        const std::vector<decode::DecoderInfo>* all = nullptr;
        QString failure;
    };
    std::unique_ptr<LatestJob<Ended>> job_;
    std::unique_ptr<LatestJob<Loaded>> loader_;
};
