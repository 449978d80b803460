// korvane._picture, behind Record._repr_png_: the record drawn as `korvane-cli
// render` draws it, so a notebook shows it. The plot is a Qt widget: this module
// alone links Qt Widgets, and is imported only when a record is drawn. An
// application object is made on first use (offscreen unless a platform is
// set) and drawing stays on its thread. Records come from _korvane (pybind11
// shares the classes between the two modules).
// pybind11 (Python.h) before Qt, whose `slots` keyword Python's headers use as a name.
#include "python/records.h"

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QThread>

#include <qcustomplot.h>

#include <cstdlib>
#include <memory>

#include "driver/console.h"
#include "driver/front_end.h"
#include "driver/record_files.h"
#include "render/waveform_plot.h"

namespace korvane_py {

namespace {

// The size of the window's canvas when it opens, as korvane-cli render draws.
constexpr int kWidth = 800, kHeight = 400;

void needApplication() {
    if (QCoreApplication::instance()) {
        if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
            throw frontend::Failure("a record is drawn by Qt widgets, and this process runs a Qt application without them");
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            throw frontend::Failure("a record is drawn on the thread of the process's Qt application (the first one that drew)");
        return;
    }
    if (!std::getenv("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "korvane";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);  // lives as long as the process
    (void)app;
}

py::bytes pngOf(const PyRecord& r) {
    needApplication();
    QByteArray bytes;
    {
        py::gil_scoped_release release;
        if (const auto why = plot::beyondPlot(*r.record)) throw frontend::Failure(r.origin + ": cannot draw: " + *why);
        QCustomPlot plot;
        plot.resize(kWidth, kHeight);
        // The plot's console lines ("CH1 Units: V") are not the script's
        // output: this module's console is its own, which korvane.console()
        // does not reach, so they are held here and dropped.
        console::Capture drawn;
        if (plot::drawWaveform(plot, *r.record) != 0) throw frontend::Failure(r.origin + ": drawing failed");
        const QImage image = plot::plotImage(plot, kWidth, kHeight);
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (image.isNull() || !image.save(&buffer, "PNG", files::kPngQuality))
            throw frontend::Failure(r.origin + ": the plot cannot be encoded as PNG");
    }
    return py::bytes(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace

}  // namespace korvane_py

PYBIND11_MODULE(_picture, m) {
    m.doc() = "Draws records for korvane.Record._repr_png_; import korvane instead.";
    pybind11::module_::import("korvane._korvane");  // the Record class this module takes
    m.def("png", &korvane_py::pngOf, pybind11::arg("record"),
          "The record drawn as `korvane-cli render` draws it (800 x 400), as PNG bytes.");
}
