/*
 * Records captured data to a folder: a dialog collects the options, a sink passes records to the
 * current recorder, and a controller starts and ends recordings and shows their state. Records go
 * through handOver() to the sink, which gives them to the recorder; the recorder's events come
 * back from its writer thread as queued calls on the controller's own thread. Ending a recording
 * follows a fixed order: detach the recorder so that no new record gets in, wait for submits under
 * way, then drain the queue. A separate thread does the waiting and draining, so the window stays
 * usable meanwhile. A generation number keeps late calls of one recording from touching the next.
 */
#include "app/panels/folder_recording.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>

#include "driver/console.h"
#include "files/formats.h"

namespace {

QString megabytes(std::uint64_t bytes) { return QString::number(static_cast<double>(bytes) / 1e6, 'f', 1) + " MB"; }

QString formatName(const std::string& extension) {
    // An id with no known format is shown as it stands.
    const files::Format* format = files::formatById(extension);
    return QString::fromStdString(format ? format->label : extension);
}

QString records(long n) { return QString("%1 record%2").arg(n).arg(n == 1 ? "" : "s"); }

// A one-line label that never widens the window: what does not fit is elided
// at its end (the whole text is its tool tip), so the texts say the counts
// first and the folder last.
class ElidingLabel : public QLabel {
public:
    ElidingLabel() {
        setMinimumWidth(200);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    // QLabel's own hint grows with its text and would push the window wider at every longer
    // message, so the width is fixed and only the height is taken from it.
    QSize minimumSizeHint() const override { return {200, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QRect r = contentsRect();
        p.drawText(r, Qt::AlignVCenter | Qt::AlignLeft, fontMetrics().elidedText(text(), Qt::ElideRight, r.width()));
    }
};

}  // namespace

// ------------------------------------------------------------------ the dialog

RecordSetupDialog::RecordSetupDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Record to folder");
    folderEdit = new QLineEdit;
    folderEdit->setMinimumWidth(320);
    auto* browse = new QPushButton("Browse...");
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString dir = QFileDialog::getExistingDirectory(this, "Record to folder", folderEdit->text());
        if (!dir.isEmpty()) folderEdit->setText(dir);
    });
    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(folderEdit, 1);
    folderRow->addWidget(browse);

    formatBox = new QComboBox;
    for (const files::Format* format : files::recordingFormats())
        formatBox->addItem(QString::fromStdString(format->label + " (" + format->extensions.front() + ")"),
                           QString::fromStdString(format->id));
    recordsBox = new QSpinBox;
    recordsBox->setRange(0, 999999);  // the names hold six digits
    // A spin box shows this text at its minimum, so 0 reads as "no limit"; options() then leaves
    // that limit unset.
    recordsBox->setSpecialValueText("no limit");
    megabytesBox = new QSpinBox;
    megabytesBox->setRange(0, 100000000);
    megabytesBox->setSuffix(" MB");
    megabytesBox->setSpecialValueText("no limit");
    megabytesBox->setToolTip("Recording ends once the files saved hold this much (1 MB = 1 000 000 bytes).");

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* ok = buttons->button(QDialogButtonBox::Ok);
    ok->setText("Record");
    // The folder field starts empty and textChanged comes only on a change, so the button has to
    // be disabled here by hand. The check trims the text just as options() does, so a folder of
    // blanks cannot be accepted.
    ok->setEnabled(false);
    connect(folderEdit, &QLineEdit::textChanged, this, [ok](const QString& t) { ok->setEnabled(!t.trimmed().isEmpty()); });

    auto* form = new QFormLayout(this);
    form->addRow("Folder", folderRow);
    form->addRow("Format", formatBox);
    form->addRow("Stop after", recordsBox);
    form->addRow("Stop at", megabytesBox);
    form->addRow(buttons);
}

std::optional<recording::Options> RecordSetupDialog::options() const {
    const QString folder = folderEdit->text().trimmed();
    if (folder.isEmpty()) return std::nullopt;
    recording::Options o;
    o.folder = folder.toStdString();
    // The box's data is the format's id, not the file extension shown in its label.
    o.extension = formatBox->currentData().toString().toStdString();
    if (recordsBox->value() > 0) o.maxRecords = recordsBox->value();
    // Widened before multiplying: the largest choice, 100000000 MB, is 10^14 bytes, far beyond 32
    // bits. An entry of 5 becomes 5000000.
    if (megabytesBox->value() > 0) o.maxBytes = static_cast<std::uint64_t>(megabytesBox->value()) * 1000000u;
    return o;
}

std::optional<recording::Options> RecordSetupDialog::ask(QWidget* parent) {
    RecordSetupDialog dialog(parent);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.options();
}

// -------------------------------------------------------------------- the sink

