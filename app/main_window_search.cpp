// The window's Search panel: its dock beside Measure and Decode (View >
// Search, Ctrl+F), its marks on the plot and on the overview strip, zooms to a hit, and continuous
// capture that stops on the event (the engine's hunt) shown zoomed to it.
#include <QAction>
#include <QDockWidget>
#include <QKeySequence>
#include <QStatusBar>
#include <qcustomplot.h>

#include "app/guard.h"
#include "app/main_window.h"
#include "app/panels/decode_panel.h"
#include "app/panels/overview_strip.h"
#include "app/panels/search_panel.h"
#include "render/waveform_plot.h"

void Window::buildSearch() {
    searchPanel = new SearchPanel;
    searchPanel->attach(canvas);
    searchDock = dock("Search", "searchDock", scrolled(searchPanel), Qt::BottomDockWidgetArea);
    tabifyDockWidget(decodeDock, searchDock);
    searchPanel->show();
    QAction* toggle = searchDock->toggleViewAction();
    toggle->setText("&Search");
    toggle->setShortcut(QKeySequence(Qt::CTRL + Qt::Key_F));
    toggle->setToolTip("Find edges, glitches, runts, windows and timeouts in the record (Ctrl+F)");
    // The action's toggled comes before the dock shows itself: shown and raised
    // here, or it may open behind the tab it shares its place with. Closing it
    // while another tab hides it brings it to the front instead.
    connect(toggle, &QAction::toggled, this, [this, toggle](bool shown) {
        guarded([&] {
            if (!shown && isVisible() && !searchDock->isHidden() && !searchDock->isFloating() &&
                searchDock->visibleRegion().isEmpty()) {
                toggle->setChecked(true);
                return;
            }
            searchPanel->setActive(shown);
            searchPanel->show();
            if (shown) showDock(searchDock);
        });
    });
    connect(searchPanel, &SearchPanel::zoomRequested, this,
            [this](double t0, double t1) {
                guarded([&] {
                    plot::showTimes(*canvas, t0, t1);
                    canvas->replot(QCustomPlot::rpQueuedReplot);
                });
            });
}

void Window::followSearch() {
    searchPanel->huntWith(*acquisition);
    // The decoded condition's annotations: the Decode panel's, copied only when a search asks.
    searchPanel->decodeWith({[this] {
                                 std::vector<analysis::search::Annotation> out;
                                 out.reserve(decodePanel->annotations().size());
                                 for (const decode::Annotation& a : decodePanel->annotations())
                                     out.push_back({a.start, a.end, a.first, a.last, a.cls, a.texts});
                                 return out;
                             },
                             [this] { return decodePanel->busy(); }});
    connect(decodePanel, &DecodePanel::finished, searchPanel, [this] { guarded([this] { searchPanel->decodeChanged(); }); });
    // The hits on the strip of the whole record too.
    connect(searchPanel, &SearchPanel::hitsChanged, overview,
            [this](const std::vector<std::pair<double, double>>& spans) { guarded([&] { overview->setMarks(spans); }); });
    connect(acquisition.get(), &Acquisition::found, this,
            [this](std::shared_ptr<const Record>, std::shared_ptr<const analysis::search::Result>, long records,
                   double seconds) {
                guarded([&] {
                    showDock(searchDock);
                    searchPanel->showFound(records, seconds);
                });
            });
}
