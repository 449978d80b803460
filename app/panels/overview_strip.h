// A strip of the whole record under the waveform: each channel's lowest and
// highest value per pixel column in its colour, in a band of its own (logic
// channels, when the record has nothing else, high/low/both), the span the plot shows
// marked, and marks of the caller's (search hits: spans of time). A drag in it
// pans the plot, a click elsewhere jumps there; it follows every record.
#pragma once

#include <QImage>
#include <QWidget>

#include <memory>
#include <utility>
#include <vector>

class QPainter;
struct Record;
namespace analysis {
struct Summary;
}

class OverviewStrip : public QWidget {
    Q_OBJECT
public:
    explicit OverviewStrip(QWidget* parent = nullptr);

    // The record drawn, with the summary it is drawn from; null clears the strip.
    void setRecord(std::shared_ptr<const Record> record, std::shared_ptr<const analysis::Summary> summary);
    // The plot's view, in seconds.
    void setVisibleSpan(double t0, double t1);
    // Spans of time to mark (start, end in seconds), each drawn at least a pixel wide.
    void setMarks(std::vector<std::pair<double, double>> spans);

    // The record's first and last time (0, 0 without a record), and the view.
    std::pair<double, double> extent() const { return {start_, end_}; }
    std::pair<double, double> visibleSpan() const { return {t0_, t1_}; }
    const std::vector<std::pair<double, double>>& marks() const { return marks_; }
    // Pixel x of time t and back, across the strip's width.
    double xOf(double t) const;
    double timeAt(double x) const;

    QSize sizeHint() const override { return {800, kHeight}; }
    QSize minimumSizeHint() const override { return {100, kHeight}; }
    static constexpr int kHeight = 30;

signals:
    // The view asked for: [t0, t1], as wide as it was.
    void spanRequested(double t0, double t1);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void renderPicture();
    void renderLogic(QPainter& p, int w, int h);
    void moveTo(double centre);

    std::shared_ptr<const Record> record_;
    std::shared_ptr<const analysis::Summary> summary_;
    double start_ = 0, end_ = 0, t0_ = 0, t1_ = 0;
    std::vector<std::pair<double, double>> marks_;
    QImage picture_;  // the channels at the strip's size, made once per record and width
    bool dragging_ = false;
    double grab_ = 0;  // where in the view the drag holds it (seconds from its start)
};
