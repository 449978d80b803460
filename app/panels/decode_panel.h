// The protocol decoder panel: a decoder from the installed ones (and one
// stacked on it), its channel roles played by the record's channels, its
// options and the threshold; the decoded annotations in a searchable list and
// as a track under the plot (decode_track.h). When a decode starts, runs
// again, stops or is dropped is DecodeJobs' (acquisition/decode_jobs.h): once
// asked for, a decode runs again on every new record, the running one
// dropped; here its chunks are shown with progress and Cancel. Nothing here
// waits for a decode.
#pragma once

#include <QJsonObject>

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decode/engine.h"

class DecodeJobs;
class DecodeTrack;
class QComboBox;
class QCustomPlot;
class QFormLayout;
class QGridLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;
class QTimer;
struct Record;

class DecodePanel : public QWidget {
    Q_OBJECT
public:
    explicit DecodePanel(QWidget* parent = nullptr);
    ~DecodePanel() override;

    // The plot the track lies under and a click in the list zooms.
    void attach(QCustomPlot* plot);
    // A new record (null: none): decoded again at once when a decode was asked
    // for and the panel is on, else when it is turned on.
    void setRecord(std::shared_ptr<const Record> record);
    // On: loads the decoder list (off the GUI thread, the first time) and shows
    // the track; off: cancels the running decode and hides the track.
    void setActive(bool on);
    bool active() const { return active_; }

    // Decodes the record with the settings shown; a setting the decoders
    // refuse is reported (failed) and nothing runs.
    void decode();
    // Asks the running decode to stop after its chunk.
    void cancel();
    // True while a decode runs (or the decoder list loads).
    bool busy() const;

    // Sets the decoder (and the stacked one, "" for none) as if picked in the
    // lists; false when the list has no such decoder (or is not loaded yet).
    bool choose(const std::string& decoder, const std::string& stacked = "");
    // The record's channel playing `role` ("CH2"; "" for none) and a layer's
    // option (layer 0: the bottom decoder), as if picked or typed.
    void setRole(const std::string& role, const QString& channel);
    void setOption(int layer, const std::string& id, const QString& value);

    // Controls, public for the window and tests.
    QComboBox* decoderBox = nullptr;
    QComboBox* stackedBox = nullptr;  // first entry: none
    QLineEdit* thresholdEdit = nullptr;  // empty: each channel's own levels
    QPushButton* decodeBtn = nullptr;
    QPushButton* cancelBtn = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* status = nullptr;
    QLineEdit* filterEdit = nullptr;
    QTableView* list = nullptr;
    // The rows of boxes under the plot; the window lays it out there.
    DecodeTrack* track = nullptr;
    // The role and option editors of the current choice.
    std::map<std::string, QComboBox*> roleBoxes;
    std::vector<std::map<std::string, QWidget*>> optionEditors;  // per layer

    // Samples per chunk fed to the decoders: Cancel is looked at between chunks.
    std::size_t chunk = std::size_t(1) << 20;

    // The annotations of the last decode, in the order the decoders gave them.
    const std::vector<decode::Annotation>& annotations() const { return items_; }
    // Rows the list shows through the filter.
    int listedRows() const;
    // Zooms the plot to annotation `item` with some room either side.
    void showItem(std::size_t item);

    // What a session keeps of it, and putting that back (unknown or missing keys leave a setting as it is).
    QJsonObject sessionState() const;
    void restoreSessionState(const QJsonObject& state);

signals:
    // Why a decode did not run or ended early; also shown on the status line.
    void failed(const QString& message);
    // A decode ended (done, cancelled or failed), or the decoder list loaded.
    void finished();

private:
    class Model;

    void loaded(const std::vector<decode::DecoderInfo>* all);
    void decoderChosen();
    void stackedChosen();
    void buildRoles();
    void buildOptions();
    void fillChannels();
    decode::Request request() const;
    // A decode starts: what the last one showed goes.
    void started(const decode::Request& q);
    void received(std::vector<decode::Annotation> batch, std::uint64_t done, std::uint64_t total);
    void ended(std::vector<decode::Annotation> batch, bool stopped, const QString& failure);
    // Arrived annotations go to the list and the track a slice per turn of
    // the event loop, so a chunk's many thousands never stall the window.
    void queue(std::vector<decode::Annotation>& batch);
    void drain();
    void finish();
    void fail(const QString& message);
    // Drops the running decode and what it has sent.
    void abandon();
    void clearResults();

    const std::vector<decode::DecoderInfo>* catalogue_ = nullptr;
    std::shared_ptr<const Record> record_;
    QPointer<QCustomPlot> plot_;
    bool active_ = false;
    DecodeJobs* jobs_ = nullptr;
    bool running_ = false;  // a decode started whose annotations are not all shown yet
    std::vector<decode::Annotation> items_;
    std::vector<decode::Annotation> incoming_;  // arrived, not yet listed: from incomingAt_ on
    std::size_t incomingAt_ = 0;
    // How the running decode ended, once it has (its annotations may still be draining).
    struct Ending {
        bool stopped = false;
        QString failure;
    };
    std::optional<Ending> ending_;
    QTimer* drain_ = nullptr;
    Model* model_ = nullptr;
    QSortFilterProxyModel* filter_ = nullptr;
    QTimer* filterDelay_ = nullptr;
    QGridLayout* roleGrid_ = nullptr;
    QGridLayout* optionGrid_ = nullptr;
    // The channel each role is to get, by name, across records.
    std::map<std::string, QString> wanted_;
    QPointer<DecodeTrack> ownTrack_;
    // A session's decode setup, put back once the decoder list has loaded.
    std::optional<QJsonObject> pendingState_;
    void applyState(const QJsonObject& state);
};
