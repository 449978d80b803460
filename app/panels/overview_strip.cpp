#include "app/panels/overview_strip.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "analysis/summary.h"
#include "app/guard.h"
#include "record/record.h"
#include "render/logic_lanes.h"
#include "render/waveform_plot.h"

namespace {

// The samples of pixel column x of w across n samples: first and last (inclusive).
std::pair<std::size_t, std::size_t> columnSamples(int x, int w, std::size_t n) {
    const std::size_t first = n * static_cast<std::size_t>(x) / static_cast<std::size_t>(w);
    std::size_t last = n * static_cast<std::size_t>(x + 1) / static_cast<std::size_t>(w);
    if (last > first) --last;
    return {first, std::min(last, n - 1)};
}

}  // namespace

OverviewStrip::OverviewStrip(QWidget* parent) : QWidget(parent) {
    setObjectName("overviewStrip");
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(kHeight);
    setCursor(Qt::PointingHandCursor);
    setToolTip("The whole record: drag the marked view to pan, click to jump there.");
}

void OverviewStrip::setRecord(std::shared_ptr<const Record> record, std::shared_ptr<const analysis::Summary> summary) {
    record_ = std::move(record);
    summary_ = std::move(summary);
    start_ = end_ = 0;
    if (record_ && record_->channelCount() > 0) {
        const plot::TimeAxis t = plot::timeAxis(record_->points_num.value_or(0), record_->dt[0], record_->hpos[0], 1);
        start_ = t.start;
        end_ = t.end;
    } else if (record_ && record_->logic.count() > 0) {
        // Logic channels alone take their own times, as the plot does.
        const LogicChannels& l = record_->logic;
        const double half = static_cast<double>(l.samples) * l.dt / 2;
        const plot::TimeAxis t = plot::timeAxis(static_cast<long long>(l.samples), l.dt, l.t0 + half, 1);
        start_ = t.start;
        end_ = t.end;
    }
    renderPicture();
    update();
}

void OverviewStrip::setVisibleSpan(double t0, double t1) {
    t0_ = t0;
    t1_ = t1;
    update();
}

void OverviewStrip::setMarks(std::vector<std::pair<double, double>> spans) {
    marks_ = std::move(spans);
    update();
}

double OverviewStrip::xOf(double t) const {
    return end_ > start_ ? (t - start_) / (end_ - start_) * width() : 0;
}

double OverviewStrip::timeAt(double x) const {
    return width() > 0 ? start_ + x / width() * (end_ - start_) : start_;
}

// Per channel and pixel column, the extremes of that column's samples from the
// summary (a few dozen entries each, whatever the record's length), scaled so
// the channel's own extremes fill the strip.
void OverviewStrip::renderPicture() {
    picture_ = QImage();
    if (!record_ || !summary_ || end_ <= start_ || width() < 2) return;
    const int w = width(), h = height();
    picture_ = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
    picture_.fill(Qt::transparent);
    QPainter p(&picture_);
    // A band per channel, one above the other in slot order.
    const std::size_t k = record_->channelCount();
    for (std::size_t s = 0; s < k; ++s) {
        const Samples& samples = record_->iWave[s];
        const analysis::ChannelSummary& sum = summary_->channels[s];
        const std::size_t n = std::min(samples.size(), sum.count());
        if (n == 0) continue;
        const analysis::MinMax all = sum.range(samples, 0, n - 1);
        const double span = std::max(1.0, double(all.hi) - double(all.lo));
        const double band = double(h - 2) / double(k), top = 1 + band * double(s);
        auto yOf = [&](double code) { return top + band - 0.5 - (code - all.lo) / span * (band - 1); };
        QColor colour = plot::channelColour(record_->ch_list[s], record_->ch_list);
        p.setPen(QPen(colour, 1));
        for (int x = 0; x < w; ++x) {
            const auto [first, last] = columnSamples(x, w, n);
            const analysis::MinMax m = sum.range(samples, first, last);
            if (m.empty()) continue;
            p.drawLine(QPointF(x + 0.5, yOf(m.hi)), QPointF(x + 0.5, yOf(m.lo)));
        }
    }
    if (k == 0) renderLogic(p, w, h);
}

