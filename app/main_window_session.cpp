// Sessions in the window: File > "Save session..." gathers the settings of
// every view and panel (as JSON, beside the engine's records and the
// references) and File > "Open session..." puts them back once the engine has
// read the file and shown its record. Both run off the GUI thread.
#include <QAction>
#include <QCheckBox>
#include <QDockWidget>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeySequence>
#include <QMenu>
#include <QRadioButton>
#include <QStatusBar>
#include <qcustomplot.h>

#include "app/dialogs/file_dialogs.h"
#include "app/guard.h"
#include "app/main_window.h"
#include "app/panels/cursors.h"
#include "app/panels/decode_panel.h"
#include "app/panels/math_panel.h"
#include "app/panels/measure_panel.h"
#include "app/panels/plot_navigation.h"
#include "app/panels/progress_panel.h"
#include "app/panels/reference_panel.h"
#include "app/panels/search_panel.h"
#include "app/panels/spectrum_view.h"
#include "app/panels/trend_panel.h"

namespace {

// The docks' arrangement in a session; a session of another one keeps the window's own.
constexpr int kSessionDocksVersion = 1;
// The session row of the table of formats, as the session dialogs offer it:
// "Korvane session (*.korvane)".
QString sessionFilter() {
    const files::Format& f = *files::formatById("korvane");
    QString patterns;
    for (const std::string& e : f.extensions) patterns += (patterns.isEmpty() ? "*" : " *") + QString::fromStdString(e);
    return QString::fromStdString(f.label) + " (" + patterns + ")";
}

QJsonArray rangeOf(const QCPRange& r) { return {r.lower, r.upper}; }

bool toRange(const QJsonValue& v, QCPRange& r) {
    const QJsonArray a = v.toArray();
    if (a.size() != 2 || !a[0].isDouble() || !a[1].isDouble() || !(a[0].toDouble() < a[1].toDouble())) return false;
    r = QCPRange(a[0].toDouble(), a[1].toDouble());
    return true;
}

}  // namespace

void Window::buildSessions() {
    saveSessionAction = fileMenu->addAction("Save &session...");
    saveSessionAction->setShortcut(QKeySequence(Qt::CTRL + Qt::SHIFT + Qt::Key_S));
    saveSessionAction->setToolTip("The record on show, the pinned records, the references and every panel as it is, in one file");
    openSessionAction = fileMenu->addAction("&Open session...");
    openSessionAction->setShortcut(QKeySequence(Qt::CTRL + Qt::SHIFT + Qt::Key_O));
    openSessionAction->setToolTip("Puts the window back as a saved session left it");
    for (QAction* a : {saveSessionAction, openSessionAction}) a->setShortcutContext(Qt::WindowShortcut);
    connect(saveSessionAction, &QAction::triggered, this, [this] { guarded([this] { saveSessionDialog(); }); });
    connect(openSessionAction, &QAction::triggered, this, [this] { guarded([this] { openSessionDialog(); }); });
    connect(acquisition.get(), &Acquisition::sessionOpened, this,
            [this](std::shared_ptr<const OpenedSession> opened) { guarded([&] { restoreSession(*opened); }); });
    // Math channels are drawn once computed: their axes take the session's
    // ranges then, unless another record came first.
    connect(mathPanel, &MathPanel::changed, this, [this] { guarded([this] { restoreTraceRanges(); }); });
}

void Window::saveSessionDialog() {
    if (busy()) return;
    const std::string extension = files::formatById("korvane")->extensions.front();
    QString name = dialogs->saveFileName(this, "Save session", "session" + QString::fromStdString(extension), sessionFilter());
    if (name.isEmpty()) return;
    // A session named without its extension would be one that neither the
    // Open dialog lists nor `korvane FILE` opens.
    if (!files::isSessionName(name.toStdString())) name += QString::fromStdString(extension);
    saveSession(name);
}

void Window::openSessionDialog() {
    if (busy()) return;
    const QString name = dialogs->openFileName(this, "Open session", ".", sessionFilter() + ";;All files (*)");
    if (name.isEmpty()) return;
    openSessionFile(name);
}

bool Window::saveSession(const QString& fileName) {
    std::vector<files::SessionReference> references;
    for (const Reference& r : referencePanel->references())
        references.push_back({r.name.toStdString(), r.path.toStdString(), r.record});
    const QByteArray state = QJsonDocument(sessionState()).toJson(QJsonDocument::Compact);
    if (!acquisition->saveSession(fileName, state.toStdString(), std::move(references))) {
        statusBar()->showMessage("Session not saved: a capture or another file job is running", 10000);
        return false;
    }
    progressPanel->begin("saving session", true);
    return true;
}

bool Window::openSessionFile(const QString& fileName) {
    if (!QFileInfo(fileName).isFile()) {
        showFailure(QString("%1: file not found").arg(fileName));
        return false;
    }
    if (!acquisition->openSession(fileName)) {
        statusBar()->showMessage("Session not opened: a capture or another file job is running", 10000);
        return false;
    }
    progressPanel->begin("opening session", true);
    return true;
}

QJsonObject Window::sessionState() const {
    return {{"docks", QString::fromLatin1(saveState(kSessionDocksVersion).toBase64())},
            {"geometry", QString::fromLatin1(saveGeometry().toBase64())},
            {"view", viewState()},
            {"capture", captureState()},
            {"cursors", cursors->sessionState()},
            {"math", mathPanel->sessionState()},
            {"decode", decodePanel->sessionState()},
            {"measure", measurePanel->sessionState()},
            {"spectrum", spectrumView->sessionState()},
            {"search", searchPanel->sessionState()},
            {"trends", trendPanel->sessionState()},
            {"history", QJsonObject{{"viewing", acquisition->viewing().has_value()}}}};
}

