// Tests of the engine without widgets need one QCoreApplication in the
// process, made before the first QObject (the widget tests use qt_app.h).
#pragma once

#include <QCoreApplication>

inline QCoreApplication& coreApp() {
    static int argc = 1;
    static char name[] = "korvane-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// One for all the files of a test program, made as it starts.
inline QCoreApplication& kCoreApp = coreApp();
