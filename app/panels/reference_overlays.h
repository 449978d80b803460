// The references and math channels on the window's plot: drawn again after
// every drawing of the record (which clears the plot) and whenever one is
// added, removed or computed; offered to Measure, Spectrum and the cursors.
#pragma once

#include <QObject>

#include <vector>

#include "app/panels/cursors.h"
#include "app/panels/math_sources.h"
#include "render/overlay_traces.h"

class MathPanel;
class QCustomPlot;
class ReferencePanel;

class TraceOverlays : public QObject {
    Q_OBJECT
public:
    TraceOverlays(QCustomPlot* plot, ReferencePanel* references, MathPanel* math, QObject* parent = nullptr);

    // After the record was drawn: adds the overlays again (the caller replots).
    void afterDraw();
    // Only the overlays again, then a replot: a reference or math channel changed.
    void redraw();

    // Measure's and Spectrum's other sources: each reference, each math channel computed.
    AnalysisSources sources() const;
    // What the cursors read besides the record's channels.
    std::vector<CursorTool::Extra> cursorExtras() const;

private:
    bool showsImage() const;
    void draw();

    QCustomPlot* plot_;
    ReferencePanel* references_;
    MathPanel* math_;
    plot::OverlayItems items_;
};
