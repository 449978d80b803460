// The offline main window with answered file dialogs and counted messages,
// over a folder of the simulator's instrument files.
#pragma once

#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

#include "app/main_window.h"
#include "driver/console.h"
#include "support/file_dialogs.h"
#include "support/sim_process.h"
#include "support/window_idle.h"

struct OfflineWindow {
    explicit OfflineWindow(const std::string& files = "--points 3000") {
        EXPECT_EQ(makeInstrumentFiles(dir.path().toStdString(), files), 0);
        window = std::make_unique<Window>("", nullptr, HostFacts{true, "bench", "6.1"});
        window->dialogs = dialogs;
        window->message = [this](const QString& title, const QString& text) { messages << title + ": " + text; };
    }
    // Loads a file of the folder (or an absolute path) and waits until it is drawn.
    void load(const QString& name) {
        dialogs->answer = name.startsWith('/') ? name : dir.filePath(name);
        window->loadAction();
        EXPECT_TRUE(waitIdle(*window));
    }
    QTemporaryDir dir;
    std::shared_ptr<FixedDialogs> dialogs = std::make_shared<FixedDialogs>();
    std::unique_ptr<Window> window;
    QStringList messages;
    console::Capture console;
};
