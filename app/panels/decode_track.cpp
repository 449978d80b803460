/*
 * Sorts decoded annotations into rows of boxes and paints them along a plot's x axis. setRows()
 * builds a lookup from decoder and class index to a row, and add() uses it to file each new
 * annotation as a box holding an index into the caller's vector. shown() turns the boxes in view
 * into pixel spans, sorting a row first if its boxes arrived out of order. Painting, clicks and
 * tool tips all take their spans from shown(), so what is hit is what is drawn. The widget's
 * height follows the number of rows that hold boxes.
 */
#include "app/panels/decode_track.h"

#include <QFontMetrics>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <qcustomplot.h>

#include <algorithm>
#include <cmath>

#include "app/guard.h"

namespace {

// A colour per annotation class, the same on every decode.
QColor classColour(const std::string& decoder, int classIndex, int value) {
    const unsigned hash = static_cast<unsigned>(std::hash<std::string>{}(decoder));
    // The step of 67 shares no factor with 360, so a decoder's classes 0 to 359 all get different
    // hues. With a hash giving 350, class 1 gets (350 + 67) % 360 = 57. Only the brightness comes
    // from `value`, so a box's border, fill and merged mark share one hue.
    const int hue = static_cast<int>((hash % 360 + static_cast<unsigned>(classIndex) * 67) % 360);
    return QColor::fromHsv(hue, 90, value);
}

}  // namespace

DecodeTrack::DecodeTrack(QWidget* parent) : QWidget(parent) {
    // Qt does not clear the background with this set, so paintEvent() must fill the whole widget
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    fitHeight();
}

void DecodeTrack::attach(QCustomPlot* plot) {
    plot_ = plot;
    // Every zoom, pan, resize and new record ends in a replot.
    connect(plot, &QCustomPlot::afterReplot, this, [this] { update(); });
}

void DecodeTrack::setRows(std::vector<RowSpec> rows, const std::vector<decode::Annotation>* items) {
    // Only the pointer is kept. The boxes refer to annotations by index, so the vector may grow
    // and reallocate between calls to add().
    items_ = items;
    rows_.clear();
    rowOf_.clear();
    boxes_ = 0;
    for (RowSpec& spec : rows) {
        std::vector<int>& of = rowOf_[spec.decoder];
        for (int c : spec.classes) {
            if (c < 0) continue;
            // Gaps are filled with -1: classes {0, 3} in row 0 give {0, -1, -1, 0}. A class listed
            // in two rows of the same decoder goes to the later row.
            if (static_cast<std::size_t>(c) >= of.size()) of.resize(static_cast<std::size_t>(c) + 1, -1);
            of[static_cast<std::size_t>(c)] = static_cast<int>(rows_.size());
        }
        // The row is pushed after its classes are mapped, because rows_.size() above has to be
        // this row's own index, and spec.decoder is read before spec is moved from.
        rows_.push_back(Row{std::move(spec), {}, {}, true});
    }
    fitHeight();
    update();
}

void DecodeTrack::add(std::size_t first) {
    if (!items_) return;
    const int before = shownRows();
    for (std::size_t k = first; k < items_->size(); ++k) {
        const decode::Annotation& a = (*items_)[k];
        auto of = rowOf_.find(a.decoder);
        // Annotations of a decoder or class that no row asked for are left out here and are not
        // counted in boxCount().
        if (of == rowOf_.end() || a.classIndex < 0 || static_cast<std::size_t>(a.classIndex) >= of->second.size()) continue;
        const int r = of->second[static_cast<std::size_t>(a.classIndex)];
        if (r < 0) continue;
        Row& row = rows_[static_cast<std::size_t>(r)];
        // Decoders report mostly in order; anything else is sorted before the next paint.
        if (!row.boxes.empty() && a.start < row.boxes.back().start) row.sorted = false;
        row.boxes.push_back({a.start, a.end, k});
        // endMax matches boxes only while the row is in order. After the first box out of order it
        // falls behind, and sortRow() rebuilds it whole.
        if (row.sorted) row.endMax.push_back(row.endMax.empty() ? a.end : std::max(row.endMax.back(), a.end));
        ++boxes_;
    }
    // The height changes only when a row gets its first box, so most batches cause no new layout
    // of the window.
    if (shownRows() != before) fitHeight();
    update();
}

int DecodeTrack::shownRows() const {
    return static_cast<int>(std::count_if(rows_.begin(), rows_.end(), [](const Row& r) { return !r.boxes.empty(); }));
}

void DecodeTrack::setOn(bool on) {
    on_ = on;
    fitHeight();
}

