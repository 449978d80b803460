// The Search panel: one condition of analysis::search on one channel (its
// levels, widths and times), the hit count, Next / Previous (F3, Shift+F3),
// the list of hits with their times (a click zooms to one) and the hits marked
// on the plot. It searches again on every new record, off the GUI thread; a
// newer search supersedes a running one, whose result is never shown.
//
// The decoded condition looks through the annotations of the Decode panel's
// decode (handed over by decodeWith), matched by class and a text pattern.
//
// "Stop when found" hands the condition to the engine's hunt: continuous
// capture then ends at the first record that holds a hit, shown zoomed to it;
// "Keep only records with hits" lets record to folder save only those.
#pragma once

#include <QJsonObject>

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/search.h"
#include "record/record.h"

class Acquisition;
template <class Result>
class LatestJob;
class QCheckBox;
class QComboBox;
class QCustomPlot;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTimer;

namespace plot {
class HitMarks;
}

class SearchPanel : public QWidget {
    Q_OBJECT
public:
    explicit SearchPanel(QWidget* parent = nullptr);
    ~SearchPanel() override;

    QComboBox* conditionBox = nullptr;  // the table's conditions, by label
    QComboBox* argumentBox = nullptr;   // the condition's own value: "rising", "<20ns", ...
    QComboBox* channelBox = nullptr;
    QLineEdit* levelEdit = nullptr;     // empty: the channel's own levels
    QLineEdit* lowEdit = nullptr;
    QLineEdit* highEdit = nullptr;
    QLineEdit* hysteresisEdit = nullptr;
    QLineEdit* timeEdit = nullptr;
    QLineEdit* textEdit = nullptr;      // decoded: the text pattern (* and ?; empty: any)
    QComboBox* polarityBox = nullptr;
    QLabel* countLabel = nullptr;       // "12 hits", "No hit", "Searching...", why not
    QPushButton* previousBtn = nullptr;
    QPushButton* nextBtn = nullptr;
    QTableWidget* hitList = nullptr;    // start, end, polarity, value
    QCheckBox* stopBox = nullptr;       // "Stop when found"
    QCheckBox* keepBox = nullptr;       // "Keep only records with hits"

    // The engine the hunt is handed to (continuous capture that stops on the event).
    void huntWith(Acquisition& acquisition);
    // Where the decoded condition finds its annotations: what `source` gives
    // when asked (the decode of the record on show), and whether a decode is
    // still running (its annotations are awaited). decodeChanged(): a decode
    // ended or was dropped, so a decoded search runs again.
    struct Decode {
        std::function<std::vector<analysis::search::Annotation>()> annotations;
        std::function<bool()> running;
    };
    void decodeWith(Decode source);
    void decodeChanged();
    // Marks the hits on `plot`; zooms it to a hit asked for.
    void attach(QCustomPlot* plot);
    // A new record (null: none): searched now while the panel is shown.
    void setRecord(std::shared_ptr<const Record> record);
    // On: shows the panel and searches; off: hides it and its marks.
    void setActive(bool on);
    bool active() const { return active_; }
    bool busy() const;

    // The condition as the controls give it; InvalidCondition says what is wrong.
    analysis::search::Condition condition() const;
    std::string channel() const;

    // The hits shown, and the one Next / Previous / a click went to.
    const std::vector<analysis::search::Hit>& hits() const { return hits_; }
    std::optional<std::size_t> current() const { return current_; }
    // The marks on the plot (null before attach).
    const plot::HitMarks* marks() const { return marks_; }
    void next();
    void previous();
    // Goes to hit i: marks it current, selects it in the list, zooms the plot to it.
    void goTo(std::size_t i);
    // The plot's span that goTo shows around a hit.
    std::pair<double, double> spanAround(const analysis::search::Hit& h) const;
    // Continuous capture stopped on a hit: says so, and zooms to the first hit
    // once the record's search is done.
    void showFound(long records, double seconds);

    // What a session keeps of it, and putting that back (unknown or missing keys leave a setting as it is).
    QJsonObject sessionState() const;
    void restoreSessionState(const QJsonObject& state);

    // The list shows at most this many rows (the count says how many there are).
    static constexpr int kListedHits = 10000;

signals:
    // New hits shown (spans of time), for the overview strip's marks.
    void hitsChanged(const std::vector<std::pair<double, double>>& spans);
    // The plot should show t0..t1.
    void zoomRequested(double t0, double t1);

private:
    struct Outcome {
        analysis::search::Result result;
        std::string failure;
    };
    void conditionChanged();
    // Enables the fields the condition and the chosen channel take.
    void enableFields();
    const analysis::search::ConditionInfo& row() const;
    bool decoded() const;
    void search();
    void searchDecoded(const analysis::search::Condition& c);
    void offerClasses(const std::vector<analysis::search::Annotation>& annotations);
    void finished(Outcome outcome);
    void showHits();
    // No hits, and why.
    void showNothing(const QString& why);
    void updateHunt();
    void fillChannels();
    // The chosen channel of the record: its analog slot, or its logic channel (-1: not this one).
    std::pair<int, int> chosen() const;
    // The chosen channel's sample period (0 without a record).
    double sampleDt() const;

    std::shared_ptr<const Record> record_;
    QPointer<Acquisition> acquisition_;
    QPointer<QCustomPlot> plot_;
    plot::HitMarks* marks_ = nullptr;
    bool active_ = false;
    bool zoomToFirst_ = false;
    QTimer* coalesce_ = nullptr;
    std::unique_ptr<LatestJob<Outcome>> job_;  // a newer search stops the running one
    std::vector<analysis::search::Hit> hits_;
    std::optional<std::size_t> current_;
    const analysis::search::ConditionInfo* shownRow_ = nullptr;
    std::string unit_;
    QString foundText_;
    Decode decode_;
    // The fields' own tooltips, put back when they are enabled again.
    std::vector<std::pair<QWidget*, QString>> tips_;
};