// The docks first (opening one turns its tool on), then each panel's
// settings, then the view of the record already drawn, and the cursors on it.
void Window::restoreSessionState(const QJsonObject& state) {
    const QByteArray geometry = QByteArray::fromBase64(state.value("geometry").toString().toLatin1());
    if (!geometry.isEmpty()) restoreGeometry(geometry);
    const QByteArray docks = QByteArray::fromBase64(state.value("docks").toString().toLatin1());
    if (!docks.isEmpty()) restoreState(docks, kSessionDocksVersion);
    restoreCaptureState(state.value("capture").toObject());
    mathPanel->restoreSessionState(state.value("math").toObject());
    decodePanel->restoreSessionState(state.value("decode").toObject());
    measurePanel->restoreSessionState(state.value("measure").toObject());
    spectrumView->restoreSessionState(state.value("spectrum").toObject());
    searchPanel->restoreSessionState(state.value("search").toObject());
    trendPanel->restoreSessionState(state.value("trends").toObject());
    // A pinned record on show comes back viewed from the history; it was the newest, live.
    if (!state.value("history").toObject().value("viewing").toBool(true) && acquisition->viewing()) acquisition->live();
    restoreViewState(state.value("view").toObject());
    cursors->restoreSessionState(state.value("cursors").toObject());
}

void Window::restoreSession(const OpenedSession& opened) {
    const files::Session& s = opened.session;
    std::vector<Reference> references;
    for (std::size_t i = 0; i < s.references.size(); ++i) {
        const files::SessionReference& r = s.references[i];
        if (!r.record) continue;
        references.push_back({QString::fromStdString(r.name), r.record,
                              i < opened.referenceSummaries.size() ? opened.referenceSummaries[i] : nullptr,
                              QString::fromStdString(r.path)});
    }
    referencePanel->setReferences(std::move(references));
    if (s.state.empty()) return;
    QJsonParseError error{};
    const QJsonDocument state = QJsonDocument::fromJson(QByteArray::fromStdString(s.state), &error);
    if (!state.isObject()) {
        statusBar()->showMessage(
            QString("The session's window settings are unreadable (%1): its records are open").arg(error.errorString()),
            15000);
        return;
    }
    restoreSessionState(state.object());
}

// What the next capture asks for: the mode, the ticked channels, continuous or single.
QJsonObject Window::captureState() const {
    QJsonArray ticked;
    for (const QCheckBox* box : {ch1checkBox, ch2checkBox, ch3checkBox, ch4checkBox}) ticked.append(box && box->isChecked());
    return {{"raw", typeFlag}, {"ticked", ticked}, {"continuous", continuousBtn->isChecked()}};
}

// Nothing is captured: the controls are set as the user left them, for the next capture.
void Window::restoreCaptureState(const QJsonObject& state) {
    if (state.value("raw").isBool() && state.value("raw").toBool() != typeFlag) typeAction();
    const QJsonArray ticked = state.value("ticked").toArray();
    QCheckBox* const boxes[] = {ch1checkBox, ch2checkBox, ch3checkBox, ch4checkBox};
    for (int i = 0; i < 4 && i < ticked.size(); ++i)
        if (boxes[i] && ticked[i].isBool()) boxes[i]->setChecked(ticked[i].toBool());
    if (state.value("continuous").isBool() && acquisition->captured_flag == 0)
        continuousBtn->setChecked(state.value("continuous").toBool());
}

// The time range, lanes, and each trace's value axis by the trace's name.
QJsonObject Window::viewState() const {
    QJsonObject traces;
    for (int i = 0; i < canvas->graphCount(); ++i) {
        const QCPGraph* g = canvas->graph(i);
        if (!g->name().isEmpty() && g->valueAxis()) traces.insert(g->name(), rangeOf(g->valueAxis()->range()));
    }
    return {{"time", rangeOf(canvas->xAxis->range())}, {"lanes", navigation->lanes()}, {"traces", traces}};
}

void Window::restoreViewState(const QJsonObject& view) {
    if (view.value("lanes").isBool()) lanesAction->setChecked(view.value("lanes").toBool());
    pendingTraceRanges_ = view.value("traces").toObject();
    pendingRecord_ = record();
    restoreTraceRanges();
    QCPRange time;
    if (canvas->graphCount() > 0 && toRange(view.value("time"), time)) canvas->xAxis->setRange(time);
    canvas->replot(QCustomPlot::rpQueuedReplot);
}

// The traces drawn take their ranges; those not drawn yet (math channels
// being computed) wait for the next change of the traces, until another
// record is drawn.
void Window::restoreTraceRanges() {
    if (pendingTraceRanges_.isEmpty()) return;
    if (record() != pendingRecord_.lock()) {
        pendingTraceRanges_ = QJsonObject();
        return;
    }
    // Every range again each time: a trace that joins puts the others back in their lanes.
    int found = 0;
    for (int i = 0; i < canvas->graphCount(); ++i) {
        QCPGraph* g = canvas->graph(i);
        QCPRange r;
        const auto it = pendingTraceRanges_.constFind(g->name());
        if (it == pendingTraceRanges_.constEnd() || !g->valueAxis() || !toRange(*it, r)) continue;
        g->valueAxis()->setRange(r);
        ++found;
    }
    if (found >= pendingTraceRanges_.size()) pendingTraceRanges_ = QJsonObject();
    canvas->replot(QCustomPlot::rpQueuedReplot);
}