void DecodeTrack::fitHeight() {
    const int rows = shownRows();
    // Three rows holding boxes give 3 * 20 + 4 = 64 pixels; none gives a height of 0.
    setFixedHeight(rows * kRowHeight + (rows ? 4 : 0));
    // Shown only where it was laid out (never as a window of its own).
    setVisible(on_ && rows > 0 && parentWidget());
}

void DecodeTrack::sortRow(Row& row) const {
    if (row.sorted) return;
    // The stable sort keeps annotations with equal starts in the order they arrived. This can run
    // from const methods because rows_ is mutable: only the order within the row and its cached
    // maxima change.
    std::stable_sort(row.boxes.begin(), row.boxes.end(), [](const Box& a, const Box& b) { return a.start < b.start; });
    row.endMax.resize(row.boxes.size());
    double latest = -HUGE_VAL;
    for (std::size_t i = 0; i < row.boxes.size(); ++i) row.endMax[i] = latest = std::max(latest, row.boxes[i].end);
    row.sorted = true;
}

double DecodeTrack::lower() const { return plot_ ? plot_->xAxis->range().lower : 0; }
double DecodeTrack::upper() const { return plot_ ? plot_->xAxis->range().upper : 0; }

// The distance from this widget's left edge to the plot's, taken through global coordinates as the
// two need not share a parent. With the plot at global x 100 and the track at 90 it is 10. It
// reads plot_ unchecked, so callers test that first.
int DecodeTrack::offset() const { return plot_->mapToGlobal(QPoint()).x() - mapToGlobal(QPoint()).x(); }

std::vector<DecodeTrack::Shown> DecodeTrack::shown() const {
    std::vector<Shown> out;
    if (!plot_ || !items_ || !plot_->xAxis->visible()) return out;
    QCPAxis* axis = plot_->xAxis;
    const QCPRange range = axis->range();
    const int dx = offset();
    // The data area is cut to this widget, and clamp() below holds box edges to it, so a box
    // reaching far out of view still gives coordinates that fit an int.
    const double left = std::max(0, plot_->axisRect()->left() + dx);
    const double right = std::min(width(), plot_->axisRect()->right() + dx);
    if (right <= left) return out;
    const QFontMetrics fm(font());
    auto px = [&](double t) { return axis->coordToPixel(t) + dx; };
    auto clamp = [&](double x) { return static_cast<int>(std::lround(std::min(std::max(x, left), right))); };

    int shownRow = -1;
    for (Row& row : rows_) {
        if (row.boxes.empty()) continue;
        // Counts only rows with boxes, in step with `r` in paintEvent(), so boxes and row names
        // land on the same line.
        ++shownRow;
        sortRow(row);
        const std::vector<Box>& boxes = row.boxes;
        // A mark for the boxes narrower than a pixel, grown while they touch.
        Shown run;
        bool running = false;
        // Ends the mark being grown, if there is one. It has to run before a wide box is added and
        // again after the row's last box, or that mark would be lost.
        auto flush = [&] {
            if (running) out.push_back(run);
            running = false;
        };
        // The first box that ends in view: ends are not sorted, their running maximum is.
        std::size_t i = static_cast<std::size_t>(std::lower_bound(row.endMax.begin(), row.endMax.end(), range.lower) -
                                                 row.endMax.begin());
        // Past the last box that starts in view.
        const std::size_t last = static_cast<std::size_t>(
            std::upper_bound(boxes.begin(), boxes.end(), range.upper, [](double t, const Box& box) { return t < box.start; }) -
            boxes.begin());
        while (i < last) {
            const Box& b = boxes[i];
            // The search finds where the running maximum reaches the view, but later boxes may
            // still have ended before it. With ends 5, 20, 8 and the view starting at 10, the
            // maxima are 5, 20, 20: the search starts at the second box, and the third is skipped
            // here.
            if (b.end < range.lower) {
                ++i;
                continue;
            }
            const double x0 = px(b.start), x1 = px(b.end);
            if (x1 - x0 >= 1) {
                flush();
                Shown s;
                s.row = shownRow;
                s.x0 = clamp(x0);
                s.x1 = clamp(x1);
                s.item = b.item;
                // Leaves 6 pixels for margins, so a box 50 pixels wide offers 44. The texts are
                // tried in their given order and the first that fits is used; if none fits the box
                // stays blank.
                const int room = s.x1 - s.x0 - 6;
                for (const std::string& t : (*items_)[b.item].texts) {
                    const QString text = QString::fromStdString(t);
                    if (fm.horizontalAdvance(text) <= room) {
                        s.text = text;
                        break;
                    }
                }
                out.push_back(std::move(s));
                ++i;
                continue;
            }
            // Every box starting in this pixel column goes into one mark.
            const double column = std::floor(x0);
            // The time at the column's right edge. The search below jumps to the first box
            // starting there or later, so the work depends on the columns drawn, not on the boxes
            // in them.
            const double next = axis->pixelToCoord(column + 1 - dx);
            const std::size_t j = static_cast<std::size_t>(
                std::lower_bound(boxes.begin() + static_cast<long>(i) + 1, boxes.begin() + static_cast<long>(last), next,
                                 [](const Box& box, double t) { return box.start < t; }) -
                boxes.begin());
            // A mark is at least one pixel wide. A mark over 10 to 11 takes in one starting at 11,
            // since 11 <= 11, and becomes 10 to 12 with both counts added.
            const int m0 = clamp(column), m1 = std::max(clamp(x1), m0 + 1);
            if (running && m0 <= run.x1) {
                run.x1 = std::max(run.x1, m1);
                run.merged += j - i;
            } else {
                flush();
                run = Shown{shownRow, m0, m1, QString(), b.item, j - i};
                running = true;
            }
            // j is at least i + 1, as the search began there, so the loop moves on each time.
            i = j;
        }
        flush();
    }
    return out;
}

