/*
 * Keeps one thread-local pointer to the bound control, which scopes set and restore and the
 * reporting and stop checks read.
 */
#include "driver/job.h"

namespace job {
namespace {
thread_local Control* t_current = nullptr;
}  // namespace

// Nested scopes must end in reverse order, since each restores the binding it found.
Scope::Scope(Control& control) : previous_(t_current) { t_current = &control; }
Scope::~Scope() { t_current = previous_; }

Control* current() { return t_current; }

void throwIfStopped() {
    if (stopRequested()) throw Stopped();
}

void report(const Progress& progress) {
    Control* c = t_current;
    if (c && c->onProgress) c->onProgress(progress);
}

}  // namespace job
