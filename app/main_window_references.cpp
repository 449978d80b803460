// The window's references and math channels: their panels as docks, the menu
// entries, and the links that keep the plot, Measure, Spectrum and the
// cursors up to date as references are added or removed and math channels
// are computed for each new record.
#include <QDockWidget>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>

#include "app/dialogs/file_dialogs.h"
#include "app/guard.h"
#include "app/main_window.h"
#include "app/panels/cursors.h"
#include "app/panels/math_panel.h"
#include "app/panels/plot_navigation.h"
#include "app/panels/measure_panel.h"
#include "app/panels/reference_overlays.h"
#include "app/panels/reference_panel.h"
#include "app/panels/spectrum_view.h"

void Window::buildReferences() {
    referencePanel = new ReferencePanel;
    mathPanel = new MathPanel;
    overlays = new TraceOverlays(canvas, referencePanel, mathPanel, this);
    referenceDock = dock("References", "referenceDock", referencePanel, Qt::RightDockWidgetArea);
    mathDock = dock("Math", "mathDock", mathPanel, Qt::RightDockWidgetArea);
    referencePanel->show();
    mathPanel->show();
    // Tabs behind the cursors' readout: stacked beside the spectrum they would
    // not fit the height of a 1280 x 800 screen.
    tabifyDockWidget(cursorsDock, referenceDock);
    tabifyDockWidget(referenceDock, mathDock);
    for (QDockWidget* d : {referenceDock, mathDock})
        connect(d->toggleViewAction(), &QAction::toggled, this, [d](bool shown) {
            if (shown) d->raise();
        });

    fileMenu = menuBar()->addMenu("&File");
    referenceAction = fileMenu->addAction("Load as &reference...");
    referenceAction->setShortcut(QKeySequence(Qt::CTRL + Qt::Key_R));
    referenceAction->setShortcutContext(Qt::WindowShortcut);
    connect(referenceAction, &QAction::triggered, this, [this] { guarded([this] { loadReferenceAction(); }); });
    QMenu* traces = menuBar()->addMenu("&Traces");
    QAction* refs = referenceDock->toggleViewAction();
    refs->setText("&References");
    QAction* math = mathDock->toggleViewAction();
    math->setText("&Math channels");
    traces->addAction(refs);
    traces->addAction(math);

    // Every change reaches the plot and everything that can read the traces.
    auto changed = [this] {
        guarded([this] {
            overlays->redraw();
            navigation->tracesChanged();
            measurePanel->setSources(overlays->sources());
            spectrumView->setSources(overlays->sources());
            cursors->setExtras(overlays->cursorExtras());
        });
    };
    connect(referencePanel, &ReferencePanel::changed, this, changed);
    connect(mathPanel, &MathPanel::changed, this, changed);
    connect(referencePanel, &ReferencePanel::failed, this, [this](const QString& text) {
        guarded([&] {
            statusBar()->showMessage(text, 15000);
            message("Reference", text);
        });
    });
    connect(referencePanel, &ReferencePanel::loaded, this,
            [this](const QString& text) { guarded([&] { statusBar()->showMessage(text, 10000); }); });
    connect(mathPanel, &MathPanel::failed, this,
            [this](const QString& text) { guarded([&] { statusBar()->showMessage(text, 15000); }); });
}

void Window::loadReferenceAction() {
    const QString name =
        dialogs->openFileName(this, "Load as reference", ".", QString::fromStdString(files::loadFilter()));
    if (name.isEmpty()) return;
    showDock(referenceDock);
    if (referencePanel->load(name)) statusBar()->showMessage(QString("Reading reference %1...").arg(name), 5000);
}
