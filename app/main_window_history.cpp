// The window's History and Trends docks (View > History, Ctrl+H; View >
// Trends) beside Measure, Decode and Search: the records kept by the engine, stepped through with Alt+Left
// and Alt+Right, Alt+End back to live; the budget is remembered with the layout.
#include <QAction>
#include <QDockWidget>
#include <QFileInfo>
#include <QPushButton>
#include <QKeySequence>
#include <QMenu>
#include <QSettings>
#include <QSpinBox>
#include <QStatusBar>

#include "app/guard.h"
#include "app/main_window.h"
#include "app/panels/history_panel.h"
#include "app/panels/math_panel.h"
#include "app/panels/progress_panel.h"
#include "app/panels/trend_panel.h"

void Window::buildHistory() {
    historyPanel = new HistoryPanel;
    historyDock = dock("History", "historyDock", scrolled(historyPanel), Qt::BottomDockWidgetArea);
    tabifyDockWidget(searchDock, historyDock);
    historyPanel->show();
    QAction* toggle = historyDock->toggleViewAction();
    toggle->setText("&History");
    toggle->setShortcut(QKeySequence(Qt::CTRL + Qt::Key_H));
    toggle->setToolTip("The records kept from captures and loads: go back to one, pin and label it (Ctrl+H)");
    connect(toggle, &QAction::toggled, this, [this](bool shown) {
        guarded([&] {
            historyPanel->show();
            if (shown) historyDock->raise();
        });
    });
    viewMenu->addAction(toggle);
    trendPanel = new TrendPanel;
    trendDock = dock("Trends", "trendDock", scrolled(trendPanel), Qt::BottomDockWidgetArea);
    tabifyDockWidget(historyDock, trendDock);
    trendPanel->show();
    QAction* trends = trendDock->toggleViewAction();
    trends->setText("&Trends");
    trends->setToolTip("A measurement of a channel plotted against the time of each record of the history");
    connect(trends, &QAction::toggled, this, [this](bool shown) {
        guarded([&] {
            trendPanel->show();
            if (shown) trendDock->raise();
        });
    });
    viewMenu->addAction(trends);
    windowKey(QKeySequence(Qt::ALT + Qt::Key_Left), [this] {
        if (acquisition->step(-1)) showDock(historyDock);
    });
    windowKey(QKeySequence(Qt::ALT + Qt::Key_Right), [this] { acquisition->step(+1); });
    windowKey(QKeySequence(Qt::ALT + Qt::Key_End), [this] { acquisition->live(); });
    if (app::rememberLayout) {
        QSettings settings;
        const int mb = settings.value("history/budgetMB", 0).toInt();
        if (mb > 0) acquisition->setHistoryBudget(static_cast<std::uint64_t>(mb) * 1000000);
    }
}

void Window::followHistory() {
    historyPanel->follow(*acquisition);
    trendPanel->follow(*acquisition);
    // Trends compute the window's math channels on every record of the history.
    connect(mathPanel, &MathPanel::changed, this, [this] {
        guarded([this] {
            TrendPanel::MathChannels channels;
            const auto& all = mathPanel->channels();
            for (std::size_t i = 0; i < all.size(); ++i)
                if (all[i].expression) channels.emplace_back("M" + std::to_string(i + 1), *all[i].expression);
            trendPanel->setMath(std::move(channels));
        });
    });
    // The folder is where the index goes: the one file dialog the window has asks for it.
    connect(historyPanel->exportBtn, &QPushButton::clicked, this, [this] {
        guarded([this] {
            const QString index = dialogs->saveFileName(this, "Export pinned records: the folder of index.csv",
                                                        "index.csv", "Index of records (index.csv)");
            if (index.isEmpty()) return;
            if (!acquisition->exportPinned(QFileInfo(index).absolutePath(), *files::recordingFormats().front()))
                statusBar()->showMessage("Nothing exported: no record is pinned, or a job runs", 10000);
            else
                progressPanel->begin("exporting", true);
        });
    });
    connect(historyPanel->budgetBox, QOverload<int>::of(&QSpinBox::valueChanged), this, [](int mb) {
        if (app::rememberLayout) QSettings().setValue("history/budgetMB", mb);
    });
    // Where the window stands stays on the status line while a record of the history is on show.
    auto position = [this] {
        guarded([this] {
            if (acquisition->viewing()) statusBar()->showMessage(historyPanel->positionLabel->text());
        });
    };
    connect(acquisition.get(), &Acquisition::historyChanged, this, position);
    connect(acquisition.get(), &Acquisition::viewingChanged, this, [this, position] {
        position();
        if (!acquisition->viewing()) statusBar()->clearMessage();
    });
}
