// The window's ways about a deep record: the wheel and the keys on the plot
// (PlotNavigation) and the overview strip of the whole record under it.
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
#include <qcustomplot.h>

#include <algorithm>

#include "app/guard.h"
#include "app/main_window.h"
#include "app/panels/overview_strip.h"
#include "app/panels/plot_navigation.h"
#include "record/record.h"

void Window::buildNavigation() {
    navigation = new PlotNavigation(canvas, this);
    overview = new OverviewStrip;
    overview->hide();
    centralWidget()->layout()->addWidget(overview);
    connect(overview, &OverviewStrip::spanRequested, this, [this](double t0, double t1) {
        guarded([&] {
            canvas->xAxis->setRange(t0, t1);
            canvas->replot(QCustomPlot::rpQueuedReplot);
        });
    });

    // On the plot only: elsewhere the arrows and +/- belong to the panels' own fields.
    auto key = [this](const QKeySequence& seq, std::function<void()> run) {
        auto* s = new QShortcut(seq, canvas, nullptr, nullptr, Qt::WidgetShortcut);
        connect(s, &QShortcut::activated, this, [run] { guarded(run); });
    };
    for (auto seq : {QKeySequence(Qt::Key_Plus), QKeySequence(Qt::Key_Equal), QKeySequence(Qt::SHIFT + Qt::Key_Plus)})
        key(seq, [this] { navigation->zoomTimeAroundCentre(0.5); });
    key(QKeySequence(Qt::Key_Minus), [this] { navigation->zoomTimeAroundCentre(2.0); });
    key(QKeySequence(Qt::Key_Left), [this] { navigation->panTime(-0.1); });
    key(QKeySequence(Qt::Key_Right), [this] { navigation->panTime(0.1); });
    key(QKeySequence(Qt::SHIFT + Qt::Key_Left), [this] { navigation->panTime(-1.0); });
    key(QKeySequence(Qt::SHIFT + Qt::Key_Right), [this] { navigation->panTime(1.0); });
    key(QKeySequence(Qt::Key_Up), [this] { navigation->zoomValues(0.8, canvas->axisRect()->center().y()); });
    key(QKeySequence(Qt::Key_Down), [this] { navigation->zoomValues(1.25, canvas->axisRect()->center().y()); });
    key(QKeySequence(Qt::Key_Home), [this] { homeBtn->click(); });
    // Home puts every trace back at rest too: in its lane, or at its own scale.
    connect(homeBtn, &QPushButton::clicked, this, [this] { guarded([this] { navigation->arrange(); }); });
    viewMenu = menuBar()->addMenu("&View");
    lanesAction = viewMenu->addAction("&Lanes");
    lanesAction->setCheckable(true);
    lanesAction->setShortcut(QKeySequence(Qt::CTRL + Qt::Key_L));
    lanesAction->setToolTip("Each trace in a band of its own; values, cursors and measurements stay as they are.");
    connect(lanesAction, &QAction::toggled, this, [this](bool on) { guarded([&] { navigation->setLanes(on); }); });
    QAction* reset = viewMenu->addAction("&Reset traces");
    reset->setToolTip("Every trace back at its own scale and place (or its lane).");
    connect(reset, &QAction::triggered, this, [this] { guarded([this] { navigation->arrange(); }); });
    viewMenu->addSeparator();
    canvas->setToolTip(
        "Wheel: zoom the time axis around the pointer; Ctrl+wheel: the value axis under the pointer (or all).\n"
        "+ and -: zoom; Left and Right: pan (Shift: a whole view); Up and Down: value zoom; Home: first view.\n"
        "Zoom: drag a rectangle (times only; hold Shift as it starts for values too).\n"
        "On a value axis: drag to move that trace, wheel to scale it, right-click for Auto, Reset and Lanes.");
}

// After each drawing: the strip shows the new record, the plot keeps to it.
void Window::navigationAfterDraw(bool traces) {
    if (!traces) {
        navigation->clearBounds();
        overview->setRecord(nullptr, nullptr);
        overview->hide();
        return;
    }
    const QCPRange home = canvas->xAxis->range();
    const std::shared_ptr<const Record> r = record();
    // At least ten samples across the narrowest view.
    navigation->setBounds(home.lower, home.upper, 10 * r->dt[0]);
    navigation->newDrawing();
    overview->setRecord(r, summary());
    overview->setVisibleSpan(home.lower, home.upper);
    overview->show();
}
