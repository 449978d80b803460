// Math channels: up to four expressions over the record's channels ("CH1-CH2",
// "lowpass(CH1, 1e6)"), typed as text, named M1..M4 by their place. Each new
// record is computed whole on Qt's thread pool (the latest-job rule); the
// window draws the results (on an axis of their own unit when it differs),
// Measure and Spectrum can take them as their source, and the HDF5 save writes
// them beside the channels.
#pragma once

#include <QJsonObject>

#include <QString>
#include <QWidget>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/math_expr.h"
#include "analysis/value_summary.h"
#include "record/record.h"
#include "record/value_channel.h"

template <class Result>
class LatestJob;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

class MathPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMax = 4;

    explicit MathPanel(QWidget* parent = nullptr);
    ~MathPanel() override;

    QLineEdit* expressionEdit = nullptr;
    QPushButton* addBtn = nullptr;
    QPushButton* applyBtn = nullptr;   // replaces the selected one's expression
    QPushButton* removeBtn = nullptr;
    QListWidget* list = nullptr;
    QLabel* errorLabel = nullptr;      // "unknown channel CH5 at 1"

    // One math channel: its expression and what the last record gave.
    struct Channel {
        std::string text;
        std::optional<math::Expression> expression;
        std::shared_ptr<const ValueChannel> values;  // null until computed, or when it failed
        std::shared_ptr<const analysis::ValueSummary> summary;
        std::shared_ptr<const Record> from;          // the record the values were computed from
        QString error;                               // why the last record gave none
    };
    const std::vector<Channel>& channels() const { return channels_; }

    // The record to compute on (null or empty: none).
    void setRecord(std::shared_ptr<const Record> record);
    // Adds an expression (false with the error shown when it does not parse, or four are there).
    bool add(const QString& text);
    // Replaces expression `index` (false with the error shown when it does not parse).
    bool replace(int index, const QString& text);
    void remove(int index);
    // True while a computation runs.
    bool busy() const;
    // The channels computed from `record`, in order (what an HDF5 save of it writes).
    std::vector<std::shared_ptr<const ValueChannel>> valuesOf(const Record* record) const;

    // What a session keeps of it, and putting that back (unknown or missing keys leave a setting as it is).
    QJsonObject sessionState() const;
    void restoreSessionState(const QJsonObject& state);

signals:
    // Channels were added, removed or computed: the plot and the source lists follow.
    void changed();
    // A message for the status line (an expression the record cannot give).
    void failed(const QString& message);

private:
    struct Job {
        std::shared_ptr<const Record> record;
        std::vector<std::pair<std::size_t, math::Expression>> wanted;  // index, expression
    };
    struct Result {
        std::shared_ptr<const Record> record;
        std::vector<std::pair<std::size_t, Channel>> channels;
    };
    static Result compute(const Job& job, const std::atomic<bool>* cancel);
    std::optional<math::Expression> parse(const QString& text);
    void recompute();
    void finished(Result r);
    void fill();

    std::vector<Channel> channels_;
    std::shared_ptr<const Record> record_;
    std::unique_ptr<LatestJob<Result>> job_;
};
