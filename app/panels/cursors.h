// Cursors on the plot: two time cursors and two value cursors on one channel's
// axis, dragged with the mouse, with a readout of their positions and of every
// channel's value at each time cursor (the record's nearest sample).
#pragma once

#include <QJsonObject>

#include <QObject>
#include <QPointer>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "record/record.h"

class QComboBox;
class QCPAxis;
class QCPItemStraightLine;
class QCPItemText;
class QCPLayer;
class QCustomPlot;
class QLabel;
class QWidget;

class CursorTool : public QObject {
    Q_OBJECT
public:
    // The panel (channel choice and readout) is made here and placed by the window.
    CursorTool(QCustomPlot* plot, QWidget* parent);

    QWidget* panel = nullptr;         // shown while the cursors are on
    QComboBox* channelBox = nullptr;  // the channel whose axis carries V1 and V2
    QLabel* readout = nullptr;

    // The record the plot shows (null or empty: nothing to read).
    void setRecord(std::shared_ptr<const Record> record);
    // Further traces read at each time cursor (references, math channels): the
    // name shown and the value text at a time, each on its own time base.
    struct Extra {
        QString name;
        std::function<QString(double t)> at;
    };
    void setExtras(std::vector<Extra> extras);
    // Shows or hides the cursors and the panel; cursors that are off screen
    // come back into the visible range.
    void setActive(bool on);
    bool active() const { return active_; }

    // Cursor positions: seconds, and the chosen channel's unit.
    double t1 = 0, t2 = 0, v1 = 0, v2 = 0;
    void setTimes(double a, double b);
    void setValues(double a, double b);

    // What a session keeps of it, and putting that back (unknown or missing keys leave a setting as it is).
    QJsonObject sessionState() const;
    void restoreSessionState(const QJsonObject& state);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum Handle { None = -1, T1, T2, V1, V2 };

    bool hasTraces() const;      // a record with channels, drawn
    QCPAxis* valueAxis() const;  // the chosen channel's axis, or the left one
    void ensureItems();
    void placeInView();
    void update();  // moves the lines, writes the readout, repaints the cursor layer
    QString readoutText() const;
    Handle handleAt(const QPoint& pos) const;
    void dragTo(Handle h, const QPoint& pos);

    QCustomPlot* plot_;
    QCPLayer* layer_ = nullptr;
    std::array<QPointer<QCPItemStraightLine>, 4> lines_;
    std::array<QPointer<QCPItemText>, 4> labels_;
    std::shared_ptr<const Record> record_;
    std::vector<Extra> extras_;
    bool active_ = false;
    Handle dragging_ = None;
    QString userChannel_;  // the channel last picked in channelBox, if any
};
