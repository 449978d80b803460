// Widget tests need one QApplication in the process before the first widget.
#pragma once

#include <QApplication>

inline QApplication& qapp() {
    static int argc = 1;
    static char name[] = "korvane-test";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}

// Made as the program starts, before any test makes a widget; one for all the
// files of a test program (an inline variable is defined once however many
// files include this).
inline QApplication& kApp = qapp();
