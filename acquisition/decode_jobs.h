// When a decode runs, off the GUI thread, by the latest-job rule
// (latest_job.h): a decode started drops the one before (it stops after its
// chunk and nothing more of it arrives); the annotations come back a chunk at
// a time, in the order the decoders gave them, then the end; Stop ends the
// running decode early keeping what it decoded; cancel() hands nothing more
// back. A failure arrives as one line. The decoder list is loaded off the GUI
// thread too, the first time decoding is turned on.
//
// And when to decode: once a decode has been asked for, every new record is
// decoded again while decoding is on; a record that came while it was off, or
// whose decode was cut short by turning it off, is decoded once it is on again
// (and the decoder list has loaded). No widgets: the Decode panel says what to
// decode by (requestFor) and shows what this hands it.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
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

    // What to decode a record by: the settings shown. Throws decode::Error
    // (InvalidRequest) naming what is wrong.
    std::function<decode::Request(const Record& record)> requestFor;
    // The record to decode (null: none): the running decode is dropped; the
    // record is decoded at once when a decode was asked for and decoding is
    // on, else when it is turned on.
    void setRecord(std::shared_ptr<const Record> record);
    // On: loads the decoder list (the first time), then decodes a record
    // waiting for it.
    void setOn();
    // Off: no decode starts; `cutShort` (what was shown is not the whole
    // decode) drops the running decode and decodes the record again once on.
    void setOff(bool cutShort);
    // The user's Decode: from now on every record is decoded; this one now.
    void ask();
    // From now on every record is decoded: this one now if decoding is on,
    // else once it is (a setup restored from a session).
    void arm();
    bool asked() const { return asked_; }
    // Decodes the record now by requestFor (refused: why, and nothing else changes).
    void decodeNow();

signals:
    // The annotations of a chunk and the samples fed so far of the total.
    void received(std::vector<decode::Annotation> batch, std::uint64_t done, std::uint64_t total);
    // The end: the annotations not handed over yet, whether Stop ended it
    // early, and why it failed (empty when it did not).
    void ended(std::vector<decode::Annotation> batch, bool stopped, const QString& failure);
    // The decoder list, or (null) why it could not be loaded.
    void catalogueLoaded(const std::vector<decode::DecoderInfo>* all, const QString& failure);
    // A decode of `request` starts: what the one before showed goes.
    void starting(const decode::Request& request);
    // A decode asked for could not start: why (one line).
    void refused(const QString& message);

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
    std::shared_ptr<const Record> record_;
    const std::vector<decode::DecoderInfo>* catalogue_ = nullptr;
    bool on_ = false;
    bool asked_ = false;  // a decode was asked for: every record is decoded
    bool stale_ = false;  // the record waits for its decode until decoding is on
};
