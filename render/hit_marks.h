// Search hits marked on the plot: a translucent band over each hit's span of
// time, behind the traces, at least two pixels wide, the current hit stronger.
// Painting finds the hits in view by binary search and merges those that share
// pixel columns, so a hundred thousand hits paint as fast as a few.
#pragma once

#include <qcustomplot.h>

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace plot {

class HitMarks : public QCPLayerable {
public:
    // Lives on `plot`'s grid layer (under the traces) and is deleted with it.
    explicit HitMarks(QCustomPlot* plot);

    // Spans of time (seconds), in order of their starts; no replot.
    void setSpans(std::vector<std::pair<double, double>> spans);
    const std::vector<std::pair<double, double>>& spans() const { return spans_; }
    void setCurrent(std::optional<std::size_t> index) { current_ = index; }
    std::optional<std::size_t> current() const { return current_; }

    // The bands a paint draws at the plot's present range and size, in
    // pixels (x0 < x1), merged; the current hit's band apart.
    struct Band {
        double x0 = 0, x1 = 0;
        bool current = false;
    };
    std::vector<Band> bands() const;

protected:
    void applyDefaultAntialiasingHint(QCPPainter* painter) const override;
    void draw(QCPPainter* painter) override;
    QRect clipRect() const override;

private:
    std::vector<std::pair<double, double>> spans_;
    std::vector<double> endMax_;  // the latest end among spans_[0..i]
    std::optional<std::size_t> current_;
};

}  // namespace plot
