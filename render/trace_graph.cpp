#include "render/trace_graph.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

namespace plot {

namespace {

// Samples this many pixels apart or more get a dot each.
constexpr double kDotSpacing = 4;

// The drawn sequence: entries 0..count-1, entry i being sample i * stride,
// at time first + i * step; of a record's codes, or of a channel of values
// when `values` is set.
struct Sequence {
    const Samples* samples;
    const analysis::ChannelSummary* summary;
    const float* values;
    const analysis::ValueSummary* valueSummary;
    double first, step;
    long long count;
    float scale;

    double key(long long i) const { return first + static_cast<double>(i) * step; }
    double value(std::int32_t code) const { return static_cast<float>(code) * scale; }
    double valueAt(long long i) const {
        if (values) return values[i];
        return value((*samples)[static_cast<std::size_t>(i) * summary->stride()]);
    }
    QCPGraphData point(long long i) const { return {key(i), valueAt(i)}; }
    // Lowest and highest value of entries a..b.
    std::pair<double, double> range(long long a, long long b) const {
        if (values) {
            const analysis::ValueRange r = valueSummary->range(
                {values, valueSummary->count(), first, step}, static_cast<std::size_t>(a), static_cast<std::size_t>(b));
            return {r.lo, r.hi};
        }
        const analysis::MinMax m = summary->range(*samples, static_cast<std::size_t>(a), static_cast<std::size_t>(b));
        return {value(m.lo), value(m.hi)};
    }

