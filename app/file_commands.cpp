/*
 * Saves records and images to files and loads records back without blocking the window. Each save
 * or load action asks for a name on the GUI thread, gathers what the job needs and passes a body
 * to startFileJob, which runs it on the capture worker; fileJobFinished then ends the job and,
 * after a load, installs and draws the new record. The functions in files do the checking and
 * writing and use no window state, so they can run on the worker; plotImage is the exception, as
 * it renders a widget.
 */
#include "app/file_commands.h"

#include <QBuffer>
#include <QFileDialog>
#include <QFileInfo>

#include <qcustomplot.h>

#include <stdexcept>

#include "app/capture_control.h"
#include "app/capture_worker.h"
#include "app/folder_recording.h"
#include "app/main_window.h"
#include "app/progress_panel.h"
#include "driver/console.h"
#include "driver/dso.h"
#include "driver/job.h"
#include "driver/record_files.h"
#include "driver/wavefile_io.h"

namespace files {

QImage screenImageForFile(const std::optional<QImage>& im, const std::string& osname) {
    if (!im) throw std::runtime_error("There is no screen image to save yet.");
    // For "pi" the image is flipped top to bottom (the second argument is vertical); the image
    // held in memory stays as it is.
    return osname == "pi" ? im->mirrored(false, true) : *im;
}

QImage screenImageForFile(const Dso& dso) { return screenImageForFile(dso.im, dso.osname); }

void writePng(const QImage& image, const std::string& fileName) {
    // Encoded in memory first, so an image that is null or cannot be encoded throws before the
    // target file is touched.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (image.isNull() || !image.save(&buffer, "PNG", kPngQuality))
        throw std::runtime_error("Failed to save " + fileName + ": the image cannot be encoded as PNG");
    // commit comes last, when all the bytes have been written.
    wavefile::ReplacingFile file(fileName);
    file.write(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    file.commit();
}

QImage plotImage(QCustomPlot& plot, int width, int height) {
    QImage image = plot.toPixmap(width, height, 1.0).toImage();
    // PNG stores its resolution per metre: 96 / 0.0254 is 3779.5, cut to 3779, which viewers show
    // as 96 dots per inch.
    const int dotsPerMeter = int(96 / 0.0254);
    image.setDotsPerMeterX(dotsPerMeter);
    image.setDotsPerMeterY(dotsPerMeter);
    return image;
}

void saveScreenPng(const Dso& dso, const QString& fileName) {
    writePng(screenImageForFile(dso), fileName.toStdString());
}

namespace {
// The header list as one bracketed line of quoted entries.
std::string listText(const std::vector<std::string>& entries) {
    std::string text = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) text += ", ";
        text += "'" + entries[i] + "'";
    }
    return text + "]";
}

// Whether the record holds waveforms with their header lists; says why not.
bool savable(const Record& dso) {
    if (dso.ch_list.empty()) {
        console::line("There is no waveform data!");
        return false;
    }
    // Only slots that hold a channel are checked: with 2 channels and 4 header lists, lists 2 and
    // 3 may be empty.
    const std::size_t k = std::min<std::size_t>(dso.ch_list.size(), dso.info.size());
    for (std::size_t s = 0; s < k; ++s) {
        if (dso.info[s].empty()) {
            console::line("Failed to save data, raw data information is required!");
            return false;
        }
    }
    return true;
}
}  // namespace

bool saveRecordCsv(const Record& dso, const std::string& fileName) {
    // A refusal returns false, with the reason already on the console; errors while writing arrive
    // as exceptions.
    if (!savable(dso)) return false;
    const auto& header = dso.info[0];
    console::line(console::format("--- %zu ", header.size()) + listText(header));
    // The writer checks every slot, prints line 0 as it writes it, and shows its progress.
    dso.writeCsvFile(fileName);
    return true;
}

hdf5file::Source sourceOf(const Dso& dso) { return {dso.model, dso.resource_name.value_or("")}; }

bool saveRecordHdf5(const Record& record, const std::string& fileName, const hdf5file::Source& source) {
    if (!savable(record)) return false;
    hdf5file::write(fileName, record, source);
    console::line(console::format("Saved waveform to %s.", fileName.c_str()));
    return true;
}

bool saveRecordFile(const Record& record, const std::string& fileName, const hdf5file::Source& source) {
    if (!savable(record)) return false;
    recordfiles::save(fileName, record, source);
    console::line(console::format("Saved waveform to %s.", fileName.c_str()));
    return true;
}

}  // namespace files

QString FileDialogs::saveFileName(QWidget* parent, const QString& title, const QString& proposed,
                                  const QString& filter) {
    return QFileDialog::getSaveFileName(parent, title, proposed, filter);
}

QString FileDialogs::openFileName(QWidget* parent, const QString& title, const QString& dir,
                                  const QString& filter) {
    return QFileDialog::getOpenFileName(parent, title, dir, filter);
}

bool Window::startFileJob(Job kind, std::function<JobResult()> body) {
    // The worker may refuse the job; nothing in the window has changed then, and the caller gets
    // false.
    if (!worker->startJob(std::move(body))) return false;
    // fileJobFinished reads this to tell a load from a save.
    job_ = kind;
    progressPanel->begin(kind == Job::Load ? "reading file" : "saving", true);
    updateControls();
    return true;
}

