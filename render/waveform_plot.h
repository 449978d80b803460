// Drawing the record and the screen image into a QCustomPlot. Free functions on
// a plot and a record, so the window and the off-screen command-line tool draw
// with the very same code.
#pragma once

#include <QColor>
#include <QImage>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Dso;
struct Record;
class QCustomPlot;
class QCPRange;
class QObject;

namespace analysis {
struct Summary;
}

namespace plot {

// Trace colour by the channel digit of "CH1".."CH4"; grey for any other name.
QColor channelColour(const std::string& channelName);
// The colour of one of a record's channels, given the record's channel names:
// by its digit, or, for a name without one (a sigrok file's "SDA"), the first
// colour none of the record's numbered channels takes, in slot order, so the
// channels of other instruments' files are told apart as ours are. Grey for
// a name not among them.
QColor channelColour(const std::string& channelName, const std::vector<std::string>& names);

// The time values of a record of `points` samples thinned by f: `count` values
// from `first` in steps of `step`; the horizontal limits `start`..`end` span the
// whole record, centred on the horizontal position.
struct TimeAxis {
    double start = 0, end = 0;
    double first = 0, step = 0;
    long long count = 0;
};
TimeAxis timeAxis(long long points, double dt, double hpos, int f);
// Why the record's times or a slot's values lie beyond what the plot can show
// (beyond +-1e250, a span under 1e-280, or not finite); nothing when they fit.
// The plot would keep its old range for them and draw an empty picture.
std::optional<std::string> beyondPlot(const Record& record);

// Removes what an earlier draw or image view added: graphs, extra axes, the
// legend, the image; the main axes are shown again.
void resetFigure(QCustomPlot& plot);

// Draws the record: one trace per filled slot on a shared time axis,
// each with its own value axis; slot 0 on the main axes, each further slot on a
// right-hand axis, the first at the plot's edge and the next ones side by side
// beyond it (the axis rect stacks them past each other's labels). A failed
// trace prints "e: <text>" and returns -1 without redrawing (the window
// retries on its own timers). Returns 0
// when drawn: a visible plot is replotted once; an off-screen one renders when
// it is saved (savePng, toPixmap).
//
// The traces draw from the record itself at the plot's resolution whenever
// they are painted: the Home view (or a wider one) as every f-th sample of the
// thinned lengths and every sample otherwise, any shorter view from every
// sample, reduced to each pixel column's extremes through the record's
// summary. The plot keeps the record and the summary while it shows them.
// `summary` is the one analysis::summarize(*record) gives; null to build it here.
// Without `replot` the caller replots once it has set the view it wants (a
// view kept from the record before), so the Home view is never drawn for nothing.
int drawWaveform(QCustomPlot& plot, std::shared_ptr<const Record> record,
                 std::shared_ptr<const analysis::Summary> summary, bool replot = true);
// The same for a record the caller keeps unchanged while the plot shows it
// (until the next drawWaveform, showImage or resetFigure).
int drawWaveform(QCustomPlot& plot, const Record& dso);

// The plot as its savePng rasters it (96 dots per inch noted in the file),
// at its own size when width and height are 0.
QImage plotImage(QCustomPlot& plot, int width = 0, int height = 0);

// Shows the times t0..t1 (seconds), as a zoom to that range would.
void showTimes(QCustomPlot& plot, double t0, double t1);

// The one hook for what follows the view: `changed` is called with the new
// time range after every zoom, pan, Home or showTimes (the traces themselves
// follow on their own whenever they are painted, also after a resize).
void onViewChanged(QCustomPlot& plot, QObject* context, std::function<void(const QCPRange&)> changed);

// Shows the image in place of the traces: both axes hidden, the image scaled
// into the axis rect with its aspect kept. The caller replots.
void showImage(QCustomPlot& plot, const QImage& im);

}  // namespace plot
