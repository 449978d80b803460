// The progress of a running job below the plot, in the status bar: a short
// text, a bar and, for loads and saves, a Cancel button. Hidden when idle and
// shown only once a job has run for a moment, so quick captures (continuous
// mode) never make it flicker; once shown it stays up through the short gap
// between two captures of a continuous run; it keeps its room, so the plot never jumps.
#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
struct JobProgress;

// "CH2, 2 of 3", "waiting for CH1, 12 polls", "CH1, 2 of 3: 12.5 of 40.0 MB", ...
QString progressText(const JobProgress& p);

class ProgressPanel : public QWidget {
    Q_OBJECT
public:
    explicit ProgressPanel(QWidget* parent = nullptr);

    QLabel* label = nullptr;
    QProgressBar* bar = nullptr;
    QPushButton* cancelBtn = nullptr;

    // A job starts: shown after `delayMs` unless it has ended by then.
    void begin(const QString& text, bool cancellable, int delayMs = 150);
    void update(const JobProgress& p);
    void setText(const QString& text);
    void end();
    bool active() const { return active_; }

private:
    void reveal(bool on);
    static constexpr int kLingerMs = 250;
    QTimer* delay_ = nullptr;
    QTimer* linger_ = nullptr;
    bool active_ = false;
    bool shown_ = false;
};