void DecodeTrack::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    if (!plot_ || !items_) return;
    const int dataLeft = plot_->axisRect()->left() + offset();
    // The row names in the margin left of the plot's data area, a little smaller than the texts.
    int r = 0;
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    p.setFont(small);
    p.setPen(QColor(90, 90, 90));
    for (const Row& row : rows_) {
        if (row.boxes.empty()) continue;
        QRect cell(2, r * kRowHeight + 2, std::max(0, dataLeft - 6), kRowHeight - 2);
        // A name longer than the margin runs on over the data area on a
        // white ground, whole: cut to "Addre..." it named nothing.
        const int wide = p.fontMetrics().horizontalAdvance(row.spec.label);
        if (wide > cell.width()) {
            cell.setWidth(wide + 4);
            p.fillRect(cell, QColor(255, 255, 255, 220));
        }
        p.drawText(cell, Qt::AlignRight | Qt::AlignVCenter, row.spec.label);
        p.setPen(QColor(235, 235, 235));
        p.drawLine(dataLeft, (r + 1) * kRowHeight + 1, width(), (r + 1) * kRowHeight + 1);
        p.setPen(QColor(90, 90, 90));
        ++r;
    }
    // Back to the widget's own font, the one shown() measured the texts with; in another font they
    // could overrun their boxes.
    p.setFont(font());
    for (const Shown& s : shown()) {
        const decode::Annotation& a = (*items_)[s.item];
        const QRect box(s.x0, s.row * kRowHeight + 3, std::max(1, s.x1 - s.x0), kRowHeight - 4);
        if (s.merged) {
            p.fillRect(box, classColour(a.decoder, a.classIndex, 150));
            continue;
        }
        p.setPen(classColour(a.decoder, a.classIndex, 120));
        p.setBrush(classColour(a.decoder, a.classIndex, 250));
        p.drawRoundedRect(box.adjusted(0, 0, -1, -1), 3, 3);
        if (!s.text.isEmpty()) {
            p.setPen(Qt::black);
            p.drawText(box, Qt::AlignCenter, s.text);
        }
    }
}

// The result points into `all`, which the caller must keep alive while using it. The spans are
// worked out afresh, so they match the axis as it is now.
const DecodeTrack::Shown* DecodeTrack::at(const QPoint& pt, std::vector<Shown>& all) const {
    all = shown();
    for (const Shown& s : all)
        if (pt.x() >= s.x0 && pt.x() <= s.x1 && pt.y() / kRowHeight == s.row) return &s;
    return nullptr;
}

void DecodeTrack::mousePressEvent(QMouseEvent* event) {
    guarded([&] {
        std::vector<Shown> all;
        // For a merged mark this sends the first annotation it stands for.
        if (const Shown* s = at(event->pos(), all)) emit clicked(s->item);
    });
}

bool DecodeTrack::event(QEvent* e) {
    if (e->type() != QEvent::ToolTip) return QWidget::event(e);
    guarded([&] {
        auto* help = static_cast<QHelpEvent*>(e);
        std::vector<Shown> all;
        const Shown* s = at(help->pos(), all);
        if (!s || !items_) {
            QToolTip::hideText();
            return;
        }
        const decode::Annotation& a = (*items_)[s->item];
        QString tip = QString::fromStdString(a.texts.empty() ? std::string() : a.texts.front()) + "\n" +
                      QString::fromStdString(a.decoder + " " + a.cls);
        // A mark may stand for a single narrow annotation, and then there is nothing more to zoom
        // in for.
        if (s->merged > 1) tip += QString("\n%1 annotations here: zoom in to see them").arg(s->merged);
        QToolTip::showText(help->globalPos(), tip, this);
    });
    return true;
}

#include "moc_decode_track.cpp"