bool RecordingSink::submit(std::shared_ptr<const Record> record, recording::Clock::time_point captured,
                           const std::function<void(std::size_t)>& onWait) {
    std::shared_ptr<recording::Recorder> recorder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!recorder_) return false;
        recorder = recorder_;
        // Counted under the same lock that reads recorder_, so once detach() has returned, a
        // submit is either already counted or finds no recorder and returns false.
        ++handing_;
    }
    bool queued = false;
    try {
        // Called without the lock, because it may wait for the writer; holding the lock would
        // block detach() for as long. The local shared pointer keeps the recorder alive even if it
        // is detached meanwhile.
        queued = recorder->submit(std::move(record), captured, onWait);
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The count must fall on this path too, or waitHandedOver() would never return.
        --handing_;
        idle_.notify_all();
        throw;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    --handing_;
    idle_.notify_all();
    return queued;
}

void RecordingSink::attach(std::shared_ptr<recording::Recorder> recorder) {
    std::lock_guard<std::mutex> lock(mutex_);
    recorder_ = std::move(recorder);
}

std::shared_ptr<recording::Recorder> RecordingSink::detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moving out leaves recorder_ empty, so later submits return false. The caller gets null if
    // nothing was attached.
    return std::move(recorder_);
}

// Call it after detach(): while a recorder is attached, new submits can keep raising the count.
void RecordingSink::waitHandedOver() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [&] { return handing_ == 0; });
}

// ------------------------------------------------------------- the controller

FolderRecording::FolderRecording(QObject* parent) : QObject(parent) {
    panel = new QWidget;
    label = new ElidingLabel;
    stopBtn = new QPushButton("Stop");
    stopBtn->setToolTip("Stop recording; what is queued is still written.");
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(label, 1);
    row->addWidget(stopBtn);
    panel->hide();
    connect(stopBtn, &QPushButton::clicked, this, [this] { stop(); });
}

// Detaching first stops new records. The join lets a recording that has already ended finish
// writing, and is needed in any case, as destroying a std::thread that is still joinable
// terminates the program. `left` is set only if a recording was still on; it is then drained here,
// on the calling thread.
FolderRecording::~FolderRecording() {
    // Nothing queued is dropped: the writer finishes here, on the way out.
    std::shared_ptr<recording::Recorder> left = sink_->detach();
    if (finisher_.joinable()) finisher_.join();
    if (!left) return;
    sink_->waitHandedOver();
    left->drain();
    console::line(QString("Recording ended: %1 (%2) saved in %3.")
                      .arg(records(left->saved()), megabytes(left->bytesWritten()), QString::fromStdString(options_.folder))
                      .toStdString());
}

bool FolderRecording::start(const recording::Options& options, const std::string& model, const std::string& resource) {
    if (active()) return false;
    const QFileInfo folder(QString::fromStdString(options.folder));
    // A refused start shows its reason in the panel without the Stop button, and leaves the
    // options and counts of the last recording as they were.
    if (!folder.isDir()) {
        const QString text = QString("Cannot record to %1: not a folder").arg(QString::fromStdString(options.folder));
        console::error(text.toStdString());
        say(text);
        panel->show();
        stopBtn->hide();
        return false;
    }
    // The previous recording has written its queue (normally long ago).
    if (finisher_.joinable()) finisher_.join();

    options_ = options;
    saved_ = 0;
    bytes_ = 0;
    behind_ = 0;
    // Each callback carries the number of its own recording. If recording 1 has ended and 2 has
    // begun, an event still queued from 1 no longer matches and onEvent() drops it.
    const long generation = ++generation_;
    recorder_ = std::make_shared<recording::Recorder>(
        options, saverFor(options.extension, model, resource), [this, generation](const recording::Event& e) {
            // From the writer thread: handled on the GUI thread.
            QMetaObject::invokeMethod(this, [this, generation, e] { onEvent(generation, e); }, Qt::QueuedConnection);
        });
    // From here on handOver() reaches the new recorder. The counts were reset before this, so no
    // old number shows up in its progress.
    sink_->attach(recorder_);
    console::line(QString("Recording to %1 as %2")
                      .arg(QString::fromStdString(options.folder), formatName(options.extension))
                      .toStdString());
    stopBtn->show();
    stopBtn->setEnabled(true);
    panel->show();
    showProgress();
    emit activeChanged(true);
    return true;
}

void FolderRecording::stop() { finish(End::Stop); }