// A record of logic channels alone: a band per channel, each pixel column
// high, low or both from the logic summary, in the lanes' colours.
void OverviewStrip::renderLogic(QPainter& p, int w, int h) {
    const LogicChannels& logic = record_->logic;
    const analysis::LogicSummary& sum = summary_->logic;
    const std::size_t lanes = logic.count(), n = std::min(logic.samples, sum.count());
    if (lanes == 0 || n == 0 || sum.unitsize() != logic.unitsize) return;
    std::vector<std::uint8_t> ors(logic.unitsize), ands(logic.unitsize);
    const double band = double(h - 2) / double(lanes);
    for (int x = 0; x < w; ++x) {
        const auto [first, last] = columnSamples(x, w, n);
        sum.range(logic, first, last, ors.data(), ands.data());
        for (std::size_t c = 0; c < lanes; ++c) {
            const int bit = logic.bits[c];
            const std::uint8_t mask = static_cast<std::uint8_t>(1u << (bit % 8));
            const bool high = ors[static_cast<std::size_t>(bit / 8)] & mask;
            const bool low = !(ands[static_cast<std::size_t>(bit / 8)] & mask);
            // Whole pixel rows, a row apart from the next lane where there is room.
            const int top = int(1 + band * double(c)) + 1;
            const int bottom = std::max(top, int(1 + band * double(c + 1)) - 1);
            p.setPen(QPen(plot::LogicLanes::laneColour(c), 1));
            p.drawLine(QPoint(x, high ? top : bottom), QPoint(x, low ? bottom : top));
        }
    }
}

void OverviewStrip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(248, 248, 248));
    p.setPen(QColor(200, 200, 200));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    if (end_ <= start_) return;
    p.drawImage(0, 0, picture_);
    // Marks under the view's frame, at least a pixel wide.
    for (const auto& [a, b] : marks_) {
        const double x0 = xOf(a), x1 = std::max(xOf(b), x0 + 1);
        p.fillRect(QRectF(x0, 0, x1 - x0, height()), QColor(255, 140, 0, 150));
    }
    // The view: the rest of the record dimmed, the view framed (at least 3 px wide, so it can be grabbed).
    double v0 = xOf(t0_), v1 = xOf(t1_);
    if (v1 - v0 < 3) {
        const double c = (v0 + v1) / 2;
        v0 = c - 1.5;
        v1 = c + 1.5;
    }
    const QColor dim(120, 120, 120, 70);
    p.fillRect(QRectF(0, 0, std::max(0.0, v0), height()), dim);
    p.fillRect(QRectF(v1, 0, std::max(0.0, width() - v1), height()), dim);
    p.setPen(QPen(QColor(40, 40, 40), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(v0, 0.75, v1 - v0, height() - 1.5));
}

void OverviewStrip::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    renderPicture();
}

// Centres the view on `centre`, as wide as it is, inside the record.
void OverviewStrip::moveTo(double centre) {
    const double width = t1_ - t0_;
    if (!(width > 0) || end_ <= start_) return;
    double t0 = std::clamp(centre - width / 2, start_, std::max(start_, end_ - width));
    emit spanRequested(t0, t0 + width);
}

void OverviewStrip::mousePressEvent(QMouseEvent* event) {
    guarded([&] {
        if (event->button() != Qt::LeftButton || end_ <= start_) return;
        const double t = timeAt(event->pos().x());
        const double x = event->pos().x();
        // Inside the view's frame: it is grabbed where it was pressed; elsewhere
        // the view jumps to centre on the click and is then held at its middle.
        if (x >= xOf(t0_) - 2 && x <= xOf(t1_) + 2) {
            grab_ = t - t0_;
        } else {
            grab_ = (t1_ - t0_) / 2;
            moveTo(t);
        }
        dragging_ = true;
    });
}

void OverviewStrip::mouseMoveEvent(QMouseEvent* event) {
    guarded([&] {
        if (!dragging_) return;
        const double t = timeAt(event->pos().x());
        moveTo(t - grab_ + (t1_ - t0_) / 2);
    });
}

void OverviewStrip::mouseReleaseEvent(QMouseEvent*) { dragging_ = false; }

#include "moc_overview_strip.cpp"
