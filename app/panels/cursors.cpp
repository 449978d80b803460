#include "app/panels/cursors.h"

#include <QComboBox>
#include <QJsonObject>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QMouseEvent>
#include <qcustomplot.h>

#include <cmath>

#include "analysis/measure.h"
#include "app/guard.h"

namespace {

// How near (pixels) the mouse must come to a cursor line to take it.
constexpr int kGrab = 5;

QString si(double v, const std::string& unit) { return QString::fromStdString(analysis::formatSi(v, unit)); }

// The value of the sample nearest to t; none where t lies outside the record
// (by more than half a sample period), where the record has no value to show.
QString valueText(const Record& record, int slot, double t) {
    const analysis::TimeBase tb = analysis::timeBase(record, slot);
    if (tb.count == 0 || !(t >= tb.time(-0.5) && t <= tb.time(static_cast<double>(tb.count) - 0.5))) return "--";
    const auto v = analysis::valueAt(record, slot, t);
    return v ? si(*v, record.vunit[static_cast<std::size_t>(slot)]) : QString("--");
}

}  // namespace

CursorTool::CursorTool(QCustomPlot* plot, QWidget* parent) : QObject(parent), plot_(plot) {
    panel = new QWidget(parent);
    channelBox = new QComboBox;
    channelBox->setToolTip("The channel whose axis the value cursors V1 and V2 stand on.");
    readout = new QLabel;
    readout->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    readout->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The readout under its channel choice, wrapping where the panel is
    // narrow: the panel stands beside the plot.
    readout->setWordWrap(true);
    readout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel("V cursors on"));
    row->addWidget(channelBox);
    row->addStretch(1);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->addLayout(row);
    column->addWidget(readout, 1);
    panel->hide();
    plot_->installEventFilter(this);
    connect(channelBox, QOverload<int>::of(&QComboBox::activated), this,
            [this] { userChannel_ = channelBox->currentText(); });
    connect(channelBox, &QComboBox::currentTextChanged, this, [this] {
        guarded([this] {
            if (!active_) return;
            // New scale: put V1 and V2 back into that axis's view.
            const QCPRange r = valueAxis()->range();
            setValues(r.lower + r.size() * 2 / 3, r.lower + r.size() / 3);
        });
    });
}

void CursorTool::setRecord(std::shared_ptr<const Record> record) {
    record_ = std::move(record);
    const QSignalBlocker quiet(channelBox);
    channelBox->clear();
    if (record_)
        for (std::size_t s = 0; s < record_->channelCount(); ++s)
            channelBox->addItem(QString::fromStdString(record_->ch_list[s]));
    // The channel the user picked, while a record has it; else the first. A
    // record that lacked it (a CH2-only file) does not make its stand-in stick.
    const int keep = userChannel_.isEmpty() ? -1 : channelBox->findText(userChannel_);
    channelBox->setCurrentIndex(keep >= 0 ? keep : 0);
    if (active_) {
        // A capture with the same time base leaves the cursors where they are;
        // a record drawn on other scales gets them back into view.
        ensureItems();
        placeInView();
        update();
    }
}

void CursorTool::setActive(bool on) {
    active_ = on;
    dragging_ = None;
    panel->setVisible(on);
    if (on) {
        ensureItems();
        placeInView();
    } else {
        plot_->unsetCursor();
    }
    plot_->setMouseTracking(on);
    update();
}

void CursorTool::setExtras(std::vector<Extra> extras) {
    extras_ = std::move(extras);
    update();
}

bool CursorTool::hasTraces() const { return record_ && record_->channelCount() > 0 && plot_->graphCount() > 0; }

void CursorTool::setTimes(double a, double b) {
    t1 = a;
    t2 = b;
    update();
}

void CursorTool::setValues(double a, double b) {
    v1 = a;
    v2 = b;
    update();
}

QCPAxis* CursorTool::valueAxis() const {
    const QString name = channelBox->currentText();
    for (int i = 0; i < plot_->graphCount(); ++i)
        if (plot_->graph(i)->name() == name && plot_->graph(i)->valueAxis()) return plot_->graph(i)->valueAxis();
    return plot_->yAxis;
}

