// The decoded annotations as rows of labelled boxes under the plot, on the
// plot's own time axis: it repaints whenever the plot does (zoom, pan,
// resize). Painting finds the boxes in view by binary search over each row's
// start times and merges those narrower than a pixel into one mark per pixel
// column, so a row of millions of annotations paints as fast as a few.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "decode/engine.h"

class QCustomPlot;

class DecodeTrack : public QWidget {
    Q_OBJECT
public:
    explicit DecodeTrack(QWidget* parent = nullptr);

    // The plot whose time axis the boxes follow.
    void attach(QCustomPlot* plot);
    // On: the track shows while it holds boxes (empty, it takes no room under the plot).
    void setOn(bool on);

    // One row: the annotation classes of a decoder it shows.
    struct RowSpec {
        QString label;
        std::string decoder;
        std::vector<int> classes;  // indices into the decoder's classes
    };
    // New rows, no boxes. `items` holds the annotations that add() names by
    // index; it must outlive the boxes (until the next setRows).
    void setRows(std::vector<RowSpec> rows, const std::vector<decode::Annotation>* items);
    // Boxes for items[first ..] of the vector given to setRows.
    void add(std::size_t first);
    std::size_t boxCount() const { return boxes_; }
    // Rows holding at least one box: the ones drawn.
    int shownRows() const;

    // What a paint draws, in the track's pixels: a box with the longest of its
    // texts that fits (or none), or a mark standing for `merged` annotations
    // narrower than a pixel.
    struct Shown {
        int row = 0;  // among the shown rows
        int x0 = 0, x1 = 0;
        QString text;
        std::size_t item = 0;    // the first annotation it stands for
        std::size_t merged = 0;  // 0 for a box
    };
    std::vector<Shown> shown() const;
    // The time range the boxes are laid out for: the plot's.
    double lower() const;
    double upper() const;

    static constexpr int kRowHeight = 20;

signals:
    // A box was clicked: the annotation it shows.
    void clicked(std::size_t item);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;

private:
    struct Box {
        double start = 0, end = 0;
        std::size_t item = 0;
    };
    struct Row {
        RowSpec spec;
        std::vector<Box> boxes;
        std::vector<double> endMax;  // the latest end among boxes[0..i]
        bool sorted = true;
    };
    void sortRow(Row& row) const;
    void fitHeight();
    // The plot's x pixel of time t in this widget; the plot's data area in this widget.
    int offset() const;
    const Shown* at(const QPoint& p, std::vector<Shown>& all) const;

    QPointer<QCustomPlot> plot_;
    const std::vector<decode::Annotation>* items_ = nullptr;
    mutable std::vector<Row> rows_;
    // Per decoder, the row of each class index (-1: none).
    std::map<std::string, std::vector<int>> rowOf_;
    std::size_t boxes_ = 0;
    bool on_ = false;
};
