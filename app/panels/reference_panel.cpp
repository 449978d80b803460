/*
 * Reads saved records on Qt's thread pool and keeps them as a short list of references. load
 * starts a read, read does the work without touching a member, and the watcher calls finished,
 * which adds the reference or reports the error. loading_ and reading_ describe that single read,
 * so load refuses another until finished has run. Whatever changes references_ then calls fill to
 * rebuild the list and emits changed for the plot to follow.
 */
#include "app/panels/reference_panel.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <exception>

#include "app/guard.h"
#include "driver/console.h"

ReferencePanel::ReferencePanel(QWidget* parent) : QWidget(parent) {
    list = new QListWidget;
    list->setObjectName("referenceList");
    removeBtn = new QPushButton("Remove");
    removeBtn->setToolTip("Remove the selected reference from the plot.");
    status = new QLabel("Load as reference... (Ctrl+R) draws a saved record behind the live one.");
    status->setWordWrap(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(removeBtn);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list, 1);
    layout->addLayout(buttons);
    layout->addWidget(status);
    watcher_ = new QFutureWatcher<Loaded>(this);
    // The watcher lives on the GUI thread and reports there, so finished may use the widgets
    // although the read ran elsewhere.
    connect(watcher_, &QFutureWatcher<Loaded>::finished, this, [this] { guarded([this] { finished(); }); });
    connect(removeBtn, &QPushButton::clicked, this, [this] { guarded([this] { remove(list->currentRow()); }); });
    fill();
}

// A pool task cannot be interrupted, so closing the panel waits until a read in progress has
// ended.
ReferencePanel::~ReferencePanel() { watcher_->waitForFinished(); }

bool ReferencePanel::load(const QString& fileName) {
    if (loading_) {
        emit failed(QString("%1: a reference is still being read").arg(QFileInfo(fileName).fileName()));
        return false;
    }
    if (static_cast<int>(references_.size()) >= kMax) {
        emit failed(QString("At most %1 references: remove one first").arg(kMax));
        return false;
    }
    loading_ = true;
    reading_ = fileName;
    status->setText(QString("Reading %1...").arg(QFileInfo(fileName).fileName()));
    watcher_->setFuture(QtConcurrent::run([fileName] { return read(fileName); }));
    return true;
}

// The window's own reader; the summary for drawing is built here too, so the
// GUI thread only draws.
ReferencePanel::Loaded ReferencePanel::read(const QString& fileName) {
    Loaded out;
    const QString shown = QFileInfo(fileName).fileName();
    try {
        if (!QFileInfo::exists(fileName)) {
            out.error = QString("%1: file not found").arg(fileName);
            return out;
        }
        auto record = std::make_shared<Record>();
        // Logic channels are not in channelCount, so a file with nothing else is refused as well.
        if (record->readRawDataFile(fileName.toStdString()) <= 0 || record->channelCount() == 0) {
            out.error = QString("%1: not a waveform file Korvane can read").arg(shown);
            return out;
        }
        // The summary has to be built before the move below, which leaves `record` null.
        out.summary = std::make_shared<const analysis::Summary>(analysis::summarizeForDrawing(*record));
        out.record = std::move(record);
    } catch (const std::exception& e) {
        // Exceptions from the reader or the summary end here as text, so finished has one kind of
        // failure to handle.
        out.error = QString("%1: %2").arg(shown, QString::fromStdString(e.what()));
    }
    return out;
}

void ReferencePanel::finished() {
    // Cleared before anything is reported, so a failed read does not block the next load, even one
    // started from a slot on failed().
    loading_ = false;
    Loaded r = watcher_->result();
    if (!r.error.isEmpty()) {
        status->setText(r.error);
        console::line(r.error.toStdString());
        emit failed(r.error);
        return;
    }
    references_.push_back({QFileInfo(reading_).fileName(), std::move(r.record), std::move(r.summary),
                           QFileInfo(reading_).absoluteFilePath()});
    fill();
    status->setText(QString("Reference %1 loaded").arg(references_.back().name));
    emit changed();
    emit loaded(status->text());
}

void ReferencePanel::remove(int index) {
    // currentRow() is -1 when nothing is selected; that and an index past the end change nothing.
    if (index < 0 || index >= static_cast<int>(references_.size())) return;
    references_.erase(references_.begin() + index);
    fill();
    emit changed();
}

void ReferencePanel::setReferences(std::vector<Reference> references) {
    // The first kMax are kept: of six references in a session, the last two are dropped.
    if (references.size() > static_cast<std::size_t>(kMax)) references.resize(kMax);
    references_ = std::move(references);
    fill();
    status->setText(references_.empty() ? QString() : QString("%1 reference%2 from the session")
                                                             .arg(references_.size())
                                                             .arg(references_.size() == 1 ? "" : "s"));
    emit changed();
}

void ReferencePanel::fill() {
    list->clear();
    for (const Reference& r : references_) {
        QStringList channels;
        for (const std::string& c : r.record->ch_list) channels << QString::fromStdString(c);
        list->addItem(QString("%1  (%2, %3 points)")
                          .arg(r.name, channels.join(", "))
                          .arg(r.record->points_num.value_or(0)));
    }
    // Clearing the list dropped the selection. The newest reference is selected again, so pressing
    // Remove repeatedly takes them off from the last to the first.
    if (!references_.empty()) list->setCurrentRow(static_cast<int>(references_.size()) - 1);
    removeBtn->setEnabled(!references_.empty());
}

#include "moc_reference_panel.cpp"
