// Reference traces: saved records drawn behind the live one for comparison.
// Up to four, each named by its file; read off the GUI thread with the same
// readers as Load, so any format the window loads can be a reference, and
// kept while new records arrive. The panel lists them with a Remove button.
#pragma once

#include <QFutureWatcher>
#include <QString>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "analysis/summary.h"
#include "record/record.h"

class QLabel;
class QListWidget;
class QPushButton;

struct Reference {
    QString name;  // the file's name, as the legend shows it
    std::shared_ptr<const Record> record;
    std::shared_ptr<const analysis::Summary> summary;  // for drawing
    QString path;  // where it was read from
};

class ReferencePanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMax = 4;

    explicit ReferencePanel(QWidget* parent = nullptr);
    ~ReferencePanel() override;

    QListWidget* list = nullptr;
    QPushButton* removeBtn = nullptr;
    QLabel* status = nullptr;

    // Reads the file on Qt's thread pool; changed() follows once it is added,
    // failed(message) when it cannot be. False (with failed) when four are
    // loaded already or one is being read.
    bool load(const QString& fileName);
    bool loading() const { return loading_; }
    void remove(int index);
    const std::vector<Reference>& references() const { return references_; }
    // Replaces every reference (a session's, read with their records): no
    // file is read, so one that has moved since is drawn all the same.
    void setReferences(std::vector<Reference> references);

signals:
    // A reference was added or removed.
    void changed();
    // A reference was read: "Reference good.h5 loaded", for the status line.
    void loaded(const QString& text);
    // Why a reference could not be loaded, in one line.
    void failed(const QString& message);

private:
    struct Loaded {
        std::shared_ptr<const Record> record;
        std::shared_ptr<const analysis::Summary> summary;
        QString error;
    };
    static Loaded read(const QString& fileName);
    void finished();
    void fill();

    std::vector<Reference> references_;
    QFutureWatcher<Loaded>* watcher_ = nullptr;
    QString reading_;
    bool loading_ = false;
};
