// Search hits on the plot (see the header).
#include "render/hit_marks.h"

#include <algorithm>
#include <limits>

namespace plot {

namespace {
constexpr double kMinWidth = 2;  // pixels
}  // namespace

HitMarks::HitMarks(QCustomPlot* plot) : QCPLayerable(plot, QStringLiteral("grid")) {}

// The ends need not be in order even though the starts are, so a binary search needs the running
// maximum: ends 10, 3, 6 become 10, 10, 10.
void HitMarks::setSpans(std::vector<std::pair<double, double>> spans) {
    spans_ = std::move(spans);
    endMax_.resize(spans_.size());
    double latest = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < spans_.size(); ++i) endMax_[i] = latest = std::max(latest, spans_[i].second);
    // An index that still fits is kept, though it may now mean a different hit; callers set the
    // current hit anew when it matters.
    if (current_ && *current_ >= spans_.size()) current_.reset();
}

std::vector<HitMarks::Band> HitMarks::bands() const {
    std::vector<Band> out;
    if (spans_.empty() || !mParentPlot) return out;
    QCPAxis* x = mParentPlot->xAxis;
    const double lo = x->range().lower, hi = x->range().upper;
    // The first span that may reach into view: endMax_ is ordered.
    const std::size_t from = static_cast<std::size_t>(std::lower_bound(endMax_.begin(), endMax_.end(), lo) - endMax_.begin());
    // Each span before `from` ends left of the view, and since starts are ordered the first one
    // beginning past the right edge ends the loop.
    for (std::size_t i = from; i < spans_.size() && spans_[i].first <= hi; ++i) {
        // endMax_ only promises that some span up to here reaches into view; this one may have
        // ended earlier.
        if (spans_[i].second < lo) continue;
        double x0 = x->coordToPixel(std::max(spans_[i].first, lo)), x1 = x->coordToPixel(std::min(spans_[i].second, hi));
        if (x1 < x0) std::swap(x0, x1);
        // Widened about its middle, so the mark stays centred on the hit: 100.2 to 100.6 becomes
        // 99.4 to 101.4.
        if (x1 - x0 < kMinWidth) {
            const double mid = (x0 + x1) / 2;
            x0 = mid - kMinWidth / 2;
            x1 = mid + kMinWidth / 2;
        }
        // Pushed apart from its neighbours; the flag also stops the next span from merging into
        // it.
        if (current_ && *current_ == i) {
            out.push_back({x0, x1, true});
            continue;
        }
        // Only the last band needs comparing. Bands 10 to 12 and 11.5 to 13.5 become 10 to 13.5,
        // and max() keeps a long band from being cut short by a hit inside it.
        if (!out.empty() && !out.back().current && x0 <= out.back().x1) out.back().x1 = std::max(out.back().x1, x1);
        else out.push_back({x0, x1, false});
    }
    return out;
}

void HitMarks::applyDefaultAntialiasingHint(QCPPainter* painter) const { painter->setAntialiasing(false); }

QRect HitMarks::clipRect() const { return mParentPlot ? mParentPlot->axisRect()->rect() : QRect(); }

void HitMarks::draw(QCPPainter* painter) {
    const QRect area = clipRect();
    // Light enough that the traces read through; the current hit outlined.
    for (const Band& b : bands()) {
        painter->setPen(b.current ? QPen(QColor(230, 90, 0), 1.5) : QPen(Qt::NoPen));
        painter->setBrush(b.current ? QColor(255, 140, 0, 55) : QColor(255, 150, 0, 45));
        painter->drawRect(QRectF(b.x0, area.top(), b.x1 - b.x0, area.height()));
    }
}

}  // namespace plot
