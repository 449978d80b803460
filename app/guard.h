// Qt does not carry exceptions through its event loop: every slot runs inside
// guarded(), which prints the error's text on the error console and abandons
// that handler only.
#pragma once

#include <exception>
#include <utility>

#include "driver/console.h"

template <class F>
void guarded(F&& f) noexcept {
    try {
        std::forward<F>(f)();
    } catch (const std::exception& e) {
        console::error(e.what());
    } catch (...) {
        console::error("unknown error");
    }
}