    // First entry whose time is at least t (count when none). The times rise
    // with i (rounding keeps them in order), so a search finds it whatever the
    // step: one too small to move `first` (or a NaN guess) costs no walk.
    long long firstFrom(double t) const {
        long long lo = 0, hi = count;
        while (lo < hi) {
            const long long mid = lo + (hi - lo) / 2;
            if (key(mid) < t)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }
};

// A pixel column as an int; positions far off the plot (or not a number) are
// held at a bound instead of overflowing the conversion.
int pixelColumn(double x) {
    constexpr double kFar = 1e9;
    return static_cast<int>(std::isnan(x) ? -kFar : std::clamp(x, -kFar, kFar));
}

// One point per entry a..b: few enough entries for the view to show each.
void eachEntry(const Sequence& s, long long a, long long b, QVector<QCPGraphData>& out) {
    for (long long i = a; i <= b; ++i) out.append(s.point(i));
}

// Per pixel column the first, lowest, highest and last value of the entries in
// it, so every peak stays visible and the line still joins the columns in order;
// also as spans to fill when `columns` is given.
void eachColumn(const Sequence& s, const QCPAxis& keyAxis, long long a, long long b, QVector<QCPGraphData>& out,
                std::vector<TraceGraph::Column>* columns) {
    for (long long j = a; j <= b;) {
        const double x = std::floor(keyAxis.coordToPixel(s.key(j)));
        // A pixel narrower than the times can tell apart still takes every
        // sample that shares this one's time, not one point each.
        const double edge = std::max(keyAxis.pixelToCoord(x + 1), std::nextafter(s.key(j), HUGE_VAL));
        const long long last = std::max(j, std::min(b, s.firstFrom(edge) - 1));
        if (last == j) {
            out.append(s.point(j));
            const double v = s.valueAt(j);
            if (columns) columns->push_back({pixelColumn(x), v, v, v});
        } else {
            const auto [v1, v2] = s.range(j, last);
            const double mid = (s.key(j) + s.key(last)) / 2;
            out.append(s.point(j));
            out.append(QCPGraphData(mid, std::min(v1, v2)));
            out.append(QCPGraphData(mid, std::max(v1, v2)));
            out.append(s.point(last));
            // The column is placed by its middle: its first sample may sit a rounding
            // error left of the boundary (at the plot's left edge, outside it).
            if (columns)
                columns->push_back({pixelColumn(std::floor(keyAxis.coordToPixel(mid))), std::min(v1, v2),
                                    std::max(v1, v2), s.valueAt(last)});
        }
        j = last + 1;
    }
}

}  // namespace

TraceSource valueSource(std::shared_ptr<const ValueChannel> values,
                        std::shared_ptr<const analysis::ValueSummary> summary) {
    TraceSource src;
    src.start = values->t0;
    src.dt = values->dt;
    src.points = static_cast<long long>(values->size());
    src.values = std::move(values);
    src.valueSummary = std::move(summary);
    return src;
}

TraceGraph::TraceGraph(QCPAxis* keyAxis, QCPAxis* valueAxis, TraceSource source)
    : QCPGraph(keyAxis, valueAxis), src_(std::move(source)) {
    // The points are reduced here already; the library's own reduction would
    // only repeat the work.
    setAdaptiveSampling(false);
}

void TraceGraph::refresh() {
    const QCPAxis* keyAxis = mKeyAxis.data();
    if (!keyAxis || !keyAxis->axisRect()) return;
    const QRect rect = keyAxis->axisRect()->rect();
    const View view{keyAxis->range().lower, keyAxis->range().upper, rect.left(), rect.width()};
    if (view == drawn_) return;
    const bool values = src_.values != nullptr;
    const Samples* wave = values ? nullptr : &src_.record->iWave[static_cast<std::size_t>(src_.slot)];
    const analysis::ChannelSummary* full =
        values ? nullptr : &src_.summary->channels[static_cast<std::size_t>(src_.slot)];
    // A record changed in place since it was drawn (a capture refilling it):
    // keep the last picture until it is drawn again.
    if (values ? src_.valueSummary->count() != src_.values->size() : wave->size() != full->count()) return;
    drawn_ = view;
    points_.clear();
    columns_.clear();
    dotted_ = false;

    // The Home view (or wider) shows the Home sequence; anything shorter comes from every sample.
    const double duration = static_cast<double>(src_.points) * src_.dt;
    const bool zoomed = view.upper - view.lower < duration * (1 - 1e-9);
    const bool home = src_.home && !zoomed;
    const Sequence s = values ? Sequence{nullptr, nullptr, src_.values->values.data(), src_.valueSummary.get(),
                                         src_.start, src_.dt, static_cast<long long>(src_.values->size()), 1}
                              : Sequence{wave,
                                         home ? src_.home.get() : full,
                                         nullptr,
                                         nullptr,
                                         src_.start,
                                         home ? src_.f * src_.dt : src_.dt,
                                         static_cast<long long>(home ? src_.home->count() : full->count()),
                                         src_.scale};
    if (s.count > 0 && view.width > 0) {
        long long a = 0, b = s.count - 1;
        if (s.step > 0) {
            // The entries in view and one beyond each side, so the line runs to the edges.
            a = std::max(0LL, s.firstFrom(view.lower) - 1);
            b = std::min(s.count - 1, s.firstFrom(std::nextafter(view.upper, HUGE_VAL)));
            a = std::min(a, b);
        }
        const double span = keyAxis->coordToPixel(s.key(b)) - keyAxis->coordToPixel(s.key(a));
        if (b - a < 2 * span + 1) {
            eachEntry(s, a, b, points_);
            dotted_ = zoomed && s.step / (view.upper - view.lower) * view.width >= kDotSpacing;
        } else {
            // The Home picture stays the library's line through these points.
            eachColumn(s, *keyAxis, a, b, points_, zoomed ? &columns_ : nullptr);
        }
    }
    mDataContainer->set(points_, true);
}

void TraceGraph::drawColumns(QCPPainter* painter) const {
    // Each column is a one-pixel-wide span from its lowest to its highest value,
    // stretched to the previous column's last value so the trace stays joined.
    // Filled spans cost a fraction of antialiased strokes of the same height,
    // and they land on exactly the pixel column their samples belong to.
    const QCPAxis* valueAxis = mValueAxis.data();
    const QColor colour = mPen.color();
    const double width = std::max(1.0, mPen.widthF());
    // Aliased, which also drops the half-pixel shift the painter applies to
    // antialiased strokes, so a span covers whole pixels.
    const bool antialiased = painter->antialiasing();
    painter->setAntialiasing(false);
    // The plot's first pixel column lies under the left axis line: what falls
    // there is drawn in the next one, so a peak at the view's start still shows.
    const int underAxis = mKeyAxis->axisRect()->rect().left();
    struct Span {
        int x, top, bottom;
    };
    std::vector<Span> spans;
    spans.reserve(columns_.size());
    double previous = columns_.front().lo;
    int highest = INT_MAX, lowest = INT_MIN;
    for (const Column& c : columns_) {
        const double lo = std::min(c.lo, previous), hi = std::max(c.hi, previous);
        previous = c.last;
        const double y1 = valueAxis->coordToPixel(lo), y2 = valueAxis->coordToPixel(hi);
        const double top = std::floor(std::min(y1, y2)), bottom = std::floor(std::max(y1, y2));
        // Pixel rows far off the plot are clipped anyway: held where an int holds them.
        const int t = pixelColumn(top), b = pixelColumn(bottom);
        spans.push_back({c.x == underAxis ? underAxis + 1 : c.x, t, b});
        highest = std::min(highest, t);
        lowest = std::max(lowest, b);
    }
    // Translucent or wider spans would blend or overlap differently: those keep a fill per column.
    if (colour.alpha() < 255 || width != 1 || spans.size() < 2) {
        for (const Span& sp : spans) painter->fillRect(QRectF(sp.x, sp.top, width, sp.bottom - sp.top + 1), colour);
        painter->setAntialiasing(antialiased);
        return;
    }
    // The same pixels row by row: neighbouring columns' spans overlap, so each
    // row is a few long runs, filled along memory instead of a pixel per row
    // of every column.
    const QRect clip = clipRect();
    highest = std::max(highest, clip.top());
    lowest = std::min(lowest, clip.bottom());
    for (int y = highest; y <= lowest; ++y) {
        int from = 0, to = -1;  // the run being gathered, [from, to]
        for (const Span& sp : spans) {
            if (y < sp.top || y > sp.bottom) continue;
            if (to >= from && sp.x >= from && sp.x <= to + 1) {
                to = std::max(to, sp.x);
                continue;
            }
            if (to >= from) painter->fillRect(QRect(from, y, to - from + 1, 1), colour);
            from = to = sp.x;
        }
        if (to >= from) painter->fillRect(QRect(from, y, to - from + 1, 1), colour);
    }
    painter->setAntialiasing(antialiased);
}

void TraceGraph::draw(QCPPainter* painter) {
    refresh();
    if (!columns_.empty() && mKeyAxis->orientation() == Qt::Horizontal && mPen.style() != Qt::NoPen) {
        drawColumns(painter);
        return;
    }
    QCPGraph::draw(painter);
    if (!dotted_ || mDataContainer->isEmpty()) return;
    // Dots on the samples themselves; the legend keeps its plain line.
    QCPScatterStyle dot(QCPScatterStyle::ssDisc, mPen.color(), mPen.color(), kDotSpacing);
    dot.applyTo(painter, mPen);
    const QRect clip = clipRect();
    for (const QCPGraphData& d : *mDataContainer) {
        const QPointF p = coordsToPixels(d.key, d.value);
        if (clip.contains(p.toPoint())) dot.drawShape(painter, p);
    }
}

}  // namespace plot