// May run on another thread than this object's, so it touches behind_ and the label only through
// queued calls. The callback holds `waited` by reference, so it relies on being called only while
// submit() runs.
void FolderRecording::handOver(std::shared_ptr<const Record> record, recording::Clock::time_point captured) {
    bool waited = false;
    sink_->submit(std::move(record), captured, [this, &waited](std::size_t queued) {
        waited = true;
        QMetaObject::invokeMethod(
            this,
            [this, queued] {
                if (!active()) return;
                behind_ = queued;
                showProgress();
            },
            Qt::QueuedConnection);
    });
    if (!waited) return;
    // Posted from the same thread after the waiting counts, so it is handled after them and the
    // "writer behind" text goes away once the record is through.
    QMetaObject::invokeMethod(
        this,
        [this] {
            behind_ = 0;
            if (active()) showProgress();
        },
        Qt::QueuedConnection);
}

void FolderRecording::onEvent(long generation, const recording::Event& e) {
    // Events that arrive after finish() are ignored as well; the final counts are then read from
    // the recorder itself once it has drained.
    if (generation != generation_ || !active()) return;
    saved_ = e.saved;
    bytes_ = e.bytes;
    switch (e.kind) {
        case recording::Event::Saved:
            showProgress();
            break;
        case recording::Event::LimitReached:
            finish(End::Limit);
            break;
        case recording::Event::Failed: {
            // The writer's messages name the file; one that does not gets it here.
            const QString file = QString::fromStdString(e.path);
            QString why = QString::fromStdString(e.message);
            // A message "disk full" for a file a/b.csv becomes "a/b.csv: disk full". With an empty
            // path nothing is put in front, since every string contains the empty one.
            if (!why.contains(QFileInfo(file).fileName())) why = file + ": " + why;
            finish(End::Failure, QString("Recording stopped: %1. %2 saved, %3 not saved.")
                                     .arg(why, records(e.saved), records(e.unsaved)));
            break;
        }
    }
}

void FolderRecording::finish(End why, const QString& failure) {
    if (!active()) return;
    // This local pointer and the finisher thread's copy keep the recorder alive after recorder_ is
    // reset, until its queue is written.
    std::shared_ptr<recording::Recorder> recorder = sink_->detach();
    recorder_.reset();
    behind_ = 0;
    stopBtn->setEnabled(false);
    emit activeChanged(false);
    // A failure is reported at once and its text is also the final summary. The other endings show
    // a "finishing" line until the count is final.
    if (why == End::Failure) {
        console::error(failure.toStdString());
        say(failure);
        summary_ = failure;
        emit failed(failure);
    } else {
        say(QString("Recording: finishing, %1 saved to %2").arg(saved_).arg(QString::fromStdString(options_.folder)));
    }
    // The queue is written off the GUI thread; the summary follows it.
    const QString folder = QString::fromStdString(options_.folder);
    const long generation = generation_;
    // Assigning to a std::thread that is still joinable terminates the program, so any earlier one
    // is joined first.
    if (finisher_.joinable()) finisher_.join();
    // The thread takes its own shared copies of the sink and the recorder. It uses `this` only to
    // post the summary, and the destructor joins it before the object goes.
    finisher_ = std::thread([this, recorder, why, failure, folder, generation, sink = sink_] {
        sink->waitHandedOver();
        recorder->drain();
        // Read after drain(), so the counts include what was still queued when the recording
        // ended.
        QString line = why == End::Failure
                           ? failure
                           : QString("Recording ended%1: %2 (%3) saved in %4.")
                                 .arg(why == End::Limit ? " at its limit" : "", records(recorder->saved()),
                                      megabytes(recorder->bytesWritten()), folder);
        // A failure was already written to the console in finish().
        if (why != End::Failure) console::line(line.toStdString());
        QMetaObject::invokeMethod(
            this,
            [this, line, generation] {
                // start() joins this thread, but the call it posted may be handled only after the
                // new recording has begun; its summary must not overwrite that one's progress.
                if (generation != generation_ || active()) return;
                summary_ = line;
                say(line);
                stopBtn->hide();
                emit ended(line);
            },
            Qt::QueuedConnection);
    });
}

void FolderRecording::say(const QString& text) {
    label->setText(text);
    label->setToolTip(text);
}

void FolderRecording::showProgress() {
    // The opening "Recording: " is 11 characters long, which mid(11) cuts off when the writer is
    // behind: "Recording: 12 saved, ..." becomes "Recording, writer behind: 3 records queued; 12
    // saved, ...". The texts are filled in by a single arg() call, so a folder name holding
    // something like %4 is not replaced in turn.
    QString text = QString("Recording: %1 saved, %2 to %3 (%4)")
                       .arg(saved_)
                       .arg(megabytes(bytes_), QString::fromStdString(options_.folder), formatName(options_.extension));
    // Capture waits for the writer: said first, so it stays in sight.
    if (behind_ > 0) text = QString("Recording, writer behind: %1 records queued; ").arg(behind_) + text.mid(11);
    say(text);
}

#include "moc_folder_recording.cpp"