void Window::fileJobFinished(const JobResult& result) {
    // Copied first, because jobEnded closes the job that job_ describes.
    const Job kind = job_;
    if (kind != Job::Load) {
        jobEnded();
        return;
    }
    // A load replaces the record, also one the reader refused (as it left it);
    // only an accepted file is drawn.
    try {
        replaceRecord(result.record, result.summary);
        // A file refused with count 0 still replaces the record, but the plot is not redrawn.
        if (result.count > 0 && !record->ch_list.empty()) drawWaveform(0);
    } catch (...) {
        // The job must end even when installing or drawing the record throws, or the window would
        // stay busy.
        jobEnded();
        throw;
    }
    jobEnded();
    // Sent after jobEnded, so that receivers find the job closed.
    emit recordReady(record);
}

void Window::saveCsvAction() {
    // Waveform files are written in raw mode only; with typeFlag false the window captures screen
    // images.
    if (!typeFlag || busy()) return;
    const QString name = dialogs->saveFileName(this, "Save as", "DS0001", "Fast CSV File(*.CSV)");
    if (name.isEmpty()) return;
    // The job shares ownership of the record, so its data stays alive even if the window replaces
    // its own pointer meanwhile.
    startFileJob(Job::SaveCsv, [saved = record, name] {
        try {
            files::saveRecordCsv(*saved, name.toStdString());
        } catch (const job::Stopped&) {
            console::line("Save cancelled!");
            // Rethrown so that the worker sees a stop and not a finished save.
            throw;
        }
        return JobResult{};
    });
}

void Window::saveHdf5Action() {
    if (!typeFlag || busy()) return;
    const QString name = dialogs->saveFileName(this, "Save as", "DS0001.h5", "HDF5 File(*.h5)");
    if (name.isEmpty()) return;
    // The model and resource name are copied here on the GUI thread, so the job never reads the
    // driver.
    startFileJob(Job::SaveHdf5, [saved = record, name, source = files::sourceOf(*dso)] {
        try {
            files::saveRecordHdf5(*saved, name.toStdString(), source);
        } catch (const job::Stopped&) {
            console::line("Save cancelled!");
            throw;
        }
        return JobResult{};
    });
}

// Records for other tools: a sigrok session or a WAV file.
void Window::saveOtherAction(const QString& proposed, const QString& filter) {
    if (!typeFlag || busy()) return;
    const QString name = dialogs->saveFileName(this, "Save as", proposed, filter);
    if (name.isEmpty()) return;
    // Unlike the CSV and HDF5 jobs, this one leaves the choice of format to recordfiles::save,
    // which gets the file name.
    startFileJob(Job::SaveOther, [saved = record, name, source = files::sourceOf(*dso)] {
        try {
            files::saveRecordFile(*saved, name.toStdString(), source);
        } catch (const job::Stopped&) {
            console::line("Save cancelled!");
            throw;
        }
        return JobResult{};
    });
}

void Window::savePngAction() {
    if (busy()) return;
    const QString name = dialogs->saveFileName(this, "Save as", "DS0001", "PNG File(*.png)");
    if (name.isEmpty()) return;
    // Rendering needs the GUI thread; encoding and writing do not.
    const QImage image = typeFlag ? files::plotImage(*canvas) : files::screenImageForFile(im, dso->osname);
    startFileJob(Job::SavePng, [image, name] {
        try {
            files::writePng(image, name.toStdString());
        } catch (const job::Stopped&) {
            console::line("Save cancelled!");
            throw;
        }
        console::line(console::format("Saved image to %s.", name.toStdString().c_str()));
        return JobResult{};
    });
}

void Window::recordToFolderAction() {
    // Tested before busy(), so that a running recording can be stopped in the middle of a job.
    if (recording->active()) {
        recording->stop();
        return;
    }
    if (busy()) return;
    const std::optional<recording::Options> options = recording->ask(this);
    // No options means the user backed out, and nothing starts.
    if (!options) return;
    // No job runs while the Save menu is open: the driver's names are settled.
    recording->start(*options, dso->model, dso->resource_name.value_or(""));
}

void Window::loadAction() {
    if (busy()) return;
    const QString name = dialogs->openFileName(this, "Open File", ".",
                                               "CSV/LSF/HDF5/sigrok/WAV files (*.CSV *.LSF *.h5 *.sr *.wav);;All files (*.*)");
    console::line(name.toStdString());
    // A cancelled dialog leaves the current record and picture alone; only its empty name reaches
    // the console.
    if (name.isEmpty()) return;
    // A file was chosen: the record it replaces is emptied whatever follows.
    if (!QFileInfo::exists(name)) {
        // An empty record replaces the old one, and receivers are told of it as after a real load.
        replaceRecord(std::make_shared<const Record>());
        console::line("File not found!");
        emit recordReady(record);
        return;
    }
    console::line("Reading file...");
    startFileJob(Job::Load, [name] {
        // The file is read into a fresh record while the window keeps the old one until
        // fileJobFinished. A stop leaves through the rethrow, and the partly filled record is
        // released here.
        auto loaded = capture::newRecord();
        JobResult result;
        try {
            result.count = loaded->readRawDataFile(name.toStdString());
        } catch (const job::Stopped&) {
            console::line("Load cancelled!");
            throw;
        }
        result.record = std::move(loaded);
        return result;
    });
}