// Drawing a new record clears the plot's items: lines and labels come back here, on a
// layer of their own so that moving them repaints only that layer.
void CursorTool::ensureItems() {
    layer_ = plot_->layer("cursors");
    if (!layer_) {
        plot_->addLayer("cursors", plot_->layer("main"), QCustomPlot::limAbove);
        layer_ = plot_->layer("cursors");
        layer_->setMode(QCPLayer::lmBuffered);
    }
    static const char* const kNames[] = {"T1", "T2", "V1", "V2"};
    for (int h = T1; h <= V2; ++h) {
        const bool time = h == T1 || h == T2;
        const QColor colour = time ? QColor("#404040") : QColor("#A00000");
        if (!lines_[h]) {
            auto* line = new QCPItemStraightLine(plot_);
            line->setLayer(layer_);
            line->setSelectable(false);
            line->setPen(QPen(colour, 1, time ? Qt::DashLine : Qt::DashDotLine));
            lines_[h] = line;
        }
        if (!labels_[h]) {
            // The name at the line's top (time) or left (value) end, inside the axis rect.
            auto* label = new QCPItemText(plot_);
            label->setLayer(layer_);
            label->setSelectable(false);
            label->setText(kNames[h]);
            label->setColor(colour);
            label->setPadding(QMargins(3, 1, 3, 1));
            label->setPositionAlignment(time ? Qt::AlignLeft | Qt::AlignTop : Qt::AlignLeft | Qt::AlignBottom);
            labels_[h] = label;
        }
    }
}

void CursorTool::placeInView() {
    const QCPRange x = plot_->xAxis->range();
    auto inside = [&](double t) { return x.contains(t); };
    if (!inside(t1) || !inside(t2) || t1 == t2) {
        t1 = x.lower + x.size() / 3;
        t2 = x.lower + x.size() * 2 / 3;
    }
    const QCPRange y = valueAxis()->range();
    if (!y.contains(v1) || !y.contains(v2) || v1 == v2) {
        v1 = y.lower + y.size() * 2 / 3;
        v2 = y.lower + y.size() / 3;
    }
}

void CursorTool::update() {
    // Cursors stand on traces only: none over a screen image or an empty plot.
    const bool shown = active_ && hasTraces();
    if (shown) {
        QCPAxis* axis = valueAxis();
        const std::array<std::pair<QPointF, QPointF>, 4> ends{{{{t1, 0}, {t1, 1}},
                                                               {{t2, 0}, {t2, 1}},
                                                               {{0, v1}, {1, v1}},
                                                               {{0, v2}, {1, v2}}}};
        for (int h = T1; h <= V2; ++h) {
            QCPItemStraightLine* line = lines_[h];
            if (!line) continue;
            for (QCPItemPosition* p : {line->point1, line->point2}) {
                p->setType(QCPItemPosition::ptPlotCoords);
                p->setAxes(plot_->xAxis, h >= V1 ? axis : plot_->yAxis);
            }
            line->point1->setCoords(ends[h].first);
            line->point2->setCoords(ends[h].second);
        }
        for (int h = T1; h <= V2; ++h) {
            QCPItemText* label = labels_[h];
            if (!label) continue;
            QCPItemPosition* p = label->position;
            p->setAxisRect(plot_->axisRect());
            p->setAxes(plot_->xAxis, h >= V1 ? axis : plot_->yAxis);
            if (h <= T2) {
                p->setTypeX(QCPItemPosition::ptPlotCoords);
                p->setTypeY(QCPItemPosition::ptAxisRectRatio);
                p->setCoords(h == T1 ? t1 : t2, 0);
            } else {
                p->setTypeX(QCPItemPosition::ptAxisRectRatio);
                p->setTypeY(QCPItemPosition::ptPlotCoords);
                p->setCoords(0, h == V1 ? v1 : v2);
            }
        }
    }
    for (const auto& line : lines_)
        if (line) line->setVisible(shown);
    for (const auto& label : labels_)
        if (label) label->setVisible(shown);
    if (active_) readout->setText(shown ? readoutText() : QString("No trace drawn."));
    // Only the cursors' own layer is drawn again: the traces stay as they were.
    if (layer_) layer_->replot();
}

QString CursorTool::readoutText() const {
    const std::string channel = channelBox->currentText().toStdString();
    std::string unit;
    if (record_)
        for (std::size_t s = 0; s < record_->channelCount(); ++s)
            if (record_->ch_list[s] == channel) unit = record_->vunit[s];
    const double dt = t2 - t1;
    QStringList lines;
    lines << QString("T1 %1   T2 %2   \u0394T %3   1/\u0394T %4")
                 .arg(si(t1, "s"), si(t2, "s"), si(dt, "s"), dt != 0 ? si(1 / std::fabs(dt), "Hz") : QString("--"));
    lines << QString("V1 %1   V2 %2   \u0394V %3").arg(si(v1, unit), si(v2, unit), si(v2 - v1, unit));
    // Index arithmetic per channel: nothing here grows with the record's length.
    for (std::size_t s = 0; s < record_->channelCount(); ++s) {
        const int slot = static_cast<int>(s);
        lines << QString("%1 at T1 %2   at T2 %3")
                     .arg(QString::fromStdString(record_->ch_list[s]), valueText(*record_, slot, t1),
                          valueText(*record_, slot, t2));
    }
    for (const Extra& e : extras_) lines << QString("%1 at T1 %2   at T2 %3").arg(e.name, e.at(t1), e.at(t2));
    return lines.join('\n');
}

CursorTool::Handle CursorTool::handleAt(const QPoint& pos) const {
    if (!hasTraces() || !plot_->axisRect() || !plot_->axisRect()->rect().adjusted(-kGrab, -kGrab, kGrab, kGrab).contains(pos))
        return None;
    Handle best = None;
    double nearest = kGrab + 1;
    auto consider = [&](Handle h, double distance) {
        if (lines_[h] && distance <= kGrab && distance < nearest) {
            best = h;
            nearest = distance;
        }
    };
    consider(T1, std::fabs(plot_->xAxis->coordToPixel(t1) - pos.x()));
    consider(T2, std::fabs(plot_->xAxis->coordToPixel(t2) - pos.x()));
    QCPAxis* axis = valueAxis();
    consider(V1, std::fabs(axis->coordToPixel(v1) - pos.y()));
    consider(V2, std::fabs(axis->coordToPixel(v2) - pos.y()));
    return best;
}

void CursorTool::dragTo(Handle h, const QPoint& pos) {
    // A cursor stays on the plot however far the mouse goes.
    const QRect r = plot_->axisRect()->rect();
    const QPoint p(std::clamp(pos.x(), r.left(), r.right()), std::clamp(pos.y(), r.top(), r.bottom()));
    switch (h) {
    case T1: t1 = plot_->xAxis->pixelToCoord(p.x()); break;
    case T2: t2 = plot_->xAxis->pixelToCoord(p.x()); break;
    case V1: v1 = valueAxis()->pixelToCoord(p.y()); break;
    case V2: v2 = valueAxis()->pixelToCoord(p.y()); break;
    case None: return;
    }
    update();
}

// Presses on a cursor line are taken here, before the plot's own pan and zoom see them.
bool CursorTool::eventFilter(QObject* watched, QEvent* event) {
    if (watched != plot_ || !active_) return false;
    bool taken = false;
    guarded([&] {
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* e = static_cast<QMouseEvent*>(event);
            if (e->button() != Qt::LeftButton) break;
            dragging_ = handleAt(e->pos());
            taken = dragging_ != None;
            break;
        }
        case QEvent::MouseMove: {
            auto* e = static_cast<QMouseEvent*>(event);
            if (dragging_ != None) {
                dragTo(dragging_, e->pos());
                taken = true;
                break;
            }
            const Handle h = handleAt(e->pos());
            if (h == None) plot_->unsetCursor();
            else plot_->setCursor(h == T1 || h == T2 ? Qt::SizeHorCursor : Qt::SizeVerCursor);
            break;
        }
        case QEvent::MouseButtonRelease:
            if (dragging_ != None) {
                dragging_ = None;
                taken = true;
            }
            break;
        default: break;
        }
    });
    return taken;
}


// ---- session state -------------------------------------------------------------

QJsonObject CursorTool::sessionState() const {
    return {{"channel", channelBox->currentText()}, {"t1", t1}, {"t2", t2}, {"v1", v1}, {"v2", v2}};
}

// After the record and the view are back: the channel first, since choosing it
// puts V1 and V2 into its axis's view, then the positions as they were.
void CursorTool::restoreSessionState(const QJsonObject& state) {
    const QString channel = state.value("channel").toString();
    if (!channel.isEmpty()) {
        userChannel_ = channel;
        const int at = channelBox->findText(channel);
        if (at >= 0) channelBox->setCurrentIndex(at);
    }
    auto number = [&](const char* key, double fallback) {
        const QJsonValue v = state.value(key);
        return v.isDouble() ? v.toDouble() : fallback;
    };
    t1 = number("t1", t1);
    t2 = number("t2", t2);
    v1 = number("v1", v1);
    v2 = number("v2", v2);
    update();
}

#include "moc_cursors.cpp"
